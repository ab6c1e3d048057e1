// The preview graph: build, run, stop and tear down, the window sized to
// the video, and the measured frame rate in the status bar.
#include <windows.h>
#include <dshow.h>
#include <evr.h>
#include <mfidl.h>
#include <mmsystem.h>

#include <qedit.h>

#include <atomic>
#include <cstdio>

#include "app/globals.h"
#include "app/messages.h"
#include "still/still.h"
#include "base/trace.h"
#include "base/errorbox.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "base/comptr.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "lifecycle/statemachine.h"
#include "ui/statusbar.h"

// Public identifiers of the renderers and of the enhanced renderer's display
// service; not every import library carries them.
const CLSID CLSID_TessarinEnhancedVideoRenderer = {
    0xFA10746C, 0x9B63, 0x4B6C, {0xBC, 0x49, 0xFC, 0x30, 0x0E, 0xA5, 0xF2, 0x56}};
const CLSID CLSID_TessarinVideoRendererDefault = {
    0x6BC1CFFA, 0x8FC1, 0x4261, {0xAC, 0x22, 0xCF, 0xB4, 0xCC, 0x38, 0xDB, 0x50}};

namespace {
const GUID kRenderService = {0x1092A86C, 0xAB1A, 0x459A, {0xA3, 0x36, 0x83, 0x1F, 0xBC, 0x4D, 0x11, 0xFF}};
const IID kIID_IMFGetService = {0xFA993888, 0x4383, 0x415A, {0xA9, 0x30, 0xDD, 0x47, 0x2A, 0x8C, 0xF6, 0xF7}};
const IID kIID_IMFVideoDisplayControl = {0xA490B1E4, 0xAB84, 0x4D31, {0xA1, 0xB2, 0x18, 0x1E, 0x03, 0xB1, 0x07, 0x7A}};
const DWORD kRetryWait = 1000;
const DWORD kRunStateWait = 3000;
const UINT kRunStatePoll = 100;
const UINT kFrameRatePeriod = 33;

int nResizeDepth;
DWORD dwRateTime;
// A started graph on its way to running: RUN_STATE_TIMER looks at it, with
// the state machine held, until it runs or kRunStateWait has passed.
bool fRunPending;
DWORD dwRunWaitStart;

void EndRunWait() {
    fRunPending = false;
    KillTimer(hwndMain, RUN_STATE_TIMER);
    ReleaseStateMachine();
}

// A stop or a teardown while the graph is still starting: it is stopped,
// and the wait for it ends.
void CancelRunWait() {
    if (!fRunPending) return;
    ComPtr<IMediaControl> control;
    if (gcap.pFilterGraph && gcap.pFilterGraph->QueryInterface(IID_IMediaControl, control.OutVoid()) == S_OK && control)
        control->Stop();
    Trace("StartPreview: the start was given up before the graph ran\n");
    EndRunWait();
}

// Counts the frames the preview grabber passes on, on the streaming
// thread: where the camera's own delivered-frame counter fails, the stream
// watchdog counts these instead. A static object that never counts
// references.
class PreviewFrameCounter : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ISampleGrabberCB)) return E_NOINTERFACE;
        *ppv = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample*) override {
        ++frames;
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    std::atomic<long> frames{0};
};

PreviewFrameCounter previewFrames;

void PostDrainAfterRestartPush() {
    // A restart queued while this attempt was under way (the resume check's,
    // or a watchdog's) reopens the stream anyway, and is the retry. A second
    // one would run a second chain of attempts beside the first, and the
    // later of the two would tear down the preview the other brought back.
    if (RestartQueued()) {
        Trace("Stream restart already queued, the retry is left to it\n");
    } else {
        PUSH_StateMachineEvent(SM_EVENT_STREAM_RESTART);
        Trace("PUSH STATE MACHINE -> Event[%d]\n", SM_EVENT_STREAM_RESTART);
    }
    PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_RUN_STATE_MACHINE, 0);
}

void PostConnectionHint() {
    gcap.fErrorShown = 1;
    PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_SHOW_MESSAGE, IDS_CHECK_CONNECTION);
}

}  // namespace

