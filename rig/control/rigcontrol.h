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

// Devices listed only on demand, so the ordinary device list stays the two
// cameras: an analog capture device whose video input is fed through two
// crossbars, and a camera whose driver offers the VfW capture dialogs.
// Their class ids sort after the cameras', so they come last in the list.
constexpr int kAnalogDevice = 3;
constexpr int kVfwDevice = 4;
// kAnalogDevice or kVfwDevice, or nullptr.
const CameraInfo* FindExtraDevice(int number);
const CameraInfo* FindExtraDeviceByClsid(REFCLSID clsid);
HRESULT ListExtraDevice(int number);
HRESULT UnlistExtraDevice(int number);

// The analog device's crossbars (KSCATEGORY_CROSSBAR), joined by pin mediums
// of one medium set: the capture filter's analog input matches the
// downstream crossbar's output, whose input matches the upstream crossbar's
// video output.
struct CrossbarInfo {
    const wchar_t* friendlyName;
    CLSID clsid;
};
const CrossbarInfo& UpstreamCrossbar();
const CrossbarInfo& DownstreamCrossbar();
extern const GUID kCrossbarCategory;
extern const GUID kRigMediumSet;
extern const CLSID CLSID_RigCrossbarPage;
HRESULT ListCrossbarDevices();
// The driver dialogs the VfW device showed (IAMVfwCaptureDialogs::ShowDialog),
// by dialog number 1, 2 or 4: DWORDs Dialog<n> under Camera4.
DWORD ReadDriverDialogCount(int dialog);
void CountDriverDialog(int dialog);

// The format property page faults (a null write in Activate) while this
// count, HKCU\Software\TessarinRig value PageFaults, is above 0; each
// fault takes one.
bool SetPageFaults(DWORD count);
DWORD ReadPageFaults();
bool TakePageFault();

// Faults of the devices' drivers that tests switch on, under
// HKCU\Software\TessarinRig (0 or absent: the device behaves well).
// ShortRegisterReads: a camera answers a vendor register read with S_OK and
// only 8 of its 32 bytes (read at every request).
bool SetShortRegisterReads(bool on);
bool ShortRegisterReads();
// LackingDriverDialogs: the VfW device's driver lacks the dialogs whose bit
// (1 << dialog number) is set; HasDialog answers S_FALSE for them.
bool SetLackingDriverDialogs(DWORD mask);
DWORD LackingDriverDialogs();
// ExtraAnalogInputs: the analog device's upstream crossbar has this many
// more routable composite inputs after its own (read when it is made).
bool SetExtraAnalogInputs(DWORD count);
DWORD ExtraAnalogInputs();
const CameraInfo* FindCameraByClsid(REFCLSID clsid);
const MicrophoneInfo& Microphone();
// The wave input device the microphone's moniker names ("WaveInId").
constexpr DWORD kMicrophoneWaveInId = 0;
extern const CLSID CLSID_RigFormatPage;
extern const CLSID CLSID_RigProcAmpPage;
extern const CLSID CLSID_RigCameraControlPage;

// Platform category ids (public constants).
extern const GUID kVideoInputCategory;
extern const GUID kAudioInputCategory;

// What the still pin offers; read when a camera filter is made, so a test
// sets it before the application opens the camera.
enum StillFormatSet : DWORD {
    kStillsNormal = 0,      // RGB24, YUY2, MJPG at 640x480 and 1280x720
    kStillsNv12Only = 1,    // one NV12 640x480 format
    kStillsCaps130 = 2,     // the normal formats, capability size reported as 130
    kStillsTopDown = 3,     // one RGB24 640x480 format with a negative height (top-down rows)
    kStillsRefuseMjpg = 4,  // the normal formats; SetFormat refuses MJPG 640x480 (as a driver may)
    kStillsMany = 5,        // forty formats: RGB24, YUY2, MJPG in turn, from 160x120 up in steps of 16x12
};
constexpr DWORD kStillFormatSets = 6;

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
    DWORD failCounters = 0;  // the capture pin's dropped-frame counters answer E_FAIL (as some drivers' do)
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
// CRC-32 (the zlib polynomial) of a buffer; Crc32Continue goes on from the
// CRC of the bytes before it (0 for none).
DWORD Crc32(const void* data, size_t bytes);
DWORD Crc32Continue(DWORD previous, const void* data, size_t bytes);

