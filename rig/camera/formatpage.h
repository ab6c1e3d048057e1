// A property page that lists a video pin's formats and applies the chosen
// one with IAMStreamConfig::SetFormat. It opens on a pin's stream
// configuration (the capture pin's or the still pin's) and on the camera
// filter (whose capture pin it then uses).
#pragma once

#include <windows.h>
#include <ocidl.h>

namespace rigcam {

HRESULT CreateFormatPage(REFIID riid, void** ppv);

}  // namespace rigcam