void AttachEnhancedRenderer() {
    ComPtr<IMFGetService> service;
    if (gcap.pRenderer->QueryInterface(kIID_IMFGetService, service.OutVoid()) != S_OK) return;
    gcap.pEvrService = service.Detach();
    ComPtr<IMFVideoDisplayControl> display;
    if (gcap.pEvrService->GetService(kRenderService, kIID_IMFVideoDisplayControl, display.OutVoid()) != S_OK) return;
    gcap.pEvrDisplay = display.Detach();
    gcap.pEvrDisplay->SetVideoWindow(hwndMain);
    gcap.pEvrDisplay->RepaintVideo();
    RECT rc;
    GetClientRect(hwndMain, &rc);
    gcap.pEvrDisplay->SetVideoPosition(nullptr, &rc);
    gcap.pEvrDisplay->SetAspectRatioMode(MFVideoARMode_None);
}

void AddPreviewRenderer() {
    fUsingEvr = 0;
    if (fIsWinXP) {
        AddFilterByCLSID(gcap.pFilterGraph, CLSID_TessarinVideoRendererDefault, L"VideoRendererDefault",
                         &gcap.pRenderer);
    } else if (AddFilterByCLSID(gcap.pFilterGraph, CLSID_TessarinEnhancedVideoRenderer, L"EnhancedVideoRenderer",
                                &gcap.pRenderer) == S_OK) {
        fUsingEvr = 1;
    } else {
        SafeRelease(&gcap.pRenderer);
        AddFilterByCLSID(gcap.pFilterGraph, CLSID_TessarinVideoRendererDefault, L"VideoRendererDefault",
                         &gcap.pRenderer);
    }
}

namespace {

void AttachVideoWindow() {
    ComPtr<IVideoWindow> window;
    const HRESULT hr = gcap.pFilterGraph->QueryInterface(IID_IVideoWindow, window.OutVoid());
    if (hr != S_OK) {
        ShowErrorBox("QueryInterface VideoWindow fail ,hr=[%x]", static_cast<unsigned>(hr));
        return;
    }
    gcap.pVideoWindow = window.Detach();
    PlaceVideoWindow();
}
}  // namespace

void AttachGraphEvents() {
    ComPtr<IMediaEventEx> events;
    if (gcap.pFilterGraph->QueryInterface(IID_IMediaEventEx, events.OutVoid()) == S_OK && events) {
        gcap.pMediaEvent = events.Detach();
        gcap.pMediaEvent->SetNotifyWindow(reinterpret_cast<OAHWND>(hwndMain), WM_GRAPH_NOTIFY, 0);
    }
}

void PlaceVideoWindow() {
    RECT rc;
    GetClientRect(hwndMain, &rc);
    const long height = rc.bottom - StatusBarGetHeight() - GetSystemMetrics(SM_CYBORDER);
    gcap.pVideoWindow->put_Owner(reinterpret_cast<OAHWND>(hwndMain));
    gcap.pVideoWindow->put_WindowStyle(WS_CHILD);
    gcap.pVideoWindow->put_MessageDrain(reinterpret_cast<OAHWND>(hwndMain));
    gcap.pVideoWindow->SetWindowPosition(0, 0, rc.right, height);
    gcap.pVideoWindow->put_Visible(OATRUE);
}

namespace {

// Delivered-frame counter of the capture filter's preview or capture pin.
void FindDroppedFrames() {
    if (gcap.pDF || !gcap.pBuilder) return;
    ComPtr<IAMDroppedFrames> frames;
    HRESULT hr = gcap.pBuilder->FindInterface(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, gcap.pVideoDeviceFilter,
                                              IID_IAMDroppedFrames, frames.OutVoid());
    if (hr != S_OK)
        hr = gcap.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, gcap.pVideoDeviceFilter,
                                          IID_IAMDroppedFrames, frames.OutVoid());
    if (hr == S_OK) gcap.pDF = frames.Detach();
}

// Takes a filter out of the graph when it is still there (a filter the
// downstream walk already removed is simply not found).
void RemoveFromGraph(IBaseFilter* filter) {
    if (filter && gcap.pFilterGraph) gcap.pFilterGraph->RemoveFilter(filter);
}

// The open devices become the current ones, which a restart reopens and a
// close keeps. A queued arrival has named the camera it opens as the
// current one: a rebuild of the device still open (another microphone
// setting, a format) leaves that name, or the arrival would reopen the old
// device, which may be gone by then.
void RecordOpenDevices() {
    if (ArrivalQueued()) {
        Trace("BuildPreviewGraph: a queued arrival keeps the current device it named\n");
        return;
    }
    RecordCurrentDevices(gcap.pVideoMoniker, gcap.pAudioMoniker);
}

