// Options menu: the device's driver dialogs and property pages, the still
// format popup, "Effect" for vendor devices and the crossbar's video inputs.
#include "graphext/options.h"

#include <windows.h>
#include <dshow.h>
#include <olectl.h>

#include <algorithm>
#include <vector>

#include "app/globals.h"
#include "app/messages.h"
#include "base/comptr.h"
#include "base/errorbox.h"
#include "base/trace.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "graphext/crossbar.h"
#include "lifecycle/devicelife.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "still/grabber.h"
#include "ui/zoom.h"

int nPinPageFaultCount;

namespace {
// Entries from this position on are built here; the ones above come from
// the menu resource.
const int kFirstBuiltEntry = 4;
const int kPinPageFaultLimit = 10;

enum OptionItem {
    kVideoFormat = 0,
    kVideoSource = 1,
    kVideoDisplay = 2,
    kVideoCaptureFilter = 3,
    kVideoCrossbar = 4,
    kTvTuner = 5,
    kAudioCaptureFilter = 6,
    kSecondCrossbar = 7,
    kTvAudio = 8,
    kVideoCapturePin = 9,
    kVideoPreviewPin = 10,
    kAudioCapturePin = 11,
};

// A video interface through the builder: an interleaved stream first, then
// plain video, on the video capture filter.
template <class T>
ComPtr<T> FindVideoInterface(const GUID& category, REFIID riid = __uuidof(T)) {
    ComPtr<T> found;
    if (!gcap.pBuilder || !gcap.pVideoDeviceFilter) return found;
    if (gcap.pBuilder->FindInterface(&category, &MEDIATYPE_Interleaved, gcap.pVideoDeviceFilter, riid,
                                     found.OutVoid()) != S_OK) {
        found.Reset();
        if (gcap.pBuilder->FindInterface(&category, &MEDIATYPE_Video, gcap.pVideoDeviceFilter, riid, found.OutVoid()) !=
            S_OK)
            found.Reset();
    }
    return found;
}

template <class T>
ComPtr<T> FindAudioInterface(REFIID riid = __uuidof(T)) {
    ComPtr<T> found;
    if (!gcap.pBuilder || !gcap.pAudioDeviceFilter) return found;
    if (gcap.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, gcap.pAudioDeviceFilter, riid,
                                     found.OutVoid()) != S_OK)
        found.Reset();
    return found;
}

// The crossbar upstream of the crossbar attached to the capture filter.
ComPtr<IAMCrossbar> FindSecondCrossbar() {
    ComPtr<IAMCrossbar> first = FindVideoInterface<IAMCrossbar>(PIN_CATEGORY_CAPTURE);
    ComPtr<IBaseFilter> filter;
    ComPtr<IAMCrossbar> second;
    if (!first || first->QueryInterface(IID_IBaseFilter, filter.OutVoid()) != S_OK || !filter) return second;
    if (gcap.pBuilder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, filter.Get(), IID_IAMCrossbar, second.OutVoid()) !=
        S_OK)
        second.Reset();
    return second;
}

bool OffersPages(IUnknown* object) {
    if (!object) return false;
    ComPtr<ISpecifyPropertyPages> pageSource;
    if (object->QueryInterface(IID_ISpecifyPropertyPages, pageSource.OutVoid()) != S_OK || !pageSource) return false;
    CAUUID pages{};
    const HRESULT hr = pageSource->GetPages(&pages);
    const bool offers = hr == S_OK && pages.cElems > 0;
    if (hr == S_OK) CoTaskMemFree(pages.pElems);
    return offers;
}

void ShowPropertyPages(IUnknown* object) {
    if (!object) return;
    ComPtr<ISpecifyPropertyPages> pageSource;
    if (object->QueryInterface(IID_ISpecifyPropertyPages, pageSource.OutVoid()) != S_OK || !pageSource) return;
    CAUUID pages{};
    if (pageSource->GetPages(&pages) != S_OK) return;
    IUnknown* unknown = object;
    OleCreatePropertyFrame(hwndMain, 30, 30, nullptr, 1, &unknown, pages.cElems, pages.pElems, 0, 0, nullptr);
    CoTaskMemFree(pages.pElems);
}

}  // namespace