// The tick (GetTickCount) at which the camera's capture pin last handed a
// frame to a running graph, so a driver outside can time the first new
// frame after an event to the millisecond. 0 before any frame.
DWORD ReadLastFrameTick(int number);
bool WriteLastFrameTick(int number, DWORD tick);

// Reads the camera's state; a camera never touched reads as the defaults.
CameraState ReadCameraState(int number);
bool WriteCameraState(int number, const CameraState& state);

// The camera's image and camera controls (IAMVideoProcAmp, IAMCameraControl)
// as the device keeps them: a value and its flags per control, under
// Camera<N>\Controls, so every filter of the camera in every process sees
// the same settings. A control never set reads false (the device's default).
bool ReadCameraControl(int number, const wchar_t* name, long* value, long* flags);
bool WriteCameraControl(int number, const wchar_t* name, long value, long flags);
// Puts every control of the camera back to its default (power-on).
void ResetCameraControls(int number);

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

// The MPEG-2 devices (TessarinRigMpeg2.dll). Their COM classes are always
// registered, but none of them is listed in a category unless a test lists
// it, so the ordinary device lists stay as they are.
enum class Mpeg2DeviceId {
    Camera,                // "Capture" pin: MEDIATYPE_Stream / MPEG2_PROGRAM, the looped clip; "Preview" pin: RGB24
    PlainStandard,         // one video pin, mediums: standard only
    PlainStandardSpecial,  // one video pin, mediums: standard, then bus A
    PlainSpecialB,         // one video pin, mediums: bus B only
    PlainAvStandard,       // a video and an audio pin, standard mediums
    PlainAvSpecialA,       // a video and an audio pin, both on bus A
    EncoderStream,         // video in (standard) -> program stream out
    EncoderBusA,           // video in on bus A -> program stream out
    EncoderBusB,           // video in on bus B -> program stream out (in no category: found by medium)
    EncoderAv,             // video in and audio in -> program stream out
    EncoderElementary,     // video in -> MPEG-2 video out and MPEG audio out (needs a multiplexer)
    EncoderRefusing,       // takes no connection at all
    AudioEncoder,          // audio in -> MPEG audio out
    EncoderVideoBusA,      // video in on bus A -> MPEG-2 video out only (needs a multiplexer)
    AudioEncoderBusA,      // audio in on bus A -> MPEG audio out
    MultiplexerRefusing,   // takes no connection at all
    Multiplexer,           // MPEG-2 video in, MPEG audio in -> program stream out
};

struct Mpeg2Device {
    Mpeg2DeviceId id;
    const wchar_t* friendlyName;
    CLSID clsid;
};

extern const GUID kEncoderCategory;      // KSCATEGORY_ENCODER
extern const GUID kMultiplexerCategory;  // the platform's multiplexer category
extern const GUID kMediumBusA;           // the medium sets of the devices' special mediums
extern const GUID kMediumBusB;

const Mpeg2Device* FindMpeg2Device(Mpeg2DeviceId id);
const Mpeg2Device* FindMpeg2DeviceByClsid(REFCLSID clsid);
const Mpeg2Device* Mpeg2DeviceAt(size_t index);  // nullptr past the end

// Lists the device in a category of the system device enumerator, or takes
// it out again.
HRESULT ListInCategory(REFGUID category, Mpeg2DeviceId id);
HRESULT UnlistFromCategory(REFGUID category, Mpeg2DeviceId id);
void UnlistAllMpeg2Devices();

// What the MPEG-2 camera does to its stream: nothing, cuts every few packs
// in the middle of a packet, or puts garbage between packs.
enum class Mpeg2Damage : DWORD { None = 0, Cut = 1, Garbage = 2 };
Mpeg2Damage ReadMpeg2Damage();
bool WriteMpeg2Damage(Mpeg2Damage damage);

// What the MPEG-2 camera's capture pin handed on since its stream last
// started: the byte count and CRC-32 of those bytes, written after each
// delivery; streams counts the starts.
struct Mpeg2Delivery {
    DWORD bytes = 0;
    DWORD crc = 0;
    DWORD streams = 0;
};
Mpeg2Delivery ReadMpeg2Delivery();
bool WriteMpeg2Delivery(const Mpeg2Delivery& delivery);

}  // namespace rig
