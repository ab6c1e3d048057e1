// Variants of the virtual camera that are listed on demand: an analog
// capture device (the camera with an analog video input pin, fed through two
// crossbars that the platform's builder finds by their pin mediums) and a
// camera whose driver offers the VfW capture dialogs. Also the crossbar
// filters and their property page.
#pragma once

#include <windows.h>
#include <dshow.h>

namespace rigcam {

HRESULT CreateAnalogCamera(const void* info, REFIID riid, void** ppv);
HRESULT CreateVfwCamera(const void* info, REFIID riid, void** ppv);
// context: &rig::UpstreamCrossbar() or &rig::DownstreamCrossbar().
HRESULT CreateCrossbar(const void* info, REFIID riid, void** ppv);
HRESULT CreateCrossbarPage(const void* unused, REFIID riid, void** ppv);

}  // namespace rigcam
