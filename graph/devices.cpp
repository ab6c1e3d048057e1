// Device enumeration and selection: the Devices menu, choosing a device pair
// by moniker or by remembered display name.
#include <windows.h>
#include <dshow.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/globals.h"
#include "app/messages.h"
#include "base/trace.h"
#include "base/errorbox.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "base/comptr.h"
#include "graph/graph.h"
#include "graph/monikerprops.h"
#include "graphext/options.h"
#include "lifecycle/statemachine.h"
#include "ui/statusbar.h"

const GUID PROPSETID_VendorRegisters = {0x68BBD0B0, 0x61A4, 0x4B83, {0x90, 0xB7, 0xA6, 0x21, 0x5F, 0x3C, 0x4F, 0x70}};

namespace {
const UINT kDevicesMenuPosition = 1;
const DWORD kVendorProbeProperty = 6;
const DWORD kReleaseSettleMs = 80;
const DWORD kFirstFrameWaitMs = 500;
const DWORD kWaitSliceMs = 10;

// The microphones of the Devices menu are still to be listed: the start-up
// listing left them for after the first open, which did not need them.
bool audioListingPending;

HMENU DevicesMenu() { return GetSubMenu(GetMenu(hwndMain), kDevicesMenuPosition); }

void SetStatusFromResource(UINT id) {
    char text[256];
    LoadResString(id, text, sizeof text);
    SetStatusText(hwndStatus, text);
}

bool SameDevice(IMoniker* a, IMoniker* b) { return a && b && a->IsEqual(b) == S_OK; }

// Lists the devices of one category into the menu and the slots, from
// firstId on. Returns the number of slots used (gaps included).
int ListDevices(ICreateDevEnum* devEnum, REFCLSID category, DWORD flags, HMENU menu, UINT firstId, IMoniker** slots,
                IMoniker* current, bool video) {
    ComPtr<IEnumMoniker> classEnum;
    if (devEnum->CreateClassEnumerator(category, classEnum.Out(), flags) != S_OK || !classEnum) {
        if (video) SetStatusFromResource(IDS_PLUG_IN_DEVICE);
        return -1;
    }
    classEnum->Reset();
    int slot = 0;
    ComPtr<IMoniker> moniker;
    while (classEnum->Next(1, moniker.Out(), nullptr) == S_OK) {
        if (!moniker) continue;
        // The command ids hold ten devices of a kind; later ones are not kept.
        if (slot >= MAX_DEVICE_SLOTS) {
            Trace("BuildDevicesMenu: more than %d devices, the rest is not listed\n", MAX_DEVICE_SLOTS);
            break;
        }
        ComPtr<IPropertyBag> bag = OpenDeviceProperties(moniker.Get());
        if (!bag) {
            // An unreadable video device takes no slot; an audio one does.
            if (!video) ++slot;
            continue;
        }
        std::wstring friendlyName;
        if (ReadBagString(bag.Get(), L"FriendlyName", friendlyName)) {
            char name[256];
            CopyAnsi(friendlyName.c_str(), name, sizeof name);
            UINT flagsItem = MF_STRING;
            if (SameDevice(current, moniker.Get())) flagsItem |= MF_CHECKED;
            if (gcap.fCapturing) flagsItem |= MF_DISABLED;
            AppendMenuA(menu, flagsItem, firstId + slot, name);
            if (video) gcap.afVendorDevice[slot] = HasVendorProperty(moniker.Get()) ? 1 : 0;
            slots[slot] = moniker.Detach();
        }
        ++slot;
    }
    return slot;
}

// Puts the check marks of both kinds on the current devices.
void RenewCheckMarks() {
    HMENU menu = GetMenu(hwndMain);
    for (int i = 0; i < MAX_DEVICE_SLOTS && gcap.apVideoMonikers[i] && gcap.pVideoMoniker; ++i)
        CheckMenuItem(
            menu, IDM_VIDEO_DEVICE_FIRST + i,
            MF_BYCOMMAND | (SameDevice(gcap.apVideoMonikers[i], gcap.pVideoMoniker) ? MF_CHECKED : MF_UNCHECKED));
    for (int i = 0; i < MAX_DEVICE_SLOTS && gcap.apAudioMonikers[i] && gcap.pAudioMoniker; ++i)
        CheckMenuItem(
            menu, IDM_AUDIO_DEVICE_FIRST + i,
            MF_BYCOMMAND | (SameDevice(gcap.apAudioMonikers[i], gcap.pAudioMoniker) ? MF_CHECKED : MF_UNCHECKED));
}

void ShowDeviceStatus() {
    if (gcap.pVideoCompression) {
        WCHAR version[40] = {};
        WCHAR description[80] = {};
        int versionSize = 40, descriptionSize = 80;
        if (gcap.pVideoCompression->GetInfo(version, &versionSize, description, &descriptionSize, nullptr, nullptr,
                                            nullptr, nullptr) == S_OK &&
            version[0] && description[0]) {
            version[39] = L'\0';
            description[79] = L'\0';
            char a[160], b[80], text[256];
            WideCharToMultiByte(CP_ACP, 0, description, -1, a, sizeof a, nullptr, nullptr);
            WideCharToMultiByte(CP_ACP, 0, version, -1, b, sizeof b, nullptr, nullptr);
            std::snprintf(text, sizeof text, "%s - %s", a, b);
            SetStatusText(hwndStatus, text);
            return;
        }
    }
    if (ShowStatusFromRegistry()) return;
    char name[256];
    WideCharToMultiByte(CP_ACP, 0, gcap.wszVideoFriendlyName, -1, name, sizeof name, nullptr, nullptr);
    name[sizeof name - 1] = '\0';
    SetStatusText(hwndStatus, name);
}

// The first filled slot at or after 0; -1 when every slot is empty.
int FirstFilledSlot(IMoniker* const* slots) {
    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i)
        if (slots[i]) return i;
    return -1;
}

