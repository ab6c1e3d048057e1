// The property pages of the camera's image controls ("Video Proc Amp", over
// IAMVideoProcAmp) and camera controls ("Camera Control", over
// IAMCameraControl), as a USB video-class camera offers them. One row per
// control the object has: a name, a trackbar over the control's range in its
// steps, the value, and an "Auto" box when the control can set itself. The
// rows' controls carry fixed ids, so a test can drive them; Apply sets every
// changed control through the interface.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include "rig/camera/controls.h"

namespace rigcam {

// Dialog control ids of a row: the base plus the control's id
// (VideoProcAmp_* or CameraControl_*).
constexpr int kControlTrackBase = 1000;  // trackbar, positions 0..(max - min) / step
constexpr int kControlValueBase = 1100;  // static text with the value
constexpr int kControlAutoBase = 1200;   // "Auto" check box (only for controls that have it)

HRESULT CreateControlPage(ControlGroup group, REFIID riid, void** ppv);

}  // namespace rigcam
