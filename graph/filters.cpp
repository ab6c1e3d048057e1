// Capture filters: created in a fresh filter graph for the chosen devices
// and released together.
#include <windows.h>
#include <dshow.h>
#include <ks.h>
#include <ksproxy.h>

#include <cstdlib>
#include <string>

#include "app/globals.h"
#include "still/still.h"
#include "base/trace.h"
#include "base/errorbox.h"
#include "resources/resource.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "base/comptr.h"
#include "graph/graph.h"
#include "graph/monikerprops.h"
#include "graphext/capbuilder.h"
#include "graphext/crossbar.h"

// Turns the chosen device monikers into capture filters inside a filter graph, keeps the
// interfaces found on them in gcap, and releases the whole set again. InitCapFilters does the
// set-up in a fixed order: builder, camera filter, graph, stream interfaces, format, crossbar,
// microphone. A failure after the builder exists goes through FreeCapFilters, so a FALSE result
// leaves no half-built set behind. FreeCapFilters also notes that a device was let go, which the
// next caller of TakeCapFilterRelease uses to decide whether to wait before reopening.
VideoFormatRecord SuspendFormat;
// InitCapFilters applies SuspendFormat while this is set and does not clear the flag itself.
int fRestoreFormatAfterSuspend;
VideoFormatRecord PageFormat;
// Looked at only when fRestoreFormatAfterSuspend is clear, so the suspend format wins when both
// are set.
int fRestoreFormatAfterPage;

namespace {
// Set while the builder is being deleted. gcap.pBuilder is still non-null during that time, so a
// nested FreeCapFilters call needs this flag to keep from deleting it twice.
BYTE fDeletingBuilder;
// Stays set from a release until TakeCapFilterRelease reads it, so several releases in between
// count as one.
bool fDeviceReleased;

// "FriendlyName" of a device cut to the room of name; empty when unreadable.
void CopyFriendlyName(IMoniker* moniker, WCHAR* name, int size) {
    std::wstring value;
    ReadMonikerString(moniker, L"FriendlyName", value);
    // The size includes the terminator: with 120, at most 119 characters are kept.
    lstrcpynW(name, value.c_str(), size);
}

// A failure after the builder exists: message shown, everything released.
BOOL FailWithSystemText(const char* trace, HRESULT hr) {
    gcap.fErrorShown = 1;
    ShowErrorWithSystemText(IDS_PREVIEW_OFF, static_cast<DWORD>(hr));
    // The trace text serves as the format string, so it must hold exactly one conversion for an
    // unsigned value, such as %x.
    Trace(trace, static_cast<unsigned>(hr));
    FreeCapFilters();
    return FALSE;
}

// The video filter's first input pin whose category is an analog video
// input, or null.
ComPtr<IPin> FindAnalogVideoInput(IBaseFilter* filter) {
    ComPtr<IEnumPins> pins;
    if (filter->EnumPins(pins.Out()) != S_OK || !pins) return {};
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Out(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (!pin || pin->QueryDirection(&dir) != S_OK || dir != PINDIR_INPUT) continue;
        ComPtr<IKsPropertySet> ks;
        // A pin without a property set cannot tell its category, so it is passed over rather than
        // ending the search.
        if (pin->QueryInterface(IID_IKsPropertySet, ks.OutVoid()) != S_OK || !ks) continue;
        GUID category = GUID_NULL;
        DWORD returned = 0;
        if (ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &returned) ==
                S_OK &&
            IsEqualGUID(category, PIN_CATEGORY_ANALOGVIDEOIN))
            return pin;
    }
    return {};
}

}  // namespace

// On S_OK the caller owns the reference in *found; otherwise *found is null. The builder and the
// video filter must already be in gcap.
HRESULT FindCaptureInterface(REFIID riid, void** found) {
    *found = nullptr;
    ComPtr<IUnknown> itf;  // holds the riid interface itself, released through it
    HRESULT hr = gcap.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, gcap.pVideoDeviceFilter,
                                              riid, itf.OutVoid());
    // Anything but S_OK from the interleaved search leads to the plain video search, and the
    // caller then sees only the second result.
    if (hr != S_OK)
        hr = gcap.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, gcap.pVideoDeviceFilter, riid,
                                          itf.OutVoid());
    if (hr == S_OK) *found = itf.Detach();
    return hr;
}

// Stores a builder only when its inner builder exists, so a non-null gcap.pBuilder can be used
// without checking that again.
BOOL CreateCaptureBuilder() {
    if (gcap.pBuilder) return TRUE;
    auto* builder = new ISampleCaptureGraphBuilder();
    if (!builder->HasInnerBuilder()) {
        delete builder;
        return FALSE;
    }
    gcap.pBuilder = builder;
    return TRUE;
}