int FindSlot(IMoniker* const* slots, IMoniker* m) {
    if (!m) return -1;
    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i)
        if (SameDevice(slots[i], m)) return i;
    return -1;
}

ComPtr<IMoniker> ParseName(IBindCtx* ctx, const char* name) {
    ComPtr<IMoniker> moniker;
    if (!name || !name[0]) return moniker;
    WCHAR wide[1024] = {};
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 1023);
    wide[1023] = L'\0';
    ULONG eaten = 0;
    if (MkParseDisplayName(ctx, wide, &eaten, moniker.Out()) != S_OK) moniker.Reset();
    return moniker;
}
}  // namespace

BOOL HasVendorProperty(IMoniker* pMoniker) {
    if (!pMoniker) return FALSE;
    ComPtr<IBaseFilter> filter;
    if (FAILED(pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid())) || !filter) return FALSE;
    ComPtr<IKsPropertySet> ks;
    if (FAILED(filter->QueryInterface(IID_IKsPropertySet, ks.OutVoid())) || !ks) return FALSE;
    BYTE instance[8] = {};
    BYTE data[32] = {};
    DWORD returned = 0;
    const HRESULT hr = ks->Get(PROPSETID_VendorRegisters, kVendorProbeProperty, instance, sizeof instance, data,
                               sizeof data, &returned);
    return SUCCEEDED(hr) ? TRUE : FALSE;
}

namespace {
// Lets the camera's first frame reach the screen before more start-up work
// takes this thread: waits, handling no message, until the capture pin has
// delivered a frame and two slices more have passed for the renderer to
// draw it, or the bound has passed. The window system brings a drawn frame
// out while this thread waits, not while it works.
void LetFirstFrameShow() {
    if (!gcap.fPreviewing || !gcap.pDF) return;
    const DWORD start = timeGetTime();
    int slicesAfterFrame = 0;
    while (timeGetTime() - start < kFirstFrameWaitMs && slicesAfterFrame < 2) {
        long frames = 0;
        if (gcap.pDF->GetNumNotDropped(&frames) == S_OK && frames > 0) ++slicesAfterFrame;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, kWaitSliceMs, 0);
    }
}

// The system device enumerator, or null after telling the user it failed.
ComPtr<ICreateDevEnum> CreateDeviceEnumerator() {
    ComPtr<ICreateDevEnum> devEnum;
    if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         devEnum.OutVoid()) != S_OK ||
        !devEnum) {
        ShowErrorBox("Error Creating Device Enumerator");
        devEnum.Reset();
    }
    return devEnum;
}

