/*
 * Holds the rig's fixed device tables and reads and writes everything about those devices that
 * lives in the registry. Two areas are used: control state and delivery records under
 * HKEY_CURRENT_USER, and device listings and COM class registration under HKEY_CLASSES_ROOT. The
 * listing functions look a device up in its table and write its names under a category key. The
 * state readers fall back to defaults when a key or value is absent, so nothing has to be set up
 * before the first read. Counters that are read and then changed are handled under one mutex
 * shared between processes. Listing a device does not register its class, so RegisterComClass is
 * needed as well before the listed device can be created.
 */
#include "rig/control/rigcontrol.h"

#include <cstdio>
#include <cwchar>

namespace rig {

namespace {

// The device enumerator lists instances in the order of their class ids,
// so camera 1's id sorts first and a new user gets the vendor camera.
// {52E54F29-B442-4AB8-8F14-940B86048CAA}
const CLSID kCamera1Clsid = {0x52e54f29, 0xb442, 0x4ab8, {0x8f, 0x14, 0x94, 0x0b, 0x86, 0x04, 0x8c, 0xaa}};
// {91BEF6CC-5041-403E-8140-7F89466B8643}
const CLSID kCamera2Clsid = {0x91bef6cc, 0x5041, 0x403e, {0x81, 0x40, 0x7f, 0x89, 0x46, 0x6b, 0x86, 0x43}};
// {95579392-099B-4C40-AE54-5ED21C42FFDB}
const CLSID kMicrophoneClsid = {0x95579392, 0x099b, 0x4c40, {0xae, 0x54, 0x5e, 0xd2, 0x1c, 0x42, 0xff, 0xdb}};

// The order matters: FindCamera takes entry number - 1 without looking at the number field, so
// camera 1 must stay first and the numbers must run without gaps.
const CameraInfo kCameras[kCameraCount] = {
    {1, L"Tessarin Virtual Camera 1",
     L"\\\\?\\usb#vid_f00d&pid_5200&mi_00#6&1a2b3c4d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
     kCamera1Clsid, true},
    {2, L"Tessarin Virtual Camera 2",
     L"\\\\?\\usb#vid_f00d&pid_5201&mi_00#6&2b3c4d5e&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
     kCamera2Clsid, false},
};

// {C5A10001-7E3B-4D7A-9C41-2B8F6E1D0A31}, {C5A10002-...}: after both cameras.
const CameraInfo kExtraDevices[] = {
    {kAnalogDevice,
     L"Tessarin Virtual Analog Capture",
     L"\\\\?\\usb#vid_f00e&pid_5300&mi_00#6&3c4d5e6f&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
     {0xc5a10001, 0x7e3b, 0x4d7a, {0x9c, 0x41, 0x2b, 0x8f, 0x6e, 0x1d, 0x0a, 0x31}},
     false},
    {kVfwDevice,
     L"Tessarin Virtual VfW Camera",
     L"\\\\?\\usb#vid_f00e&pid_5301&mi_00#6&4d5e6f70&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
     {0xc5a10002, 0x7e3b, 0x4d7a, {0x9c, 0x41, 0x2b, 0x8f, 0x6e, 0x1d, 0x0a, 0x31}},
     false},
};

// The crossbars are kept out of kExtraDevices because they have no camera number or device path
// and are listed in the crossbar category, not among the video inputs.
const CrossbarInfo kUpstreamCrossbar = {L"Tessarin Virtual Crossbar (inputs)",
                                        {0xc5a10011, 0x7e3b, 0x4d7a, {0x9c, 0x41, 0x2b, 0x8f, 0x6e, 0x1d, 0x0a, 0x31}}};
const CrossbarInfo kDownstreamCrossbar = {
    L"Tessarin Virtual Crossbar (decoder)",
    {0xc5a10012, 0x7e3b, 0x4d7a, {0x9c, 0x41, 0x2b, 0x8f, 0x6e, 0x1d, 0x0a, 0x31}}};

const MicrophoneInfo kMicrophone = {L"Tessarin Virtual Microphone", kMicrophoneClsid};

// Relative to HKEY_CURRENT_USER. Settings of the whole rig are values directly in this key, while
// each camera has a subkey of its own.
const wchar_t kStateRoot[] = L"Software\\TessarinRig";
// Serialises read-modify-write of a camera's state between processes.
const wchar_t kStateMutex[] = L"TessarinRigStateLock";

// Number 2 gives Software\TessarinRig\Camera2. The number is not checked against a table, which
// lets the VfW device keep its dialog counts under Camera4 by the same scheme. The longest int
// still fits the 64 characters.
std::wstring CameraKey(int number) {
    wchar_t buf[64];
    swprintf(buf, 64, L"%ls\\Camera%d", kStateRoot, number);
    return buf;
}

// Returns the fallback for a value that is absent, of another type or longer than four bytes. The
// type test is needed besides the size: a one-letter string with its terminator also takes four
// bytes and would otherwise be read as a number.
DWORD ReadDword(HKEY key, const wchar_t* name, DWORD fallback) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return v;
}

bool WriteDword(HKEY key, const wchar_t* name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
}

// The registry wants the size in bytes with the terminator counted, so "Both" is stored as (4 + 1)
// * 2 = 10 bytes. A null name writes the key's default value.
bool WriteString(HKEY key, const wchar_t* name, const std::wstring& v) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                          static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Holds the named mutex for the lifetime of the object. It must be declared before the first read
// of a read-modify-write and stay in scope until the write is done; otherwise two processes could
// start from the same old count and one change would be lost. Plain reads and writes do not take
// it.
class StateLock {
public:
    // Ownership is requested by the wait and not by the creation flag, because that flag has no
    // effect when another process has already created the mutex.
    StateLock() : m_(CreateMutexW(nullptr, FALSE, kStateMutex)) {
        if (m_) WaitForSingleObject(m_, 5000);
    }
    ~StateLock() {
        if (m_) {
            ReleaseMutex(m_);
            CloseHandle(m_);
        }
    }
    // A copy would release and close the same handle a second time.
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    HANDLE m_;
};

// The layout in which the system device enumerator looks for the members of a category, relative
// to HKEY_CLASSES_ROOT. Both ids appear in braces, as GuidString writes them.
std::wstring InstanceKey(REFGUID category, REFCLSID clsid) {
    return L"CLSID\\" + GuidString(category) + L"\\Instance\\" + GuidString(clsid);
}

}  // namespace