// ---------------------------------------------------------------- guard
// A property page that faults must not take the program with it. The
// property frame runs inside a call frame of its own that carries an
// exception handler: the page's own handlers (and those of the system code
// in between) come first, and a fault none of them handles unwinds back to
// this frame, so the command can retry the page later.

extern "C" {
// Calls fn(arg); 0 when it returned, 1 when a fault ended it.
int CallWithFaultFrame(void (*fn)(void*), void* arg);
// Where an unwind to the frame resumes (inside CallWithFaultFrame).
extern char FaultFrameResume[];
EXCEPTION_DISPOSITION FaultFrameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                        DISPATCHER_CONTEXT* dispatch);
}

// The frame: 40 bytes of stack (the callee's home area and the alignment),
// the handler named in its unwind data, and a resume point that returns
// the value the unwind left in rax.
asm(R"(
    .text
    .p2align 4
    .globl CallWithFaultFrame
    .def CallWithFaultFrame; .scl 2; .type 32; .endef
    .seh_proc CallWithFaultFrame
CallWithFaultFrame:
    .seh_handler FaultFrameHandler, @except
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
    .globl FaultFrameResume
FaultFrameResume:
    addq $40, %rsp
    retq
    .seh_endproc
)");

namespace {
bool IsHardwareFault(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_IN_PAGE_ERROR:
            return true;
        default:
            return false;
    }
}

// A fault in the program's own code (a window procedure the frame's message
// loop dispatched to) is no page's: it is left to crash as it would
// anywhere else, rather than be mistaken for a page to retry.
bool IsInProgram(const void* address) {
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<const char*>(address), &module) &&
           module == GetModuleHandleA(nullptr);
}
}  // namespace

