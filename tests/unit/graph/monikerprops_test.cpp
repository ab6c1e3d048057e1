// Device strings read through a moniker's property bag, and display names,
// against a moniker and bag of the test's own. The bag answers a missing
// value with an error and leaves the VARIANT as it found it, as the
// platform's device bags do. On older Windows versions, VariantInit
// sets only a VARIANT's type and its value keeps whatever the stack held;
// the tests run the program that way, with a string of their own in that
// place, so a reader that clears a VARIANT the bag never wrote frees a
// string that is not its own.
#include <windows.h>
#include <dbt.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/globals.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graph/monikerprops.h"
#include "lifecycle/statemachine.h"

namespace {

// What a platform device bag answers for a value it does not hold.
const HRESULT kNoSuchValue = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

class FakeBag : public IPropertyBag {
public:
    std::map<std::wstring, std::wstring> values;
    LONG refs = 1;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
            *ppv = static_cast<IPropertyBag*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&refs); }
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
        auto it = values.find(name);
        if (it == values.end()) return kNoSuchValue;  // the VARIANT stays untouched
        var->vt = VT_BSTR;
        var->bstrVal = SysAllocString(it->second.c_str());
        return S_OK;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
};

class FakeMoniker : public IMoniker {
public:
    FakeBag bag;
    bool hasBag = true;
    std::wstring displayName;
    bool hasDisplayName = true;
    LONG refs = 1;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IPersistStream) ||
            IsEqualIID(riid, IID_IMoniker)) {
            *ppv = static_cast<IMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&refs); }
    STDMETHODIMP GetClassID(CLSID*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
    STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    // No filter behind this device: opening it fails after its name is read.
    STDMETHODIMP BindToObject(IBindCtx*, IMoniker*, REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_FAIL;
    }
    STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!hasBag) return E_FAIL;
        return bag.QueryInterface(riid, ppv);
    }
    STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP IsEqual(IMoniker* other) override { return other == this ? S_OK : S_FALSE; }
    STDMETHODIMP Hash(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
    STDMETHODIMP Inverse(IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!hasDisplayName) return E_FAIL;
        const size_t bytes = (displayName.size() + 1) * sizeof(WCHAR);
        *out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!*out) return E_OUTOFMEMORY;
        std::memcpy(*out, displayName.c_str(), bytes);
        return S_OK;
    }
    STDMETHODIMP ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP IsSystemMoniker(DWORD* kind) override {
        if (kind) *kind = MKSYS_NONE;
        return S_FALSE;
    }
};

// The string the stack "held" where a VARIANT's value goes.
BSTR bait;
const UINT kBaitLength = 33;

// Strings of the bait's size taken from the platform and held until the end
// of a test. A freed string's block is handed out again by the allocations
// of its size that follow (the platform keeps a few freed strings of each
// size for reuse, and hands those out first); holding what comes back,
// rather than freeing it again, leaves nothing of that size waiting for
// reuse, so the next string freed is the next to come back.
std::vector<BSTR> probes;

// Takes every string of the bait's size that is waiting for reuse, and a
// good many more; true when the bait is among them.
bool TakeWaitingStrings() {
    bool baitCameBack = false;
    for (int i = 0; i < 32; ++i) {
        probes.push_back(SysAllocStringLen(nullptr, kBaitLength));
        if (probes.back() == bait) baitCameBack = true;
    }
    return baitCameBack;
}

bool BaitStillOwned() { return !TakeWaitingStrings(); }

// VariantInit as older Windows versions have it: the type is set, the
// value is left as it was (here, the test's string). The platform here
// zeroes the whole VARIANT instead.
void WINAPI TypeOnlyVariantInit(VARIANTARG* var) {
    var->vt = VT_EMPTY;
    var->bstrVal = bait;
}

// Points every import slot of this program that holds from at to instead;
// false when there is none.
bool RedirectImport(void* from, void* to) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool found = false;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        for (auto* t = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); t->u1.Function; ++t) {
            if (reinterpret_cast<void*>(t->u1.Function) != from) continue;
            DWORD old = 0;
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &old);
            t->u1.Function = reinterpret_cast<ULONG_PTR>(to);
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, old, &old);
            found = true;
        }
    }
    return found;
}

