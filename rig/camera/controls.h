// The device side of the camera's image controls (IAMVideoProcAmp) and
// camera controls (IAMCameraControl): which controls a camera has, their
// ranges, steps, defaults and auto capability, and the values it keeps.
// The values belong to the camera, not to one filter object (rig::
// ReadCameraControl), as a USB video-class device keeps them while powered.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>
#include <vector>

namespace rigcam {

enum class ControlGroup { ProcAmp, Camera };

struct ControlRange {
    long id;  // VideoProcAmp_* or CameraControl_*
    long min, max, step, def;
    long caps;          // *_Flags_Auto and/or *_Flags_Manual (the values of both groups are the same)
    long defaultFlags;  // the mode a camera powers up in
};

constexpr long kControlAuto = 1;    // VideoProcAmp_Flags_Auto, CameraControl_Flags_Auto
constexpr long kControlManual = 2;  // VideoProcAmp_Flags_Manual, CameraControl_Flags_Manual

// The controls camera `number` has in a group, in the order pages list them.
// Camera 2 is a fixed-focus camera: it has no focus control.
const std::vector<ControlRange>& CameraControlRanges(int number, ControlGroup group);

// A camera's controls of one group, through the interfaces' rules.
class DeviceControls {
public:
    DeviceControls(int number, ControlGroup group) : number_(number), group_(group) {}
    // E_PROP_ID_UNSUPPORTED for a control the camera lacks.
    HRESULT GetRange(long id, long* min, long* max, long* step, long* def, long* caps) const;
    HRESULT Get(long id, long* value, long* flags) const;
    // flags must be exactly Auto (when the control can do it) or Manual; a
    // manual value must lie in the range on a step from the minimum. Auto
    // keeps the value the camera had (it sets its own from then on).
    HRESULT Set(long id, long value, long flags);

private:
    const ControlRange* Find(long id) const;
    std::wstring Key(const ControlRange& c) const;

    int number_;
    ControlGroup group_;
};

}  // namespace rigcam
