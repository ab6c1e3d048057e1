// The virtual MPEG-2 camera: a capture pin that delivers a real MPEG-2
// program stream (the build's clip, looped with time running on, one pack
// per sample, paced by the graph's clock) and a preview pin with a plain
// RGB24 picture. What the capture pin handed on is recorded in the registry
// (rig::Mpeg2Delivery); rig::Mpeg2Damage makes it cut packets or insert
// garbage.
#pragma once

#include <windows.h>

namespace rigmpeg2 {

// The clip is mpeg2clip.mpg beside this module.
void SetModule(HINSTANCE module);

HRESULT CreateMpeg2Camera(REFIID riid, void** ppv);

}  // namespace rigmpeg2