BOOL FailedStart(HRESULT hr) {
    --nStartPreviewRetryCount;
    Trace("StartPreview fail hr[%x],nStartPreviewRetryCount=[%x]\n", static_cast<unsigned>(hr),
          static_cast<unsigned>(nStartPreviewRetryCount));
    if (nStartPreviewRetryCount > 0) {
        PostDrainAfterRestartPush();
    } else {
        nStartPreviewRetryCount = 0;
        PostConnectionHint();
    }
    DismantleGraph();
    return FALSE;
}
}  // namespace

BOOL BuildPreviewGraph() {
    Trace("BuildPreviewGraph Start\n");
    if (gcap.fPreviewGraphBuilt) {
        Trace(">>>>>>>BuildPreviewGraph get gcap.fPreviewGraphBuilt = TRUE , return<<<<<<<\n");
        return TRUE;
    }
    if (gcap.fCapturing || gcap.fPreviewing || !gcap.pVideoDeviceFilter) return FALSE;
    // Without the builder or the graph nothing can be rendered; the device
    // must be opened again first.
    if (!gcap.pBuilder || !gcap.pFilterGraph) return FALSE;
    if (gcap.fCaptureGraphBuilt) DismantleGraph();

    AddPreviewRenderer();

    if (nStiMethod == 1) AddPreviewGrabber();
    if (gcap.pPreviewGrabber) gcap.pPreviewGrabber->SetCallback(&previewFrames, 0);

    const HRESULT hr = gcap.pBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, gcap.pVideoDeviceFilter,
                                                   gcap.pPreviewGrabberFilter, gcap.pRenderer);
    if (fUsingEvr && gcap.pRenderer) AttachEnhancedRenderer();

    if (hr == VFW_S_NOPREVIEWPIN) {
        Trace("RenderStream Success ,Preview was rendered through the Smart Tee Filter. \n");
    } else if (hr == S_OK) {
        Trace("RenderStream Success\n");
    } else {
        DismantleGraph();
        --BuildPreviewGraphRetryCount;
        if (BuildPreviewGraphRetryCount > 0) {
            Trace("Preview RenderStream fail , remain try count[%d] ,hr[%x]\n", BuildPreviewGraphRetryCount,
                  static_cast<unsigned>(hr));
            RecordOpenDevices();
            // The pause before the next attempt holds the queue, not the
            // window: the restart is queued now, in its place, and acted on
            // when the one-shot timer ends the hold.
            PostDrainAfterRestartPush();
            // PREVIEW_RETRY_TIMER holds the queue while it runs: a pause that
            // is already under way starts over and keeps its one hold.
            const bool pausing = KillTimer(hwndMain, PREVIEW_RETRY_TIMER) != FALSE;
            if (SetTimer(hwndMain, PREVIEW_RETRY_TIMER, kRetryWait, nullptr)) {
                if (!pausing) HoldStateMachine();
            } else if (pausing) {
                ReleaseStateMachine();
            }
        } else {
            Trace("Preview RenderStream fail, show wrong message ,hr[%x]\n", static_cast<unsigned>(hr));
            PostConnectionHint();
        }
        gcap.fPreviewGraphBuilt = 0;
        return FALSE;
    }

    if (!fUsingEvr) AttachVideoWindow();

    AttachGraphEvents();

    if (fUseStillPin) AddStillGrabber();
    RecordOpenDevices();
    BuildPreviewGraphRetryCount = 0;
    gcap.fPreviewGraphBuilt = 1;
    Trace("BuildPreviewGraph end\n");
    return TRUE;
}