// {860BB310-5D01-11D0-BD3B-00A0C911CE86}
const GUID kVideoInputCategory = {0x860bb310, 0x5d01, 0x11d0, {0xbd, 0x3b, 0x00, 0xa0, 0xc9, 0x11, 0xce, 0x86}};
// {33D9A762-90C8-11D0-BD43-00A0C911CE86}
const GUID kAudioInputCategory = {0x33d9a762, 0x90c8, 0x11d0, {0xbd, 0x43, 0x00, 0xa0, 0xc9, 0x11, 0xce, 0x86}};
// {9A48FF32-71BB-4FBC-9F13-D69C7A8906E3}
const CLSID CLSID_RigFormatPage = {0x9a48ff32, 0x71bb, 0x4fbc, {0x9f, 0x13, 0xd6, 0x9c, 0x7a, 0x89, 0x06, 0xe3}};
// {E3284D40-A1F6-4311-8445-D37B954562DE}
const CLSID CLSID_RigProcAmpPage = {0xe3284d40, 0xa1f6, 0x4311, {0x84, 0x45, 0xd3, 0x7b, 0x95, 0x45, 0x62, 0xde}};
// {6B45AE8D-827A-49AC-A963-319A2118C6E5}
const CLSID CLSID_RigCameraControlPage = {0x6b45ae8d, 0x827a, 0x49ac, {0xa9, 0x63, 0x31, 0x9a, 0x21, 0x18, 0xc6, 0xe5}};

// {A799A801-A46D-11D0-A18C-00A02401DCD4}
const GUID kCrossbarCategory = {0xa799a801, 0xa46d, 0x11d0, {0xa1, 0x8c, 0x00, 0xa0, 0x24, 0x01, 0xdc, 0xd4}};
// {C5A10020-7E3B-4D7A-9C41-2B8F6E1D0A31}
const GUID kRigMediumSet = {0xc5a10020, 0x7e3b, 0x4d7a, {0x9c, 0x41, 0x2b, 0x8f, 0x6e, 0x1d, 0x0a, 0x31}};
// {C5A10021-7E3B-4D7A-9C41-2B8F6E1D0A31}
const CLSID CLSID_RigCrossbarPage = {0xc5a10021, 0x7e3b, 0x4d7a, {0x9c, 0x41, 0x2b, 0x8f, 0x6e, 0x1d, 0x0a, 0x31}};