BOOL CreateFilterGraph() {
    if (gcap.pFilterGraph) return TRUE;
    ComPtr<IGraphBuilder> graph;
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.OutVoid())))
        gcap.pFilterGraph = graph.Detach();
    return gcap.pFilterGraph != nullptr;
}

// On success the caller owns one reference besides the one the graph holds. If creating or adding
// the filter fails, *ppF is null.
HRESULT AddFilterByCLSID(IGraphBuilder* pGraph, REFCLSID clsid, LPCWSTR wszName, IBaseFilter** ppF) {
    if (!pGraph || !ppF) return E_POINTER;
    *ppF = nullptr;
    ComPtr<IBaseFilter> filter;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.OutVoid());
    if (FAILED(hr) || !filter) {
        Trace("AddFilterByCLSID create fail : [%S]\n", wszName ? wszName : L"");
        // Creation that reports success but gives no filter is turned into an error, so a success
        // code never comes with a null filter.
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    hr = pGraph->AddFilter(filter.Get(), wszName);
    if (FAILED(hr)) return hr;
    *ppF = filter.Detach();
    return hr;
}

BOOL InitCapFilters() {
    if (!CreateCaptureBuilder()) {
        Trace("InitCapFilters->Cannot instantiate graph builder");
        gcap.fErrorShown = 1;
        ShowErrorBox("Cannot instantiate graph builder");
        return FALSE;
    }

    // Overwrites the pointer without releasing it, so earlier filters must have gone through
    // FreeCapFilters first, as ChooseDevices does.
    gcap.pVideoDeviceFilter = nullptr;
    HRESULT hr = 0;
    if (gcap.pVideoMoniker) {
        CopyFriendlyName(gcap.pVideoMoniker, gcap.wszVideoFriendlyName, 120);
        ComPtr<IBaseFilter> filter;
        hr = gcap.pVideoMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid());
        if (SUCCEEDED(hr)) gcap.pVideoDeviceFilter = filter.Detach();
    }
    // Covers both a missing moniker and a failed bind.
    if (!gcap.pVideoDeviceFilter)
        return FailWithSystemText("InitCapFilters->Cannot create video capture filter,Error ID = %x ", hr);

    if (!CreateFilterGraph()) {
        gcap.fErrorShown = 1;
        ShowErrorBox("Cannot instantiate filtergraph");
        Trace("InitCapFilters->Cannot instantiate filtergraph");
        FreeCapFilters();
        return FALSE;
    }

    hr = gcap.pBuilder->SetFiltergraph(gcap.pFilterGraph);
    if (hr != S_OK) return FailWithSystemText("InitCapFilters->Cannot give graph to builder,Error ID = %x ", hr);

    // The camera has to be in the builder's graph before the interface searches below.
    hr = gcap.pFilterGraph->AddFilter(gcap.pVideoDeviceFilter, gcap.wszVideoFriendlyName);
    if (hr != S_OK) return FailWithSystemText("InitCapFilters->Cannot add vidcap to filtergraph,Error ID = %x ", hr);

    // Compression is optional and stays null when not found; the stream configuration after it is
    // required.
    ComPtr<IAMVideoCompression> compression;
    if (FindCaptureInterface(IID_IAMVideoCompression, compression.OutVoid()) == S_OK)
        gcap.pVideoCompression = compression.Detach();
    ComPtr<IAMStreamConfig> videoConfig;
    hr = FindCaptureInterface(IID_IAMStreamConfig, videoConfig.OutVoid());
    if (hr != S_OK)
        return FailWithSystemText("InitCapFilters->Cannot find VCapture:IAMStreamConfig,Error ID = %x ", hr);
    gcap.pVideoConfig = videoConfig.Detach();

    if (fUseStillPin) BuildStillFormatList();
    gcap.fAudioRelevant = 1;

    // Restoring comes before GetFormat below, so the window is fitted to the restored size and not
    // to the device's default.
    if (fRestoreFormatAfterSuspend)
        Setting_Preview_Format(SuspendFormat.nWidth, SuspendFormat.nHeight, SuspendFormat.subtype);
    else if (fRestoreFormatAfterPage)
        Setting_Preview_Format(PageFormat.nWidth, PageFormat.nHeight, PageFormat.subtype);

    AM_MEDIA_TYPE* mt = nullptr;
    if (gcap.pVideoConfig->GetFormat(&mt) == S_OK && mt) {
        if (IsEqualGUID(mt->formattype, FORMAT_VideoInfo) && mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            gcap.pVideoConfig->SetFormat(mt);
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            const int width = vih->bmiHeader.biWidth;
            // A top-down bitmap has a negative height: -480 becomes 480 here.
            const int height = std::abs(static_cast<int>(vih->bmiHeader.biHeight));
            Trace("InitCapFilters Get Width[%d],Height[%d]\n", width, height);
            FitWindowToVideo(width, height);
        }
        // An interleaved stream carries its own sound: no microphone is
        // opened beside it (the user's audio choice stays as it is).
        if (!IsEqualGUID(mt->majortype, MEDIATYPE_Video)) gcap.fAudioRelevant = 0;
        FreeCapMediaType(mt);
    }

    // Optional as well: the result is not checked, and a failed search leaves pVfwDialogs null.
    ComPtr<IAMVfwCaptureDialogs> dialogs;
    gcap.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, gcap.pVideoDeviceFilter,
                                 IID_IAMVfwCaptureDialogs, dialogs.OutVoid());
    gcap.pVfwDialogs = dialogs.Detach();

    gcap.pCrossbarRouter = nullptr;
    // A count left from the previous device must not describe this one's inputs.
    gcap.nVideoInputs = 0;
    if (ComPtr<IPin> analog = FindAnalogVideoInput(gcap.pVideoDeviceFilter)) {
        HRESULT routerResult = E_FAIL;
        gcap.pCrossbarRouter = new CrossbarRouter(analog.Get(), &routerResult);
        LONG inputs = 0;
        // When the router fails to set up or count, nVideoInputs stays 0, but the router object is
        // kept until FreeCapFilters.
        if (routerResult == S_OK && gcap.pCrossbarRouter->CountVideoInputs(&inputs) == S_OK) gcap.nVideoInputs = inputs;
        Trace("InitCapFilters: crossbar routes %d\n", static_cast<int>(gcap.nVideoInputs));
    }

    // A microphone that is missing or cannot be opened leaves no audio
    // filter; the user's audio choice is kept for the next run.
    if (gcap.fAudioRelevant) {
        if (gcap.pAudioMoniker) {
            // Set before the microphone is opened. If opening fails, RecordsAudio still returns
            // false because there is no audio filter.
            if (fConnectAudio) gcap.fCaptureAudio = 1;
            ComPtr<IBaseFilter> filter;
            hr = gcap.pAudioMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid());
            if (SUCCEEDED(hr)) gcap.pAudioDeviceFilter = filter.Detach();
            if (gcap.pAudioDeviceFilter) {
                WCHAR audioName[120];
                CopyFriendlyName(gcap.pAudioMoniker, audioName, 120);
                hr = gcap.pFilterGraph->AddFilter(gcap.pAudioDeviceFilter, audioName);
                // Unlike a microphone that cannot be opened, one the graph does not accept ends
                // the whole set-up and releases the camera too.
                if (hr != S_OK) {
                    gcap.fErrorShown = 1;
                    ShowErrorBox("Error %x: Cannot add audio capture filter to filtergraph", static_cast<unsigned>(hr));
                    FreeCapFilters();
                    return FALSE;
                }
                ComPtr<IAMStreamConfig> config;
                hr = gcap.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, gcap.pAudioDeviceFilter,
                                                  IID_IAMStreamConfig, config.OutVoid());
                // A missing audio configuration is reported but not fatal: pAudioConfig stays null
                // and the set-up succeeds.
                if (hr == S_OK)
                    gcap.pAudioConfig = config.Detach();
                else
                    ShowErrorBox("Cannot find ACapture:IAMStreamConfig");
            }
        }
    }
    return TRUE;
}