void* PlatformVariantInit() {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("oleaut32.dll"), "VariantInit"));
}

// A camera's device interface path, as the notice carries it and as its
// property bag holds it.
const char kPath[] = "\\\\?\\usb#vid_7e57&pid_0001&mi_00#6&1&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const wchar_t kStoredPath[] =
    L"\\\\?\\usb#vid_7e57&pid_0001&mi_00#6&1&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

// The leading fields of DEV_BROADCAST_DEVICEINTERFACE_A with room for a path.
struct DeviceNotice {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[512];
};
static_assert(offsetof(DeviceNotice, dbcc_name) == offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name),
              "same layout as the platform's notice");

// Sends the main window procedure a capture-device notice for path.
void SendDeviceNotice(WPARAM event, const char* path) {
    DeviceNotice notice = {};
    notice.dbcc_size = sizeof notice;
    notice.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    notice.dbcc_classguid = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    std::strncpy(notice.dbcc_name, path, sizeof notice.dbcc_name - 1);
    MainWndProc(nullptr, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&notice));
    EXPECT_TRUE(BaitStillOwned()) << "a VARIANT the bag never wrote was cleared";
}

bool Queued(int event) {
    for (unsigned i = 0; i < gStateMachine.nStateMachineEventCount; ++i)
        if (gStateMachine.anStateMachineEvent[i] == event) return true;
    return false;
}

class MonikerStrings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        TakeWaitingStrings();
        bait = SysAllocStringLen(L"a string that belongs to the test", kBaitLength);
        ASSERT_TRUE(RedirectImport(PlatformVariantInit(), reinterpret_cast<void*>(&TypeOnlyVariantInit)));
        ResetCaptureState();
        ResetStateMachine();
    }
    void TearDown() override {
        RedirectImport(reinterpret_cast<void*>(&TypeOnlyVariantInit), PlatformVariantInit());
        if (BaitStillOwned()) SysFreeString(bait);
        bait = nullptr;
        for (BSTR p : probes) SysFreeString(p);
        probes.clear();
        // The record holds no reference of ours beyond what a test put there.
        gcap.pVideoMoniker = nullptr;
        gcap.pAudioMoniker = nullptr;
        for (IMoniker*& slot : gcap.apVideoMonikers) slot = nullptr;
        FreeCapFilters();
        ResetStateMachine();
        // Every reference the program took has been given back.
        EXPECT_EQ(1, moniker_.refs);
        EXPECT_EQ(1, moniker_.bag.refs);
        CoUninitialize();
    }

    // Opens the fake device the way a device choice does; the device has no
    // filter, so the open fails right after its name is read.
    void OpenVideoDevice() {
        gcap.pVideoMoniker = &moniker_;
        ASSERT_TRUE(CreateCaptureBuilder());
        EXPECT_FALSE(InitCapFilters());
        EXPECT_TRUE(BaitStillOwned()) << "a VARIANT the bag never wrote was cleared";
    }

    FakeMoniker moniker_;
};

TEST_F(MonikerStrings, TheReaderGivesAValueOnlyWhenTheBagHasIt) {
    moniker_.bag.values[L"FriendlyName"] = L"Tessarin Camera";
    std::wstring value = L"stale";
    EXPECT_TRUE(ReadMonikerString(&moniker_, L"FriendlyName", value));
    EXPECT_EQ(L"Tessarin Camera", value);

    value = L"stale";
    EXPECT_FALSE(ReadMonikerString(&moniker_, L"DevicePath", value));
    EXPECT_EQ(L"", value);
    EXPECT_TRUE(BaitStillOwned()) << "a VARIANT the bag never wrote was cleared";

    moniker_.hasBag = false;
    value = L"stale";
    EXPECT_FALSE(ReadMonikerString(&moniker_, L"FriendlyName", value));
    EXPECT_EQ(L"", value);
    EXPECT_FALSE(ReadMonikerString(nullptr, L"FriendlyName", value));
}