namespace {

// What a start that reached the running state does.
BOOL FinishStart() {
    nStartPreviewRetryCount = 0;
    FindDroppedFrames();
    if (fShowFrameRate && gcap.pDF) {
        long n = 0;
        gcap.pDF->GetNumNotDropped(&n);
        gcap.nNotDroppedBase = n;
        dwRateTime = timeGetTime();
        SetTimer(hwndMain, FRAME_RATE_TIMER, kFrameRatePeriod, nullptr);
    }
    gcap.fPreviewing = 1;
    if (gcap.fErrorShown) {
        gcap.fErrorShown = 0;
        // Our own box only: another program's window titled "Error" is not ours
        // to close.
        if (HWND box = ErrorBoxWindow()) PostMessageA(box, WM_CLOSE, 0, 0);
        Trace("StartPreview Ready , Close Error Message\n");
    }
    if (fStreamCheckPending) {
        fStreamCheckPending = 0;
        SetTimer(hwndMain, CHECK_STREAM_RUN_TIMER, dwStreamCheckTime, nullptr);
        long n = 0;
        if (CountDeliveredFrames(&n)) gcap.nStreamCheckFrameCount = n;
    } else {
        fRestoreFormatAfterSuspend = 0;
        fRestoreFormatAfterPage = 0;
    }
    Trace("Start Preview Ready\n");
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    return TRUE;
}

// A start that did not reach the running state: the graph is stopped (a
// start that failed half way can leave filters running, and a running
// graph cannot be taken apart for the next attempt), then retried or
// reported.
BOOL GiveUpStart(ComPtr<IMediaControl>& control, HRESULT hr) {
    if (control) control->Stop();
    control.Reset();
    return FailedStart(hr);
}
}  // namespace

BOOL StartPreview() {
    Trace("Start Preview fPreviewing[%d] ,fPreviewGraphBuilt[%d]\n", gcap.fPreviewing, gcap.fPreviewGraphBuilt);
    if (gcap.fPreviewing) return TRUE;
    if (fRunPending) {
        Trace("StartPreview: the graph is still on its way to running\n");
        return FALSE;
    }
    if (!gcap.fPreviewGraphBuilt) return FALSE;

    ComPtr<IMediaControl> control;
    HRESULT hr = gcap.pFilterGraph->QueryInterface(IID_IMediaControl, control.OutVoid());
    if (hr != S_OK || !control) {
        Trace("StartPreview QueryInterface pMC fail");
        return FailedStart(hr != S_OK ? hr : E_NOINTERFACE);
    }
    hr = control->Run();
    if (hr == S_OK) {
        control.Reset();
        return FinishStart();
    }
    if (!SUCCEEDED(hr)) {
        Trace("StartPreview pMC->Run hr=[%x]\n", static_cast<unsigned>(hr));
        return GiveUpStart(control, hr);
    }
    // S_FALSE means the graph is still on its way to running. Other success
    // codes (a live source that cannot cue) also leave a graph that may well
    // be running, so the state decides rather than the code. The window is
    // not made to wait for it: a timer looks again, and the queue waits.
    OAFilterState state = State_Stopped;
    const HRESULT stateHr = control->GetState(0, &state);
    if (stateHr == S_OK && state == State_Running) {
        control.Reset();
        return FinishStart();
    }
    if (SetTimer(hwndMain, RUN_STATE_TIMER, kRunStatePoll, nullptr)) {
        fRunPending = true;
        dwRunWaitStart = timeGetTime();
        HoldStateMachine();
        Trace("StartPreview waits for the graph to run\n");
        return FALSE;
    }
    Trace("StartPreview pMC->Run hr=[%x],pfs=[%x]\n", static_cast<unsigned>(stateHr), static_cast<unsigned>(state));
    return GiveUpStart(control, stateHr);
}

void OnRunStateTimer() {
    if (!fRunPending) {
        KillTimer(hwndMain, RUN_STATE_TIMER);
        return;
    }
    ComPtr<IMediaControl> control;
    HRESULT stateHr = E_NOINTERFACE;
    OAFilterState state = State_Stopped;
    if (gcap.fPreviewGraphBuilt && gcap.pFilterGraph &&
        gcap.pFilterGraph->QueryInterface(IID_IMediaControl, control.OutVoid()) == S_OK && control)
        stateHr = control->GetState(0, &state);
    const bool running = stateHr == S_OK && state == State_Running;
    if (!running && control && timeGetTime() - dwRunWaitStart < kRunStateWait) return;
    // The start ends here either way; the queue goes on behind it.
    fRunPending = false;
    KillTimer(hwndMain, RUN_STATE_TIMER);
    if (running) {
        control.Reset();
        FinishStart();
    } else {
        Trace("StartPreview pMC->Run hr=[%x],pfs=[%x]\n", static_cast<unsigned>(stateHr), static_cast<unsigned>(state));
        if (control) GiveUpStart(control, stateHr);
    }
    ReleaseStateMachine();
}