// Lists the microphones after the separator, from command id 26 on.
void ListAudioDevices(ICreateDevEnum* devEnum) {
    audioListingPending = false;
    gcap.nAudioDevices = 0;
    const int audio = ListDevices(devEnum, CLSID_AudioInputDeviceCategory, 0, DevicesMenu(), IDM_AUDIO_DEVICE_FIRST,
                                  gcap.apAudioMonikers, gcap.pAudioMoniker, false);
    if (audio >= 0) gcap.nAudioDevices = audio;
    Trace("BuildDevicesMenu audio devices listed [%d]\n", gcap.nAudioDevices);
}

// Rebuilds the Devices menu: the cameras, a separator, then the microphones
// unless withAudio is false, which leaves them pending.
void BuildDevicesMenuParts(bool withAudio) {
    if (gcap.fDevicesMenuBuilt) return;
    gcap.fDevicesMenuBuilt = 1;
    gcap.nVideoDevices = 0;
    audioListingPending = false;

    HMENU menu = DevicesMenu();
    const int items = GetMenuItemCount(menu);
    if (items < 0) {
        ShowErrorBox("Error Cleaning Devices Menu");
        return;
    }
    for (int i = 0; i < items; ++i) RemoveMenu(menu, 0, MF_BYPOSITION);

    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i) {
        SafeRelease(&gcap.apVideoMonikers[i]);
        SafeRelease(&gcap.apAudioMonikers[i]);
        gcap.afVendorDevice[i] = 0;
    }

    ComPtr<ICreateDevEnum> devEnum = CreateDeviceEnumerator();
    if (!devEnum) return;

    const int video = ListDevices(devEnum.Get(), CLSID_VideoInputDeviceCategory, CDEF_DEVMON_PNP_DEVICE, menu,
                                  IDM_VIDEO_DEVICE_FIRST, gcap.apVideoMonikers, gcap.pVideoMoniker, true);
    if (video >= 0) {
        gcap.nVideoDevices = video;
        if (video == 0) SetStatusFromResource(IDS_PLUG_IN_DEVICE);
        AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    }

    gcap.nAudioDevices = 0;
    if (withAudio)
        ListAudioDevices(devEnum.Get());
    else
        audioListingPending = true;
}
}  // namespace

void BuildDevicesMenu() {
    if (gcap.fDevicesMenuBuilt && audioListingPending) ListPendingAudioDevices();
    BuildDevicesMenuParts(true);
}

void BuildDevicesMenuForFirstOpen() {
    gcap.fDevicesMenuBuilt = 0;
    // Listing the microphones takes about as long as opening the camera. The
    // first open needs them only to find a remembered microphone or to
    // connect the first one; otherwise they are listed right after it.
    const bool openNeedsAudio = szCurAdo[0] != '\0' || fConnectAudio;
    BuildDevicesMenuParts(openNeedsAudio);
    // Without a camera there is no open to wait for.
    if (audioListingPending && gcap.nVideoDevices == 0) ListPendingAudioDevices();
}

void ListPendingAudioDevices() {
    if (!audioListingPending) return;
    audioListingPending = false;
    ComPtr<ICreateDevEnum> devEnum = CreateDeviceEnumerator();
    if (!devEnum) return;
    ListAudioDevices(devEnum.Get());
}

void ChooseDevices(IMoniker* pVideo, IMoniker* pAudio) {
    Trace("ChooseDevices IMoniker Enter\n");
    if (gcap.fInChooseDevices) return;
    gcap.fInChooseDevices = 1;
    gStateMachine.nStateMachineStatus = SM_STATUS_OPENING;

    // References of our own first: the arguments may be the very fields
    // released below.
    const ULONG nVdoAddRef = pVideo ? pVideo->AddRef() : 0;
    const ULONG nAdoAddRef = pAudio ? pAudio->AddRef() : 0;
    Trace("ChooseDevices nVdoAddRef[%d],nAdoAddRef[%d]\n", static_cast<int>(nVdoAddRef), static_cast<int>(nAdoAddRef));
    SafeRelease(&gcap.pVideoMoniker);
    SafeRelease(&gcap.pAudioMoniker);
    gcap.pVideoMoniker = pVideo;
    gcap.pAudioMoniker = pAudio;
    // The choice outlives the moniker: an unplug releases the moniker, and
    // the reopen and the saved settings go by these names.
    if (pVideo) MonikerDisplayName(pVideo, szCurVdo, sizeof szCurVdo);
    if (pAudio) MonikerDisplayName(pAudio, szCurAdo, sizeof szCurAdo);

    if (gcap.fPreviewing) StopPreview();
    if (gcap.fCaptureGraphBuilt || gcap.fPreviewGraphBuilt) DismantleGraph();
    FreeCapFilters();
    // A device released a moment ago (here, or by the teardown before a
    // reopen) gets time to settle before it is opened again; when none was
    // released, as at the first open, there is nothing to wait for.
    if (TakeCapFilterRelease()) {
        Trace("ChooseDevices wait for the released device\n");
        Sleep(kReleaseSettleMs);
    }

    if (InitCapFilters()) {
        if (gcap.fWantPreview) {
            BuildPreviewGraph();
            StartPreview();
        }
        BuildOptionsMenu();
        RenewCheckMarks();
        ShowDeviceStatus();
    }

    gcap.fInChooseDevices = 0;
    if (!gcap.fInChooseDevicesByName && gStateMachine.nStateMachineStatus == SM_STATUS_OPENING)
        gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED;
    Trace("ChooseDevices IMoniker end\n");
}

