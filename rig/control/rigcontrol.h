// The rig's devices and their outside control state.
//
// The state of a virtual camera belongs to the camera, not to one filter
// object: it lives in the registry of the prefix (HKCU\Software\TessarinRig),
// so camctl can change it while no camera is open, a new filter instance of a
// stalled or unplugged camera behaves like the old one, and every process
// (application, tests, camctl) sees the same values.
#pragma once

#include <windows.h>
#include <string>

namespace rig {

constexpr int kCameraCount = 2;

struct CameraInfo {
    int number;  // 1 or 2
    const wchar_t* friendlyName;
    const wchar_t* devicePath;
    CLSID clsid;
    bool vendorPropertySet;  // answers the vendor register property set
};

struct MicrophoneInfo {
    const wchar_t* friendlyName;
    CLSID clsid;
};

// number 1..kCameraCount, or nullptr.
const CameraInfo* FindCamera(int number);
const CameraInfo* FindCameraByClsid(REFCLSID clsid);
const MicrophoneInfo& Microphone();
extern const CLSID CLSID_RigFormatPage;

// Platform category ids (public constants).
extern const GUID kVideoInputCategory;
extern const GUID kAudioInputCategory;

struct CameraState {
    DWORD plugged = 1;    // listed by the device enumerator, delivering
    DWORD stalled = 0;    // streaming without frames (no errors)
    DWORD failRuns = 0;   // the next failRuns graph starts fail
    DWORD busy = 0;       // 0 free, 1 AddFilter fails, 2 binding fails
    DWORD rateMilli = 0;  // real delivery rate in 1/1000 fps; 0 = as announced
};

// Reads the camera's state; a camera never touched reads as the defaults.
CameraState ReadCameraState(int number);
bool WriteCameraState(int number, const CameraState& state);

// Atomically takes one pending run failure. True when this start must fail.
bool ConsumeRunFailure(int number);

// Adds or removes the camera from the video input device category (what
// the system device enumerator lists), without touching its COM class.
HRESULT ListCameraDevice(int number);
HRESULT UnlistCameraDevice(int number);
bool IsCameraListed(int number);
HRESULT ListMicrophoneDevice();

// COM class registration of the rig's module (for DllRegisterServer).
HRESULT RegisterComClass(REFCLSID clsid, const wchar_t* name, const std::wstring& modulePath);
HRESULT UnregisterComClass(REFCLSID clsid);

std::wstring GuidString(REFGUID g);
const wchar_t* StateWords(const CameraState& s, wchar_t* buf, size_t n);

}  // namespace rig