// Reading clears the note, so one release causes at most one wait.
bool TakeCapFilterRelease() {
    const bool released = fDeviceReleased;
    fDeviceReleased = false;
    return released;
}

// Can be called at any stage of the set-up, since each step copes with a pointer that is still
// null.
void FreeCapFilters() {
    // Must be tested before the releases below set both pointers to null.
    if (gcap.pVideoDeviceFilter || gcap.pAudioDeviceFilter) fDeviceReleased = true;
    SafeRelease(&gcap.pFilterGraph);
    if (fDeletingBuilder) {
        Trace("!!! --> FreeCapFilters delete gcap.pBuilder duplicate <-- !!!\n");
    } else {
        fDeletingBuilder = 1;
        delete gcap.pBuilder;
        gcap.pBuilder = nullptr;
        fDeletingBuilder = 0;
    }
    SafeRelease(&gcap.pVideoDeviceFilter);
    SafeRelease(&gcap.pAudioDeviceFilter);
    SafeRelease(&gcap.pAudioConfig);
    SafeRelease(&gcap.pVideoConfig);
    SafeRelease(&gcap.pVideoCompression);
    SafeRelease(&gcap.pVfwDialogs);
    if (gcap.pCrossbarRouter) {
        delete gcap.pCrossbarRouter;
        gcap.pCrossbarRouter = nullptr;
    }
}

// Frees the structure itself too, so pass only one allocated with CoTaskMemAlloc, as GetFormat
// returns, never a local variable.
void FreeCapMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return;
    if (mt->cbFormat && mt->pbFormat) CoTaskMemFree(mt->pbFormat);
    SafeRelease(&mt->pUnk);
    CoTaskMemFree(mt);
}