// A Devices menu item holds at most 255 bytes of a device's name.
TEST(AnsiCopy, CutsToTheRoomGivenAndAlwaysTerminates) {
    char name[256];
    std::memset(name, 'z', sizeof name);
    CopyAnsi(std::wstring(300, L'n').c_str(), name, sizeof name);
    EXPECT_EQ(std::string(255, 'n'), name);
    CopyAnsi(L"Tessarin Camera", name, sizeof name);
    EXPECT_STREQ("Tessarin Camera", name);
    CopyAnsi(nullptr, name, sizeof name);
    EXPECT_STREQ("", name);
}

TEST_F(MonikerStrings, ADeviceWithoutAFriendlyNameOpensWithAnEmptyName) {
    std::wcscpy(gcap.wszVideoFriendlyName, L"stale");
    ASSERT_NO_FATAL_FAILURE(OpenVideoDevice());
    EXPECT_STREQ(L"", gcap.wszVideoFriendlyName);
}

TEST_F(MonikerStrings, TheFriendlyNameIsTakenExactlyAndCutTo119Characters) {
    const struct {
        std::wstring stored;
        std::wstring expected;
    } cases[] = {
        {L"Tessarin Camera \x00e9", L"Tessarin Camera \x00e9"},
        {std::wstring(119, L'n'), std::wstring(119, L'n')},
        {std::wstring(300, L'x'), std::wstring(119, L'x')},
    };
    for (const auto& c : cases) {
        moniker_.bag.values[L"FriendlyName"] = c.stored;
        ASSERT_NO_FATAL_FAILURE(OpenVideoDevice());
        EXPECT_EQ(c.expected, gcap.wszVideoFriendlyName) << c.stored.size();
    }
}

// Removal of the current camera: queued only when its path is read and
// matches the notice, ignoring case.
TEST_F(MonikerStrings, RemovalComparesTheCurrentDevicesPath) {
    const struct {
        bool hasPath;
        const char* noticePath;
        bool queued;
    } cases[] = {
        {false, kPath, false},
        {true, kPath, true},
        {true, "\\\\?\\USB#VID_7E57&PID_0001&MI_00#6&1&0&0000#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL", true},
        {true, "\\\\?\\usb#vid_7e57&pid_0001&mi_00#6&1&0&0001#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global", false},
    };
    gcap.pVideoMoniker = &moniker_;
    for (const auto& c : cases) {
        ResetStateMachine();
        moniker_.bag.values.clear();
        if (c.hasPath) moniker_.bag.values[L"DevicePath"] = kStoredPath;
        SendDeviceNotice(DBT_DEVICEREMOVECOMPLETE, c.noticePath);
        EXPECT_EQ(c.queued, Queued(SM_EVENT_DEVICE_REMOVE)) << c.hasPath << " " << c.noticePath;
    }
}

// The remembered display names: taken exactly, cut to 511 characters, and
// left empty when the moniker cannot give one.
TEST_F(MonikerStrings, DisplayNamesAreRememberedExactlyAndCutTo511Characters) {
    FakeMoniker audio;
    const std::string longName = "@device:sw:" + std::string(600, 'd');
    moniker_.displayName = std::wstring(longName.begin(), longName.end());
    audio.displayName = L"@device:cm:{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave:Mic";
    RecordCurrentDevices(&moniker_, &audio);
    EXPECT_EQ(longName.substr(0, 511), szCurVdo);
    EXPECT_STREQ("@device:cm:{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave:Mic", szCurAdo);

    char saved[512];
    MonikerDisplayName(&audio, saved, sizeof saved);
    EXPECT_STREQ(szCurAdo, saved);

    audio.hasDisplayName = false;
    RecordCurrentDevices(nullptr, &audio);
    EXPECT_STREQ("", szCurVdo);
    EXPECT_STREQ("", szCurAdo);
    MonikerDisplayName(&audio, saved, sizeof saved);
    EXPECT_STREQ("", saved);
    EXPECT_EQ(1, audio.refs);
}

}  // namespace