void ChooseDevices(const char* szVideo, const char* szAudio) {
    gcap.fInChooseDevicesByName = 1;
    gStateMachine.nStateMachineStatus = SM_STATUS_OPENING;
    Trace("ChooseDevices Name Start\n");

    ComPtr<IMoniker> video, audio;
    {
        ComPtr<IBindCtx> ctx;
        if (CreateBindCtx(0, ctx.Out()) == S_OK && ctx) {
            video = ParseName(ctx.Get(), szVideo);
            audio = ParseName(ctx.Get(), szAudio);
        }
    }

    int slot = FindSlot(gcap.apVideoMonikers, video.Get());
    // A remembered camera that is gone gives way to the first listed one; an
    // empty slot (a device whose name could not be read) is never chosen.
    if (slot < 0 && gcap.nVideoDevices > 0) slot = FirstFilledSlot(gcap.apVideoMonikers);
    if (slot < 0) {
        fUseStillPin = 0;
    } else {
        video = gcap.apVideoMonikers[slot];
        fUseStillPin = (nStiMethod == 2 && gcap.afVendorDevice[slot] == 0) ? 1 : 0;
        fVendorDevice = gcap.afVendorDevice[slot];

        const int audioSlot = FindSlot(gcap.apAudioMonikers, audio.Get());
        if (audioSlot >= 0) {
            audio = gcap.apAudioMonikers[audioSlot];
        } else if (gcap.nAudioDevices > 0 && fConnectAudio) {
            const int first = FirstFilledSlot(gcap.apAudioMonikers);
            if (first >= 0) audio = gcap.apAudioMonikers[first];
        }
        ChooseDevices(video.Get(), audio.Get());
    }

    video.Reset();
    audio.Reset();
    // The microphones the start-up listing left out, now that the camera is
    // open and its first picture shows.
    if (audioListingPending) {
        LetFirstFrameShow();
        ListPendingAudioDevices();
    }
    if (gStateMachine.nStateMachineStatus == SM_STATUS_OPENING) gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED;
    gcap.fInChooseDevicesByName = 0;
    Trace("ChooseDevices Name end\n");
}

void RecordCurrentDevices(IMoniker* pVideo, IMoniker* pAudio) {
    szCurVdo[0] = '\0';
    szCurAdo[0] = '\0';
    if (MonikerDisplayName(pVideo, szCurVdo, sizeof szCurVdo)) Trace("CurVdo: %s\n", szCurVdo);
    if (MonikerDisplayName(pAudio, szCurAdo, sizeof szCurAdo)) Trace("CurAdo: %s\n", szCurAdo);
}

bool MonikerDisplayName(IMoniker* moniker, char* out, size_t size) {
    out[0] = '\0';
    if (!moniker) return false;
    ComPtr<IBindCtx> bindCtx;
    if (CreateBindCtx(0, bindCtx.Out()) != S_OK) return false;
    LPOLESTR wide = nullptr;
    const bool named = moniker->GetDisplayName(bindCtx.Get(), nullptr, &wide) == S_OK && wide;
    if (named) CopyAnsi(wide, out, size);
    if (wide) CoTaskMemFree(wide);
    return named;
}
