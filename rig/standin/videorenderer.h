// Stand-in for the platform's enhanced video renderer. Here the platform's
// renderer cannot create its Direct3D device (no 3D renderer under the
// virtual X server), so every connection to it fails and no preview can be
// built. This renderer keeps what the application relies on: one video input
// pin that takes the usual uncompressed formats, the display control
// service (video window, position, aspect-ratio mode, repaint, native size)
// reached through IMFGetService, and it draws each frame with GDI.
#pragma once

#include <windows.h>

namespace standin {

HRESULT CreateVideoRenderer(const void* context, REFIID riid, void** ppv);
extern const CLSID kEnhancedVideoRendererClsid;

}  // namespace standin