extern "C" EXCEPTION_DISPOSITION FaultFrameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*,
                                                   DISPATCHER_CONTEXT* dispatch) {
    if (IS_UNWINDING(record->ExceptionFlags) || !IsHardwareFault(record->ExceptionCode) ||
        IsInProgram(record->ExceptionAddress))
        return ExceptionContinueSearch;
    // Unwinding runs the clean-up of every frame between the fault and here
    // before the call returns 1.
    RtlUnwindEx(frame, FaultFrameResume, record, reinterpret_cast<void*>(1), dispatch->ContextRecord,
                dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached
}

namespace {
struct FrameCall {
    IUnknown* object;
    const CAUUID* pages;
};

void OpenPropertyFrame(void* arg) {
    auto* call = static_cast<FrameCall*>(arg);
    IUnknown* unknown = call->object;
    OleCreatePropertyFrame(hwndMain, 30, 30, nullptr, 1, &unknown, call->pages->cElems, call->pages->pElems, 0, 0,
                           nullptr);
}

std::vector<HWND> ThreadTopLevelWindows() {
    std::vector<HWND> out;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM lp) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(lp)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// After a fault the frame's windows are still there, and the main window
// may still be disabled by its modal loop: the windows that came up during
// the call go (except the program's own error box and Quick Resolution
// window), and the main window takes input again.
void CloseWhatTheFrameLeft(const std::vector<HWND>& before) {
    for (HWND w : ThreadTopLevelWindows()) {
        if (std::find(before.begin(), before.end(), w) != before.end()) continue;
        if (w == hwndMain || w == ErrorBoxWindow() || w == hwndQuickResolution || w == hwndZoomOverlay) continue;
        if (IsWindow(w)) DestroyWindow(w);
    }
    if (hwndMain && !IsWindowEnabled(hwndMain)) EnableWindow(hwndMain, TRUE);
}

// Shows the pages inside the fault frame; false when a fault ended them.
bool GuardedPropertyFrame(IUnknown* object, const CAUUID& pages) {
    const std::vector<HWND> before = ThreadTopLevelWindows();
    FrameCall call{object, &pages};
    if (CallWithFaultFrame(OpenPropertyFrame, &call) == 0) return true;
    CloseWhatTheFrameLeft(before);
    return false;
}

// ---------------------------------------------------------------- commands

void BeforeVfwDialog() {
    if (gcap.fWantPreview) StopPreview();
}

void ShowVideoFormatDialog() {
    BeforeVfwDialog();
    const HRESULT hr = gcap.pVfwDialogs ? gcap.pVfwDialogs->ShowDialog(VfwCaptureDialog_Format, hwndMain) : E_POINTER;
    if (hr == VFW_E_CANNOT_CONNECT) {
        // The new format no longer fits the graph: it is built anew.
        DismantleGraph();
    }
    AM_MEDIA_TYPE* mt = nullptr;
    if (gcap.pVideoConfig && gcap.pVideoConfig->GetFormat(&mt) == S_OK && mt) {
        if (IsEqualGUID(mt->formattype, FORMAT_VideoInfo) && mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            FitWindowToVideo(vih->bmiHeader.biWidth, abs(static_cast<int>(vih->bmiHeader.biHeight)));
        }
        FreeCapMediaType(mt);
    }
    if (gcap.fWantPreview) {
        BuildPreviewGraph();
        StartPreview();
    }
}

void ShowDriverDialog(int dialog) {
    BeforeVfwDialog();
    if (gcap.pVfwDialogs) gcap.pVfwDialogs->ShowDialog(dialog, hwndMain);
    if (gcap.fWantPreview) StartPreview();
}

void ShowVideoCapturePinPage() {
    if (!gcap.pVideoDeviceFilter) return;
    if (gcap.fWantPreview) StopPreview();
    if (gcap.fPreviewGraphBuilt || gcap.fCaptureGraphBuilt) DismantleGraph();
    KillDeviceTimers();

    ComPtr<IAMStreamConfig> config = FindVideoInterface<IAMStreamConfig>(PIN_CATEGORY_CAPTURE);
    ComPtr<ISpecifyPropertyPages> pageSource;
    CAUUID pages{};
    if (config && config->QueryInterface(IID_ISpecifyPropertyPages, pageSource.OutVoid()) == S_OK && pageSource &&
        pageSource->GetPages(&pages) == S_OK) {
        if (!GuardedPropertyFrame(config.Get(), pages)) {
            ++nPinPageFaultCount;
            CoTaskMemFree(pages.pElems);
            Trace("Video Capture Pin page faulted (%d)\n", nPinPageFaultCount);
            if (nPinPageFaultCount < kPinPageFaultLimit)
                SetTimer(hwndMain, PIN_PAGE_RETRY_TIMER, 100, nullptr);
            else
                nPinPageFaultCount = 0;
            return;  // the interfaces go with their holders; no preview until a retry closes normally
        }
        CoTaskMemFree(pages.pElems);
    }

    AM_MEDIA_TYPE* mt = nullptr;
    if (gcap.pVideoConfig && gcap.pVideoConfig->GetFormat(&mt) == S_OK && mt) {
        if (IsEqualGUID(mt->formattype, FORMAT_VideoInfo) && mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            fRestoreFormatAfterPage = 1;
            PageFormat.subtype = mt->subtype;
            PageFormat.nWidth = vih->bmiHeader.biWidth;
            PageFormat.nHeight = vih->bmiHeader.biHeight;
            ShowWindow(hwndMain, SW_SHOWNORMAL);
            FitWindowToVideo(vih->bmiHeader.biWidth, abs(static_cast<int>(vih->bmiHeader.biHeight)));
        }
        FreeCapMediaType(mt);
    }
    if (gcap.fWantPreview) {
        BuildPreviewGraphRetryCount = 3;
        nStartPreviewRetryCount = 3;
        fStreamCheckPending = 1;
        BuildPreviewGraph();
        StartPreview();
    }
}

void ShowVideoPreviewPinPage() {
    if (gcap.fWantPreview) {
        StopPreview();
        DismantleGraph();
    }
    ComPtr<IAMStreamConfig> config = FindVideoInterface<IAMStreamConfig>(PIN_CATEGORY_PREVIEW);
    ShowPropertyPages(config.Get());
    if (gcap.fWantPreview) {
        BuildPreviewGraph();
        StartPreview();
    }
}

void ShowAudioCapturePinPage() {
    if (gcap.fWantPreview) StopPreview();
    ComPtr<IAMStreamConfig> config = FindAudioInterface<IAMStreamConfig>();
    ShowPropertyPages(config.Get());
    if (gcap.fWantPreview) StartPreview();
}

void ChooseVideoInput(int id) {
    if (gcap.hOptionsMenu) {
        const int count = GetMenuItemCount(gcap.hOptionsMenu);
        const int chosen = id - (IDM_OPTION_FIRST + 1) - gcap.nCrossbarMenuBase;
        for (int i = 0; i < count; ++i)
            CheckMenuItem(gcap.hOptionsMenu, i, MF_BYPOSITION | (i == chosen ? MF_CHECKED : MF_UNCHECKED));
    }
    if (gcap.pCrossbarRouter)
        gcap.pCrossbarRouter->RouteVideoInput(id - (IDM_OPTION_FIRST + 1) - gcap.nCrossbarMenuBase);
}

}  // namespace

void BuildOptionsMenu() {
    HMENU options = GetSubMenu(GetMenu(hwndMain), 2);
    if (!options) return;
    // Everything below the fixed entries is the last build's, however many
    // entries it made; deleting also destroys a popup among them.
    while (GetMenuItemCount(options) > kFirstBuiltEntry)
        if (!DeleteMenu(options, kFirstBuiltEntry, MF_BYPOSITION)) break;
    gcap.hOptionsMenu = nullptr;
    for (INT32& pos : gcap.aOptionItemPos) pos = -1;
    int p = 0;
    auto append = [&](int item, const char* text) {
        AppendMenuA(options, MF_STRING, IDM_OPTION_FIRST + p, text);
        gcap.aOptionItemPos[item] = p++;
    };
    auto appendString = [&](int item, UINT stringId) {
        char text[128];
        LoadResString(stringId, text, sizeof text);
        append(item, text);
    };

    if (gcap.pVfwDialogs) {
        // Only S_OK means the driver has the dialog: it answers S_FALSE for
        // one it lacks, and such an entry would only stop and restart the
        // preview.
        if (gcap.pVfwDialogs->HasDialog(VfwCaptureDialog_Format) == S_OK) append(kVideoFormat, "Video Format...");
        if (gcap.pVfwDialogs->HasDialog(VfwCaptureDialog_Source) == S_OK) append(kVideoSource, "Video Source...");
        if (gcap.pVfwDialogs->HasDialog(VfwCaptureDialog_Display) == S_OK) append(kVideoDisplay, "Video Display...");
    }
    if (fUseStillPin) BuildStillFormatMenu(options);
    if (fVendorDevice) {
        char text[128];
        LoadResString(IDS_EFFECT, text, sizeof text);
        AppendMenuA(options, MF_STRING, IDM_EFFECT, text);
    }
    if (OffersPages(gcap.pAudioDeviceFilter)) appendString(kAudioCaptureFilter, IDS_AUDIO_CAPTURE_FILTER);
    // A driver with its own dialogs gets no filter, pin, crossbar or tuner entries.
    if (!gcap.pVideoDeviceFilter || gcap.aOptionItemPos[kVideoFormat] >= 0) return;

    if (OffersPages(gcap.pVideoDeviceFilter)) appendString(kVideoCaptureFilter, IDS_VIDEO_CAPTURE_FILTER);
    if (OffersPages(FindVideoInterface<IAMStreamConfig>(PIN_CATEGORY_CAPTURE).Get()))
        appendString(kVideoCapturePin, IDS_VIDEO_CAPTURE_PIN);
    if (OffersPages(FindVideoInterface<IAMStreamConfig>(PIN_CATEGORY_PREVIEW).Get()))
        append(kVideoPreviewPin, "Video Preview Pin...");
    ComPtr<IAMCrossbar> crossbar = FindVideoInterface<IAMCrossbar>(PIN_CATEGORY_CAPTURE);
    ComPtr<IBaseFilter> crossbarFilter;
    if (crossbar && crossbar->QueryInterface(IID_IBaseFilter, crossbarFilter.OutVoid()) == S_OK && crossbarFilter) {
        if (OffersPages(crossbar.Get())) append(kVideoCrossbar, "Video Crossbar...");
        ComPtr<IAMCrossbar> second;
        if (gcap.pBuilder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, crossbarFilter.Get(), IID_IAMCrossbar,
                                         second.OutVoid()) == S_OK &&
            OffersPages(second.Get()))
            append(kSecondCrossbar, "Second Crossbar...");
    }
    if (OffersPages(FindVideoInterface<IAMTVTuner>(PIN_CATEGORY_CAPTURE, IID_IAMTVTuner).Get()))
        append(kTvTuner, "TV Tuner...");

    if (!gcap.pAudioDeviceFilter) return;
    if (OffersPages(FindAudioInterface<IAMStreamConfig>().Get())) append(kAudioCapturePin, "Audio Capture Pin...");
    if (OffersPages(FindAudioInterface<IAMTVAudio>(IID_IAMTVAudio).Get())) append(kTvAudio, "TV Audio...");

    LONG inputs = 0;
    if (!gcap.pCrossbarRouter || gcap.nVideoInputs == 0) return;
    inputs = gcap.nVideoInputs;
    gcap.hOptionsMenu = CreatePopupMenu();
    gcap.nCrossbarMenuBase = p;
    AppendMenuA(options, MF_SEPARATOR, 0, nullptr);
    int tuner = -1;
    for (LONG i = 0; i < inputs; ++i) {
        const UINT id = IDM_OPTION_FIRST + 1 + static_cast<UINT>(gcap.nCrossbarMenuBase + i);
        // Ids past the option range are other commands' (the MPEG-2 switch,
        // snapshot, still formats, zoom): such inputs are left out.
        if (id > IDM_OPTION_LAST) break;
        LONG type = 0;
        char name[260] = "";
        gcap.pCrossbarRouter->GetVideoInputType(i, &type);
        gcap.pCrossbarRouter->GetVideoInputName(i, name, sizeof name);
        AppendMenuA(gcap.hOptionsMenu, MF_STRING, id, name);
        if (type == PhysConn_Video_Tuner && tuner < 0) tuner = static_cast<int>(i);
    }
    AppendMenuA(options, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(gcap.hOptionsMenu), "Video Input");
    // Every rebuild routes the first listed tuner input, or the first input.
    const int routed = tuner >= 0 ? tuner : 0;
    CheckMenuItem(gcap.hOptionsMenu, routed, MF_BYPOSITION | MF_CHECKED);
    gcap.pCrossbarRouter->RouteVideoInput(routed);
}

