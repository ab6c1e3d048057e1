// A property page that lists a video pin's formats and applies the chosen
// one with IAMStreamConfig::SetFormat. It opens on the capture pin's stream
// configuration and on the camera filter (whose capture pin it then uses).
#pragma once

#include <windows.h>
#include <ocidl.h>

namespace rigcam {

HRESULT CreateFormatPage(REFIID riid, void** ppv);
void SetPageModule(HINSTANCE module);

}  // namespace rigcam