void OnPreviewRetryTimer() {
    KillTimer(hwndMain, PREVIEW_RETRY_TIMER);
    ReleaseStateMachine();
}

BOOL StopPreview() {
    if (!gcap.fPreviewing) {
        CancelRunWait();
        return FALSE;
    }
    if (gcap.fResumeTimerArmed == 1) {
        KillTimer(hwndMain, RESUME_CHECK_TIMER);
        gcap.fResumeTimerArmed = 0;
    }
    KillTimer(hwndMain, FRAME_RATE_TIMER);
    KillTimer(hwndMain, CHECK_STREAM_RUN_TIMER);
    fStreamCheckPending = 0;
    if (nSnapshotRetries) {
        nSnapshotRetries = 0;
        KillTimer(hwndMain, SNAPSHOT_RETRY_TIMER);
    }
    SafeRelease(&gcap.pDF);

    HRESULT hr = E_NOINTERFACE;
    ComPtr<IMediaControl> control;
    if (gcap.pFilterGraph && gcap.pFilterGraph->QueryInterface(IID_IMediaControl, control.OutVoid()) == S_OK && control)
        hr = control->Stop();
    if (hr == S_FALSE && control) {
        // S_FALSE means the graph is still on its way down (a renderer leaving
        // its paused state). Only a graph that does not get there is reported;
        // otherwise a later rebuild would find the preview marked running with
        // no graph under it. A wait that times out answers
        // VFW_S_STATE_INTERMEDIATE with the state it is heading for, which is
        // no stop.
        OAFilterState state = State_Running;
        if (control->GetState(kRunStateWait, &state) == S_OK && state == State_Stopped) hr = S_OK;
    }
    control.Reset();
    if (hr == S_FALSE) {
        ShowErrorBox("Error : Cannot stop preview graph! ,hr=[%x]", 1);
        return FALSE;
    }
    gcap.fPreviewing = 0;
    InvalidateRect(hwndMain, nullptr, FALSE);
    return TRUE;
}

void ReleasePreviewGrabber() {
    SafeRelease(&gcap.pPreviewGrabber);
    SafeRelease(&gcap.pPreviewGrabberFilter);
}

void RemoveDownstreamFilters(IBaseFilter* pFilter) {
    if (!pFilter) return;
    ComPtr<IEnumPins> pins;
    if (pFilter->EnumPins(pins.Out()) != S_OK || !pins) return;
    pins->Reset();
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Out(), nullptr) == S_OK) {
        if (!pin) continue;
        ComPtr<IPin> peer;
        if (pin->ConnectedTo(peer.Out()) != S_OK || !peer) continue;
        PIN_INFO info = {};
        if (peer->QueryPinInfo(&info) != S_OK) break;
        auto downstream = ComPtr<IBaseFilter>::Adopt(info.pFilter);
        if (info.dir == PINDIR_INPUT) {
            RemoveDownstreamFilters(downstream.Get());
            gcap.pFilterGraph->Disconnect(peer.Get());
            gcap.pFilterGraph->Disconnect(pin.Get());
            if (FAILED(gcap.pFilterGraph->RemoveFilter(downstream.Get()))) break;
        }
    }
}