void HandleOptionCommand(int id) {
    const int k = id - IDM_OPTION_FIRST;
    int item = -1;
    for (int i = 0; i < MAX_OPTION_ITEMS; ++i)
        if (gcap.aOptionItemPos[i] == k) item = i;
    switch (item) {
        case kVideoFormat:
            ShowVideoFormatDialog();
            return;
        case kVideoSource:
            ShowDriverDialog(VfwCaptureDialog_Source);
            return;
        case kVideoDisplay:
            ShowDriverDialog(VfwCaptureDialog_Display);
            return;
        case kVideoCaptureFilter:
            if (gcap.pVideoDeviceFilter) ShowPropertyPages(gcap.pVideoDeviceFilter);
            return;
        case kVideoCrossbar:
            ShowPropertyPages(FindVideoInterface<IAMCrossbar>(PIN_CATEGORY_CAPTURE).Get());
            return;
        case kTvTuner:
            ShowPropertyPages(FindVideoInterface<IAMTVTuner>(PIN_CATEGORY_CAPTURE, IID_IAMTVTuner).Get());
            return;
        case kAudioCaptureFilter:
            if (gcap.pAudioDeviceFilter) ShowPropertyPages(gcap.pAudioDeviceFilter);
            return;
        case kSecondCrossbar:
            ShowPropertyPages(FindSecondCrossbar().Get());
            return;
        case kTvAudio:
            ShowPropertyPages(FindAudioInterface<IAMTVAudio>(IID_IAMTVAudio).Get());
            return;
        case kVideoCapturePin:
            ShowVideoCapturePinPage();
            return;
        case kVideoPreviewPin:
            ShowVideoPreviewPinPage();
            return;
        case kAudioCapturePin:
            ShowAudioCapturePinPage();
            return;
        default:
            break;
    }
    if (gcap.nCrossbarMenuBase < k && k <= gcap.nCrossbarMenuBase + gcap.nVideoInputs) ChooseVideoInput(id);
}
