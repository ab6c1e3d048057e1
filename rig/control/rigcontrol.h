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

// What the still pin offers; read when a camera filter is made, so a test
// sets it before the application opens the camera.
enum StillFormatSet : DWORD {
    kStillsNormal = 0,    // RGB24, YUY2, MJPG at 640x480 and 1280x720
    kStillsNv12Only = 1,  // one NV12 640x480 format
    kStillsCaps130 = 2,   // the normal formats, capability size reported as 130
    kStillsTopDown = 3,   // one RGB24 640x480 format with a negative height (top-down rows)
};

// What the capture pin offers; read when a camera filter is made.
enum CaptureFormatSet : DWORD {
    kCaptureNormal = 0,     // RGB24, YUY2, MJPG at 320x240, 640x480, 1280x720, then NV12 640x480
    kCaptureLongRates = 1,  // the same, RGB24 640x480 with twelve frame intervals
};

struct CameraState {
    DWORD plugged = 1;    // listed by the device enumerator, delivering
    DWORD stalled = 0;    // streaming without frames (no errors)
    DWORD failRuns = 0;   // the next failRuns graph starts fail
    DWORD busy = 0;       // 0 free, 1 AddFilter fails, 2 binding fails
    DWORD rateMilli = 0;  // real delivery rate in 1/1000 fps; 0 = as announced
    DWORD stillFormats = kStillsNormal;
    DWORD noStreamControl = 0;  // the capture pin offers no IAMStreamControl (as many cameras)
    DWORD captureFormats = kCaptureNormal;
};

// The last still image the camera delivered, written once its delivery
// returned (so whatever the receiver does with it synchronously is done).
struct StillRecord {
    DWORD delivered = 0;    // still images delivered since the prefix was made
    DWORD frame = 0;        // the frame number its picture carries
    DWORD bufferBytes = 0;  // the sample buffer's size (IMediaSample::GetSize)
    DWORD dataBytes = 0;    // the bytes of picture data in it
    DWORD crc = 0;          // CRC-32 of the whole sample buffer
};
StillRecord ReadStillRecord(int number);
bool WriteStillRecord(int number, const StillRecord& record);
// CRC-32 (the zlib polynomial) of a buffer.
DWORD Crc32(const void* data, size_t bytes);

// The tick (GetTickCount) at which the camera's capture pin last handed a
// frame to a running graph, so a driver outside can time the first new
// frame after an event to the millisecond. 0 before any frame.
DWORD ReadLastFrameTick(int number);
bool WriteLastFrameTick(int number, DWORD tick);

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
