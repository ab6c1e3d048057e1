/*
 * Answers range, read and write requests for a camera's controls from fixed tables and a value
 * store kept outside the object. Each call looks the control up with Find first, so an id the
 * camera lacks ends in E_PROP_ID_UNSUPPORTED. Get and Set then use the same Key to reach the
 * stored value, and Get falls back to the table's defaults. A DeviceControls object holds just a
 * camera number and a group, so two objects with the same pair see the same values.
 */
#include "rig/camera/controls.h"

#include <string>

#include "rig/control/rigcontrol.h"

namespace rigcam {

namespace {

const long kManual = kControlManual;
const long kBoth = kControlAuto | kControlManual;

// Color Enable has no entry, so a page over this table shows no row for it. White balance is the
// one image control here with an auto mode.
const std::vector<ControlRange> kProcAmp = {
    {VideoProcAmp_Brightness, -64, 64, 1, 0, kManual, kManual},
    {VideoProcAmp_Contrast, 0, 64, 1, 32, kManual, kManual},
    {VideoProcAmp_Hue, -40, 40, 1, 0, kManual, kManual},
    {VideoProcAmp_Saturation, 0, 128, 1, 64, kManual, kManual},
    {VideoProcAmp_Sharpness, 0, 6, 1, 3, kManual, kManual},
    {VideoProcAmp_Gamma, 72, 500, 1, 100, kManual, kManual},
    {VideoProcAmp_WhiteBalance, 2800, 6500, 10, 4600, kBoth, kControlAuto},
    {VideoProcAmp_BacklightCompensation, 0, 2, 1, 1, kManual, kManual},
    {VideoProcAmp_Gain, 0, 100, 1, 0, kManual, kManual},
};

const std::vector<ControlRange> kCameraWithFocus = {
    {CameraControl_Zoom, 100, 400, 1, 100, kManual, kManual},
    {CameraControl_Exposure, -13, -1, 1, -6, kBoth, kControlAuto},
    {CameraControl_Focus, 0, 250, 5, 125, kBoth, kControlAuto},
};

// Copies Zoom and Exposure by position, so those two must stay first in the table above, and that
// table must stay defined earlier in this file to be initialized before this one.
const std::vector<ControlRange> kCameraFixedFocus = {kCameraWithFocus[0], kCameraWithFocus[1]};

}  // namespace

const std::vector<ControlRange>& CameraControlRanges(int number, ControlGroup group) {
    if (group == ControlGroup::ProcAmp) return kProcAmp;
    return number == 2 ? kCameraFixedFocus : kCameraWithFocus;
}

// The pointer refers to a static table entry, so it stays valid and must not be freed.
const ControlRange* DeviceControls::Find(long id) const {
    for (const ControlRange& c : CameraControlRanges(number_, group_))
        if (c.id == id) return &c;
    return nullptr;
}

std::wstring DeviceControls::Key(const ControlRange& c) const {
    // The prefix keeps the groups apart, since their ids overlap: id 0 gives VideoProcAmp0 for
    // Brightness and CameraControl0 for Pan.
    return (group_ == ControlGroup::ProcAmp ? L"VideoProcAmp" : L"CameraControl") + std::to_wstring(c.id);
}

HRESULT DeviceControls::GetRange(long id, long* min, long* max, long* step, long* def, long* caps) const {
    if (!min || !max || !step || !def || !caps) return E_POINTER;
    const ControlRange* c = Find(id);
    if (!c) return E_PROP_ID_UNSUPPORTED;
    *min = c->min;
    *max = c->max;
    *step = c->step;
    *def = c->def;
    *caps = c->caps;
    return S_OK;
}

HRESULT DeviceControls::Get(long id, long* value, long* flags) const {
    if (!value || !flags) return E_POINTER;
    const ControlRange* c = Find(id);
    if (!c) return E_PROP_ID_UNSUPPORTED;
    // Nothing stored means the control is still at its defaults, so white balance reads as 4600 in
    // auto mode.
    if (!rig::ReadCameraControl(number_, Key(*c).c_str(), value, flags)) {
        *value = c->def;
        *flags = c->defaultFlags;
    }
    return S_OK;
}

HRESULT DeviceControls::Set(long id, long value, long flags) {
    const ControlRange* c = Find(id);
    if (!c) return E_PROP_ID_UNSUPPORTED;
    // Comparing for equality also rejects both bits set at once (3), which the caps test below
    // would let through.
    if (flags != kControlAuto && flags != kControlManual) return E_INVALIDARG;
    if (!(c->caps & flags)) return E_INVALIDARG;
    if (flags == kControlAuto) {
        // The caller's value is ignored for auto, and the current one is stored again. oldFlags is
        // there because Get refuses a null pointer.
        long old = c->def, oldFlags = 0;
        Get(id, &old, &oldFlags);
        value = old;
    } else if (value < c->min || value > c->max || (value - c->min) % c->step != 0) {
        return E_INVALIDARG;
    }
    return rig::WriteCameraControl(number_, Key(*c).c_str(), value, flags) ? S_OK : E_FAIL;
}

}  // namespace rigcam