// Knows only the devices listed on demand, numbers 3 and 4. The ordinary cameras give nullptr
// here, just as these two do in FindCamera, so a caller that accepts either kind must ask both.
const CameraInfo* FindExtraDevice(int number) {
    for (const auto& d : kExtraDevices)
        if (d.number == number) return &d;
    return nullptr;
}

const CameraInfo* FindExtraDeviceByClsid(REFCLSID clsid) {
    for (const auto& d : kExtraDevices)
        if (IsEqualCLSID(d.clsid, clsid)) return &d;
    return nullptr;
}

const CrossbarInfo& UpstreamCrossbar() { return kUpstreamCrossbar; }
const CrossbarInfo& DownstreamCrossbar() { return kDownstreamCrossbar; }

// The range test guards the array access: 0, negative numbers and the extra devices' numbers 3 and
// 4 all give nullptr.
const CameraInfo* FindCamera(int number) {
    if (number < 1 || number > kCameraCount) return nullptr;
    return &kCameras[number - 1];
}

// Searches the two ordinary cameras only; an extra device's class id gives nullptr. The pointer
// refers to the static table, so the caller must not free it.
const CameraInfo* FindCameraByClsid(REFCLSID clsid) {
    for (const auto& c : kCameras)
        if (IsEqualCLSID(c.clsid, clsid)) return &c;
    return nullptr;
}

const MicrophoneInfo& Microphone() { return kMicrophone; }

// Writes the registry form with braces and upper-case hex digits, 38 characters plus the
// terminator. The padded widths keep leading zeros, so a Data2 of 0x099b appears as 099B and the
// key names always have the same length.
std::wstring GuidString(REFGUID g) {
    wchar_t buf[64];
    swprintf(buf, 64, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return buf;
}

// Opens the key for reading only, so asking about an untouched camera does not create it. The
// fallbacks repeat the defaults of CameraState because the key can exist without these values, for
// example when only a frame tick has been written. A new field needs its default in the struct, a
// line here and one in WriteCameraState.
CameraState ReadCameraState(int number) {
    CameraState s;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CameraKey(number).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return s;
    s.plugged = ReadDword(key, L"Plugged", 1);
    s.stalled = ReadDword(key, L"Stalled", 0);
    s.failRuns = ReadDword(key, L"FailRuns", 0);
    s.busy = ReadDword(key, L"Busy", 0);
    s.rateMilli = ReadDword(key, L"RateMilli", 0);
    s.stillFormats = ReadDword(key, L"StillFormats", kStillsNormal);
    s.noStreamControl = ReadDword(key, L"NoStreamControl", 0);
    s.captureFormats = ReadDword(key, L"CaptureFormats", kCaptureNormal);
    s.failCounters = ReadDword(key, L"FailCounters", 0);
    RegCloseKey(key);
    return s;
}

// These values share the camera's key with its state but have their own names, so reading or
// writing one group leaves the other alone. A camera that has delivered no still reads as all
// zeros.
StillRecord ReadStillRecord(int number) {
    StillRecord r;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CameraKey(number).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return r;
    r.delivered = ReadDword(key, L"StillsDelivered", 0);
    r.frame = ReadDword(key, L"StillFrame", 0);
    r.bufferBytes = ReadDword(key, L"StillBufferBytes", 0);
    r.dataBytes = ReadDword(key, L"StillDataBytes", 0);
    r.crc = ReadDword(key, L"StillCrc", 0);
    RegCloseKey(key);
    return r;
}

DWORD ReadLastFrameTick(int number) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CameraKey(number).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    const DWORD tick = ReadDword(key, L"LastFrameTick", 0);
    RegCloseKey(key);
    return tick;
}

// Stored apart from CameraState on purpose of its own name: recording a frame changes one value
// and cannot put back an old copy of the settings. The key is created if this is the first thing
// written for the camera.
bool WriteLastFrameTick(int number, DWORD tick) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, CameraKey(number).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = WriteDword(key, L"LastFrameTick", tick);
    RegCloseKey(key);
    return ok;
}