void DismantleGraph() {
    CancelRunWait();
    SafeRelease(&gcap.pEvrService);
    SafeRelease(&gcap.pEvrDisplay);
    // The multiplexer and the file writer of a failed recording build are
    // joined to each other only, out of reach of the walk down from the
    // devices: left in, the fallback preview would run with them and the next
    // build would add a second pair for the same file.
    RemoveFromGraph(gcap.pMux);
    if (gcap.pFileSink) {
        ComPtr<IBaseFilter> writer;
        if (gcap.pFileSink->QueryInterface(IID_IBaseFilter, writer.OutVoid()) == S_OK) RemoveFromGraph(writer.Get());
    }
    SafeRelease(&gcap.pFileSink);
    SafeRelease(&gcap.pAviMux);
    SafeRelease(&gcap.pMux);
    SafeRelease(&gcap.pMediaEvent);
    SafeRelease(&gcap.pDF);
    if (gcap.pVideoWindow) {
        gcap.pVideoWindow->put_Owner(0);
        gcap.pVideoWindow->put_MessageDrain(0);
        gcap.pVideoWindow->put_Visible(OAFALSE);
        SafeRelease(&gcap.pVideoWindow);
    }
    if (gcap.pFilterGraph) {
        RemoveDownstreamFilters(gcap.pVideoDeviceFilter);
        RemoveDownstreamFilters(gcap.pAudioDeviceFilter);
    }
    if (gcap.pVideoDeviceFilter && gcap.pBuilder) gcap.pBuilder->ReleaseFilters();
    // Filters a failed or half-done build never connected are still in the
    // graph, and the next build adds its own under the same names. The still
    // grabber goes whatever the still route is now: a device choice changes
    // the route before the old graph comes down.
    RemoveFromGraph(gcap.pStillGrabber);
    RemoveFromGraph(gcap.pNullRender);
    RemoveFromGraph(gcap.pRenderer);
    RemoveFromGraph(gcap.pPreviewGrabberFilter);
    SafeRelease(&gcap.pStillGrabber);
    SafeRelease(&gcap.pNullRender);
    SafeRelease(&gcap.pRenderer);
    ReleasePreviewGrabber();
    gcap.fCaptureGraphBuilt = 0;
    gcap.fPreviewGraphBuilt = 0;
    // A stop the graph never finished (Stop still answering S_FALSE) left the
    // preview marked running; with the graph taken apart nothing runs, and a
    // preview left marked would make arrivals ignored and the next start
    // report success with no graph.
    gcap.fPreviewing = 0;
    if (fUsingEvr) ClearVideoArea();
}

void DestoryGraph() {
    Trace("DestoryGraph start\n");
    SafeRelease(&gcap.pVideoMoniker);
    StopPreview();
    StopRecord();
    if (gcap.fCaptureGraphBuilt || gcap.fPreviewGraphBuilt) DismantleGraph();
    FreeCapFilters();
    gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED;
    Trace("DestoryGraph end\n");
}

bool CountDeliveredFrames(long* n) {
    long counted = 0;
    if (gcap.pDF && gcap.pDF->GetNumNotDropped(&counted) == S_OK) {
        *n = counted;
        return true;
    }
    if (gcap.pPreviewGrabber) {
        *n = previewFrames.frames.load();
        return true;
    }
    return false;
}

void FitWindowToVideo(int width, int height) {
    ++nResizeDepth;
    RECT window, client;
    GetWindowRect(hwndMain, &window);
    GetClientRect(hwndMain, &client);
    const int oldWidth = window.right - window.left;
    const int oldHeight = window.bottom - window.top;
    const int newWidth = width + (oldWidth - (client.right - client.left));
    const int newHeight =
        height + (oldHeight - (client.bottom - client.top)) + StatusBarGetHeight() + GetSystemMetrics(SM_CYBORDER);
    SetWindowPos(hwndMain, nullptr, 0, 0, newWidth, newHeight, SWP_NOMOVE | SWP_NOZORDER);
    // A menu bar that wraps at the new width changes the client height, so
    // one more pass settles the size.
    if (nResizeDepth == 1 && (newHeight != oldHeight || (newWidth != oldWidth && width > GetSystemMetrics(SM_CXMIN))))
        FitWindowToVideo(width, height);
    --nResizeDepth;
}

void UpdateFrameRateText() {
    if (!gcap.pDF) return;
    const DWORD now = timeGetTime();
    long n = 0;
    if (gcap.pDF->GetNumNotDropped(&n) != S_OK) return;
    const DWORD interval = now - dwRateTime;
    if (interval < 1000) return;
    long delta = n - gcap.nNotDroppedBase;
    gcap.nNotDroppedBase = n;
    dwRateTime = now;
    if (delta < 0) delta = 0;
    const long rate = static_cast<long>(delta * 1000 / static_cast<long>(interval));
    const long tenth = static_cast<long>(delta * 10000 / static_cast<long>(interval)) - rate * 10;
    char text[128];
    std::snprintf(text, sizeof text, "frame rate: %d.%d --> [%dms get %dfps]", static_cast<int>(rate),
                  static_cast<int>(tenth), static_cast<int>(interval), static_cast<int>(delta));
    SetStatusText(hwndStatus, text);
}

void RebuildPreviewIfWanted() {
    if (gcap.fWantPreview) {
        BuildPreviewGraph();
        StartPreview();
    }
}