// The writes are chained with &&, so the first failure ends them and the count does not rise for a
// record that was stored only in part.
bool WriteStillRecord(int number, const StillRecord& r) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, CameraKey(number).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The count goes last: a reader that sees it rise sees the rest too.
    bool ok = WriteDword(key, L"StillFrame", r.frame) && WriteDword(key, L"StillBufferBytes", r.bufferBytes) &&
              WriteDword(key, L"StillDataBytes", r.dataBytes) && WriteDword(key, L"StillCrc", r.crc) &&
              WriteDword(key, L"StillsDelivered", r.delivered);
    RegCloseKey(key);
    return ok;
}

DWORD Crc32(const void* data, size_t bytes) { return Crc32Continue(0, data, bytes); }

// The first XOR undoes the final inversion of the previous result, which restores the running
// register. Continuing from the CRC of A over B therefore gives the CRC of A followed by B, and
// zero bytes give the previous value back. Starting from 0 sets the register to all ones, the
// usual start of a CRC-32.
DWORD Crc32Continue(DWORD previous, const void* data, size_t bytes) {
    static DWORD table[256];
    static bool made = false;
    if (!made) {
        for (DWORD i = 0; i < 256; ++i) {
            DWORD c = i;
            // Works one byte through the reflected polynomial, lowest bit first. For i = 128 seven
            // shifts leave 1, and the eighth step takes the polynomial itself, so table[128] is
            // 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    DWORD crc = previous ^ 0xFFFFFFFFu;
    const BYTE* p = static_cast<const BYTE*>(data);
    // The low byte of the register combined with the next data byte picks the table entry, which
    // does eight single-bit steps at once.
    for (size_t i = 0; i < bytes; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Replaces all nine settings, so a caller that wants to change one must read the state first and
// pass the rest back. The still record, the frame tick and the Controls subkey are not touched.
// Returns false at the first value that cannot be written.
bool WriteCameraState(int number, const CameraState& s) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, CameraKey(number).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = WriteDword(key, L"Plugged", s.plugged) && WriteDword(key, L"Stalled", s.stalled) &&
              WriteDword(key, L"FailRuns", s.failRuns) && WriteDword(key, L"Busy", s.busy) &&
              WriteDword(key, L"RateMilli", s.rateMilli) && WriteDword(key, L"StillFormats", s.stillFormats) &&
              WriteDword(key, L"NoStreamControl", s.noStreamControl) &&
              WriteDword(key, L"CaptureFormats", s.captureFormats) && WriteDword(key, L"FailCounters", s.failCounters);
    RegCloseKey(key);
    return ok;
}

// Leaves value and flags unchanged when it returns false, so the caller can fill in its defaults
// beforehand.
bool ReadCameraControl(int number, const wchar_t* name, long* value, long* flags) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (CameraKey(number) + L"\\Controls").c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return false;
    LONG pair[2] = {};
    DWORD size = sizeof pair, type = 0;
    // The value must be binary and exactly two LONGs long; a shorter one would succeed as a query
    // but leave part of the pair at zero.
    const bool ok =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(pair), &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == sizeof pair;
    RegCloseKey(key);
    if (!ok) return false;
    *value = pair[0];
    *flags = pair[1];
    return true;
}

bool WriteCameraControl(int number, const wchar_t* name, long value, long flags) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (CameraKey(number) + L"\\Controls").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // Value and flags go into one registry value, so a reader in another process cannot get the
    // new value with the old flags. The order must match ReadCameraControl.
    const LONG pair[2] = {value, flags};
    const bool ok =
        RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(pair), sizeof pair) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// Removes the whole Controls subkey, after which ReadCameraControl returns false for each control
// and the device's defaults apply. The camera's state in the key above stays.
void ResetCameraControls(int number) { RegDeleteTreeW(HKEY_CURRENT_USER, (CameraKey(number) + L"\\Controls").c_str()); }

// With failRuns at 2, two calls return true and the third returns false. The lock covers both the
// read and the write, so two graphs starting together cannot take the same failure.
bool ConsumeRunFailure(int number) {
    StateLock lock;
    CameraState s = ReadCameraState(number);
    // The count is unsigned, so it must be tested before the decrement or 0 would wrap to the
    // largest DWORD.
    if (s.failRuns == 0) return false;
    s.failRuns--;
    WriteCameraState(number, s);
    return true;
}

namespace {
// A device's entry in the video input category, as the system device
// enumerator lists it.
HRESULT ListDevice(const CameraInfo* dev) {
    // The callers pass the result of a table lookup straight in, so an unknown device number
    // arrives here as null and becomes E_INVALIDARG.
    if (!dev) return E_INVALIDARG;
    HKEY key;
    // Opens the key if it already exists, so listing a device twice only writes the same values
    // again.
    LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, InstanceKey(kVideoInputCategory, dev->clsid).c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    bool ok = WriteString(key, L"FriendlyName", dev->friendlyName) &&
              WriteString(key, L"CLSID", GuidString(dev->clsid)) && WriteString(key, L"DevicePath", dev->devicePath);
    RegCloseKey(key);
    return ok ? S_OK : E_FAIL;
}

// A device that was not listed counts as success, which lets callers unlist without checking
// first. Only the category entry goes; the COM class stays registered.
HRESULT UnlistDevice(const CameraInfo* dev) {
    if (!dev) return E_INVALIDARG;
    LONG r = RegDeleteTreeW(HKEY_CLASSES_ROOT, InstanceKey(kVideoInputCategory, dev->clsid).c_str());
    return (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) ? S_OK : HRESULT_FROM_WIN32(r);
}
}  // namespace

HRESULT ListCameraDevice(int number) { return ListDevice(FindCamera(number)); }

HRESULT UnlistCameraDevice(int number) { return UnlistDevice(FindCamera(number)); }

// Tests only that the category entry exists and can be opened, not what it contains. Extra devices
// give false even while they are listed, because the lookup covers cameras 1 and 2.
bool IsCameraListed(int number) {
    const CameraInfo* cam = FindCamera(number);
    if (!cam) return false;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, InstanceKey(kVideoInputCategory, cam->clsid).c_str(), 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

HRESULT ListExtraDevice(int number) { return ListDevice(FindExtraDevice(number)); }

HRESULT UnlistExtraDevice(int number) { return UnlistDevice(FindExtraDevice(number)); }

// Writes no DevicePath, unlike ListDevice. The upstream crossbar is listed first, and the first
// error ends the loop.
HRESULT ListCrossbarDevices() {
    for (const CrossbarInfo* x : {&kUpstreamCrossbar, &kDownstreamCrossbar}) {
        HKEY key;
        LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, InstanceKey(kCrossbarCategory, x->clsid).c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
        bool ok =
            WriteString(key, L"FriendlyName", x->friendlyName) && WriteString(key, L"CLSID", GuidString(x->clsid));
        RegCloseKey(key);
        if (!ok) return E_FAIL;
    }
    return S_OK;
}

// Dialog 2 is read from the value Dialog2 under Camera4. A dialog that was never shown gives 0.
DWORD ReadDriverDialogCount(int dialog) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CameraKey(kVfwDevice).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    DWORD n = ReadDword(key, (L"Dialog" + std::to_wstring(dialog)).c_str(), 0);
    RegCloseKey(key);
    return n;
}

// The same handle reads the old count and writes the new one, so the key needs both rights. The
// lock keeps two processes from storing the same increased count.
void CountDriverDialog(int dialog) {
    StateLock lock;
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, CameraKey(kVfwDevice).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const std::wstring name = L"Dialog" + std::to_wstring(dialog);
    WriteDword(key, name.c_str(), ReadDword(key, name.c_str(), 0) + 1);
    RegCloseKey(key);
}

namespace {
bool WriteRootDword(const wchar_t* name, DWORD value) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kStateRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = WriteDword(key, name, value);
    RegCloseKey(key);
    return ok;
}

// An absent key or value reads as 0, which the settings built on this take as the fault being
// switched off.
DWORD ReadRootDword(const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kStateRoot, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    DWORD n = ReadDword(key, name, 0);
    RegCloseKey(key);
    return n;
}
}  // namespace

bool SetPageFaults(DWORD count) { return WriteRootDword(L"PageFaults", count); }
DWORD ReadPageFaults() { return ReadRootDword(L"PageFaults"); }

bool SetShortRegisterReads(bool on) { return WriteRootDword(L"ShortRegisterReads", on ? 1 : 0); }
bool ShortRegisterReads() { return ReadRootDword(L"ShortRegisterReads") != 0; }
bool SetLackingDriverDialogs(DWORD mask) { return WriteRootDword(L"LackingDriverDialogs", mask); }
DWORD LackingDriverDialogs() { return ReadRootDword(L"LackingDriverDialogs"); }
bool SetExtraAnalogInputs(DWORD count) { return WriteRootDword(L"ExtraAnalogInputs", count); }
DWORD ExtraAnalogInputs() { return ReadRootDword(L"ExtraAnalogInputs"); }

// Returns true only when a fault was pending and the lowered count was stored: 3 becomes 2 and
// gives true, while 0 gives false without a write. It takes the lock itself because SetPageFaults
// and ReadPageFaults do not.
bool TakePageFault() {
    StateLock lock;
    const DWORD left = ReadPageFaults();
    return left > 0 && SetPageFaults(left - 1);
}

HRESULT ListMicrophoneDevice() {
    HKEY key;
    LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, InstanceKey(kAudioInputCategory, kMicrophone.clsid).c_str(), 0, nullptr,
                             0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    // An audio capture device's moniker names its wave input device.
    const DWORD waveIn = kMicrophoneWaveInId;
    bool ok = WriteString(key, L"FriendlyName", kMicrophone.friendlyName) &&
              WriteString(key, L"CLSID", GuidString(kMicrophone.clsid)) &&
              RegSetValueExW(key, L"WaveInId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&waveIn), sizeof waveIn) ==
                  ERROR_SUCCESS;
    RegCloseKey(key);
    return ok ? S_OK : E_FAIL;
}

// Writes two keys: the class key with its display name, and below it InprocServer32 with the path
// of the module that COM loads. Existing values are overwritten, so registering again after the
// module has moved updates the path.
HRESULT RegisterComClass(REFCLSID clsid, const wchar_t* name, const std::wstring& modulePath) {
    std::wstring base = L"CLSID\\" + GuidString(clsid);
    HKEY key;
    LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    WriteString(key, nullptr, name);
    RegCloseKey(key);
    r = RegCreateKeyExW(HKEY_CLASSES_ROOT, (base + L"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    // "Both" lets COM create the object directly in either a single-threaded or the multithreaded
    // apartment, without marshalling between them.
    bool ok = WriteString(key, nullptr, modulePath) && WriteString(key, L"ThreadingModel", L"Both");
    RegCloseKey(key);
    return ok ? S_OK : E_FAIL;
}

// Deletes the class key with InprocServer32 below it. Category entries lie under the category's
// own key and must be removed by the unlisting functions.
HRESULT UnregisterComClass(REFCLSID clsid) {
    LONG r = RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + GuidString(clsid)).c_str());
    return (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) ? S_OK : HRESULT_FROM_WIN32(r);
}

// A default state reads "plugged flowing busy=no fail-run=0 rate=announced". The later settings
// are added only when they differ from normal, which keeps the usual line short. The text goes
// into the caller's buffer, whose size n is in characters, and that buffer is returned so the call
// can serve as an argument.
const wchar_t* StateWords(const CameraState& s, wchar_t* buf, size_t n) {
    wchar_t rate[32] = L"announced";
    // The three-digit remainder keeps its leading zeros: 29970 gives 29.970 and 7005 gives 7.005.
    if (s.rateMilli) swprintf(rate, 32, L"%lu.%03lu", s.rateMilli / 1000, s.rateMilli % 1000);
    swprintf(buf, n, L"%ls %ls busy=%ls fail-run=%lu rate=%ls", s.plugged ? L"plugged" : L"unplugged",
             s.stalled ? L"stalled" : L"flowing", s.busy == 0 ? L"no" : (s.busy == 2 ? L"bind" : L"add"),
             static_cast<unsigned long>(s.failRuns), rate);
    // Indexed by the StillFormatSet value, so the words must stay in that order and a new set
    // needs its word here. The range test below is needed because the number comes from the
    // registry and may be larger than any known set.
    static const wchar_t* const kStillWords[kStillFormatSets] = {L"normal",   L"nv12",        L"caps130",
                                                                 L"top-down", L"refuse-mjpg", L"many"};
    if (s.stillFormats != kStillsNormal && s.stillFormats < kStillFormatSets) {
        const size_t used = wcslen(buf);
        if (used < n) swprintf(buf + used, n - used, L" stills=%ls", kStillWords[s.stillFormats]);
    }
    if (s.noStreamControl) {
        const size_t used = wcslen(buf);
        if (used < n) swprintf(buf + used, n - used, L" stream-control=no");
    }
    if (s.captureFormats == kCaptureLongRates) {
        const size_t used = wcslen(buf);
        if (used < n) swprintf(buf + used, n - used, L" rates=long");
    }
    if (s.failCounters) {
        const size_t used = wcslen(buf);
        if (used < n) swprintf(buf + used, n - used, L" counters=fail");
    }
    return buf;
}

// The MPEG-2 devices.

namespace {

// A key of its own, so the damage setting and the delivery record stay apart from the cameras'
// state.
const wchar_t kMpeg2Key[] = L"Software\\TessarinRig\\Mpeg2";

// {D40B7D22-3F4C-4E0A-9C61-2D7E8A41C301} .. the devices' class ids differ in
// the last byte; they sort after the
// virtual cameras, so a listed MPEG-2 camera comes last in the device list.
CLSID Mpeg2Clsid(BYTE last) { return {0xD40B7D22, 0x3F4C, 0x4E0A, {0x9C, 0x61, 0x2D, 0x7E, 0x8A, 0x41, 0xC3, last}}; }

// Lookups by id or class search the whole table, so its order matters only to Mpeg2DeviceAt. The
// last byte must be different in each entry, since it alone tells the class ids apart.
const Mpeg2Device kMpeg2Devices[] = {
    {Mpeg2DeviceId::Camera, L"Tessarin Virtual MPEG-2 Camera", Mpeg2Clsid(0x01)},
    {Mpeg2DeviceId::PlainStandard, L"Tessarin Plain Capture (standard medium)", Mpeg2Clsid(0x02)},
    {Mpeg2DeviceId::PlainStandardSpecial, L"Tessarin Plain Capture (standard, bus A)", Mpeg2Clsid(0x03)},
    {Mpeg2DeviceId::PlainSpecialB, L"Tessarin Plain Capture (bus B only)", Mpeg2Clsid(0x04)},
    {Mpeg2DeviceId::PlainAvStandard, L"Tessarin Plain Capture with sound", Mpeg2Clsid(0x05)},
    {Mpeg2DeviceId::PlainAvSpecialA, L"Tessarin Plain Capture with sound (bus A)", Mpeg2Clsid(0x06)},
    {Mpeg2DeviceId::EncoderStream, L"Tessarin Encoder (program stream)", Mpeg2Clsid(0x11)},
    {Mpeg2DeviceId::EncoderBusA, L"Tessarin Encoder (bus A)", Mpeg2Clsid(0x12)},
    {Mpeg2DeviceId::EncoderBusB, L"Tessarin Encoder (bus B)", Mpeg2Clsid(0x13)},
    {Mpeg2DeviceId::EncoderAv, L"Tessarin Encoder (picture and sound)", Mpeg2Clsid(0x14)},
    {Mpeg2DeviceId::EncoderElementary, L"Tessarin Encoder (elementary streams)", Mpeg2Clsid(0x15)},
    {Mpeg2DeviceId::EncoderRefusing, L"Tessarin Encoder (refuses everything)", Mpeg2Clsid(0x16)},
    {Mpeg2DeviceId::AudioEncoder, L"Tessarin Audio Encoder", Mpeg2Clsid(0x17)},
    {Mpeg2DeviceId::EncoderVideoBusA, L"Tessarin Encoder (bus A, video stream)", Mpeg2Clsid(0x18)},
    {Mpeg2DeviceId::AudioEncoderBusA, L"Tessarin Audio Encoder (bus A)", Mpeg2Clsid(0x19)},
    {Mpeg2DeviceId::MultiplexerRefusing, L"Tessarin Multiplexer (refuses everything)", Mpeg2Clsid(0x21)},
    {Mpeg2DeviceId::Multiplexer, L"Tessarin Multiplexer", Mpeg2Clsid(0x22)},
};

}  // namespace

const GUID kEncoderCategory = {0x19689BF6, 0xC384, 0x48FD, {0xAD, 0x51, 0x90, 0xE5, 0x8C, 0x79, 0xF7, 0x0B}};
const GUID kMultiplexerCategory = {0x236C9559, 0xADCE, 0x4736, {0xBF, 0x72, 0xBA, 0xB3, 0x4E, 0x39, 0x21, 0x96}};
// The two medium sets differ only in their last byte, which is enough to keep pins on bus A from
// matching pins on bus B.
const GUID kMediumBusA = {0x2C1E8A70, 0x5D31, 0x4B6F, {0x8E, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0xA1}};
const GUID kMediumBusB = {0x2C1E8A70, 0x5D31, 0x4B6F, {0x8E, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0xB2}};

const Mpeg2Device* FindMpeg2Device(Mpeg2DeviceId id) {
    for (const auto& d : kMpeg2Devices)
        if (d.id == id) return &d;
    return nullptr;
}

const Mpeg2Device* FindMpeg2DeviceByClsid(REFCLSID clsid) {
    for (const auto& d : kMpeg2Devices)
        if (IsEqualCLSID(d.clsid, clsid)) return &d;
    return nullptr;
}

// Lets a caller walk the table without knowing its size: count up from 0 until nullptr comes back.
// With seventeen entries, index 16 is the last device and 17 gives nullptr.
const Mpeg2Device* Mpeg2DeviceAt(size_t index) {
    return index < sizeof kMpeg2Devices / sizeof kMpeg2Devices[0] ? &kMpeg2Devices[index] : nullptr;
}

// The caller chooses the category, and nothing checks that it suits the device. One device can be
// listed in several categories, each with its own entry, and each must be removed separately.
HRESULT ListInCategory(REFGUID category, Mpeg2DeviceId id) {
    const Mpeg2Device* d = FindMpeg2Device(id);
    if (!d) return E_INVALIDARG;
    HKEY key;
    LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, InstanceKey(category, d->clsid).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    bool ok = WriteString(key, L"FriendlyName", d->friendlyName) && WriteString(key, L"CLSID", GuidString(d->clsid));
    RegCloseKey(key);
    return ok ? S_OK : E_FAIL;
}

HRESULT UnlistFromCategory(REFGUID category, Mpeg2DeviceId id) {
    const Mpeg2Device* d = FindMpeg2Device(id);
    if (!d) return E_INVALIDARG;
    LONG r = RegDeleteTreeW(HKEY_CLASSES_ROOT, InstanceKey(category, d->clsid).c_str());
    return (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) ? S_OK : HRESULT_FROM_WIN32(r);
}

// Tries each device in all three categories, whatever was listed before; this works because
// UnlistFromCategory accepts an absent entry. If devices are ever listed in a further category, it
// must be added here too.
void UnlistAllMpeg2Devices() {
    for (const auto& d : kMpeg2Devices)
        for (const GUID* category : {&kVideoInputCategory, &kEncoderCategory, &kMultiplexerCategory})
            UnlistFromCategory(*category, d.id);
}

Mpeg2Damage ReadMpeg2Damage() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kMpeg2Key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return Mpeg2Damage::None;
    const DWORD v = ReadDword(key, L"Damage", 0);
    RegCloseKey(key);
    // A stored number outside the enum is treated as no damage, so callers only see named values.
    // The limit must rise when Mpeg2Damage gets another member.
    return v <= 2 ? static_cast<Mpeg2Damage>(v) : Mpeg2Damage::None;
}

bool WriteMpeg2Damage(Mpeg2Damage damage) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kMpeg2Key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const bool ok = WriteDword(key, L"Damage", static_cast<DWORD>(damage));
    RegCloseKey(key);
    return ok;
}

Mpeg2Delivery ReadMpeg2Delivery() {
    Mpeg2Delivery d;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kMpeg2Key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return d;
    d.bytes = ReadDword(key, L"DeliveredBytes", 0);
    d.crc = ReadDword(key, L"DeliveredCrc", 0);
    d.streams = ReadDword(key, L"Streams", 0);
    RegCloseKey(key);
    return d;
}

// Replaces all three values and adds nothing up, so the caller passes totals and not the size of
// the latest delivery. The damage setting in the same key is left as it is.
bool WriteMpeg2Delivery(const Mpeg2Delivery& d) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kMpeg2Key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const bool ok = WriteDword(key, L"DeliveredBytes", d.bytes) && WriteDword(key, L"DeliveredCrc", d.crc) &&
                    WriteDword(key, L"Streams", d.streams);
    RegCloseKey(key);
    return ok;
}

}  // namespace rig
