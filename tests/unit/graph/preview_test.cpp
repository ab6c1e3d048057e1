// The preview graph's stop and teardown inside the test process: a graph
// that is slow to stop is only marked stopped once it really is, and a
// teardown leaves none of the filters a build added behind, connected or
// not.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/comptr.h"
#include "base/errorbox.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "lifecycle/statemachine.h"

namespace {

const CLSID kSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// A filter graph that answers only what starting and stopping ask of it:
// Run gives runResult, Stop gives stopResult, GetState gives stateResult
// with state and notes the longest wait it was asked for.
class StoppingGraph : public IGraphBuilder, public IMediaControl {
public:
    StoppingGraph(HRESULT stopResult, HRESULT stateResult, OAFilterState state)
        : stopResult_(stopResult), stateResult_(stateResult), state_(state) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
            *ppv = static_cast<IGraphBuilder*>(this);
        else if (riid == IID_IDispatch || riid == IID_IMediaControl)
            *ppv = static_cast<IMediaControl*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }

    // IFilterGraph and IGraphBuilder: never asked.
    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
    STDMETHODIMP Connect(IPin*, IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Render(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP SetLogFile(DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP Abort() override { return E_NOTIMPL; }
    STDMETHODIMP ShouldOperationContinue() override { return E_NOTIMPL; }

    // IDispatch: never asked.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IMediaControl.
    STDMETHODIMP Run() override {
        ++runs;
        return runResult;
    }
    STDMETHODIMP Pause() override { return E_NOTIMPL; }
    STDMETHODIMP Stop() override {
        ++stops;
        return stopResult_;
    }
    STDMETHODIMP GetState(LONG wait, OAFilterState* state) override {
        if (wait > longestWait) longestWait = wait;
        if (state) *state = state_;
        return stateResult_;
    }
    STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP StopWhenReady() override { return E_NOTIMPL; }

    void SetState(HRESULT result, OAFilterState state) {
        stateResult_ = result;
        state_ = state;
    }

    HRESULT runResult = E_NOTIMPL;
    int runs = 0;
    int stops = 0;
    LONG longestWait = 0;

private:
    virtual ~StoppingGraph() = default;
    LONG refs_ = 1;
    HRESULT stopResult_, stateResult_;
    OAFilterState state_;
};

struct StopCase {
    const char* label;
    HRESULT stopResult;
    HRESULT stateResult;
    OAFilterState state;
    bool stopped;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopPreviewTest : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override {
        ResetCaptureState();
        szErrorText[0] = '\0';
    }
    void TearDown() override {
        SafeRelease(&gcap.pFilterGraph);
        CloseErrorBox();
    }
};

// A graph still on its way down answers Stop with S_FALSE; only a wait that
// ends in the stopped state (S_OK) lets the preview count as stopped. After
// a time-out GetState reports the state it is heading for together with
// VFW_S_STATE_INTERMEDIATE, which is no stop.
TEST_P(StopPreviewTest, MarksThePreviewStoppedOnlyWhenTheGraphIs) {
    const StopCase& c = GetParam();
    auto* graph = new StoppingGraph(c.stopResult, c.stateResult, c.state);
    gcap.pFilterGraph = graph;
    gcap.fPreviewing = 1;
    gcap.fPreviewGraphBuilt = 1;

    EXPECT_EQ(StopPreview(), c.stopped ? TRUE : FALSE);

    EXPECT_EQ(graph->stops, 1);
    EXPECT_EQ(gcap.fPreviewing, c.stopped ? 0 : 1);
    EXPECT_EQ(gcap.fPreviewGraphBuilt, 1);
    EXPECT_EQ(std::string(szErrorText), c.stopped ? "" : "Error : Cannot stop preview graph! ,hr=[1]");

    // Once the graph is torn down the preview counts as stopped, whatever the
    // stop answered: a later start builds anew instead of reporting success
    // with no running graph, and an arrival is no longer taken for a preview.
    DismantleGraph();
    EXPECT_EQ(gcap.fPreviewing, 0);
    EXPECT_EQ(StartPreview(), FALSE);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopPreviewTest,
                         ::testing::Values(StopCase{"StopAtOnce", S_OK, E_UNEXPECTED, State_Running, true},
                                           StopCase{"StopFails", E_FAIL, E_UNEXPECTED, State_Running, true},
                                           StopCase{"StoppedWithinTheWait", S_FALSE, S_OK, State_Stopped, true},
                                           StopCase{"StillStoppingAfterTheWait", S_FALSE, VFW_S_STATE_INTERMEDIATE,
                                                    State_Stopped, false},
                                           StopCase{"StuckPaused", S_FALSE, S_OK, State_Paused, false},
                                           StopCase{"StateUnknown", S_FALSE, E_FAIL, State_Stopped, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.label); });

std::vector<std::wstring> FilterNames(IGraphBuilder* graph) {
    std::vector<std::wstring> names;
    ComPtr<IEnumFilters> filters;
    if (graph->EnumFilters(filters.Out()) != S_OK) return names;
    IBaseFilter* raw = nullptr;
    while (filters->Next(1, &raw, nullptr) == S_OK) {
        auto filter = ComPtr<IBaseFilter>::Adopt(raw);
        FILTER_INFO info = {};
        if (filter->QueryFilterInfo(&info) == S_OK) {
            names.push_back(info.achName);
            if (info.pGraph) info.pGraph->Release();
        }
    }
    return names;
}

// What a build leaves in the graph when it stops half way: the renderer,
// the preview grabber and the still pin's grabber and null renderer, none
// of them connected.
class DismantleTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ResetCaptureState();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&gcap.pFilterGraph)));
    }
    void TearDown() override {
        SafeRelease(&gcap.pStillGrabber);
        SafeRelease(&gcap.pNullRender);
        SafeRelease(&gcap.pRenderer);
        ReleasePreviewGrabber();
        SafeRelease(&gcap.pFilterGraph);
        fUseStillPin = 0;
        CoUninitialize();
    }
};

// The names the next build adds its filters under must be free again, also
// when the still route was switched off since the last build.
TEST_P(DismantleTest, RemovesEveryUnconnectedFilterABuildLeft) {
    IGraphBuilder* graph = gcap.pFilterGraph;
    ASSERT_EQ(S_OK, AddFilterByCLSID(graph, kNullRenderer, L"VideoRendererDefault", &gcap.pRenderer));
    ASSERT_EQ(S_OK, AddFilterByCLSID(graph, kSampleGrabber, L"Sample Grabber", &gcap.pPreviewGrabberFilter));
    ASSERT_EQ(S_OK, gcap.pPreviewGrabberFilter->QueryInterface(IID_ISampleGrabber,
                                                               reinterpret_cast<void**>(&gcap.pPreviewGrabber)));
    ASSERT_EQ(S_OK, AddFilterByCLSID(graph, kSampleGrabber, L"SampleGrab", &gcap.pStillGrabber));
    ASSERT_EQ(S_OK, AddFilterByCLSID(graph, kNullRenderer, L"NullRender", &gcap.pNullRender));
    ASSERT_EQ(FilterNames(graph).size(), 4u);
    gcap.fPreviewGraphBuilt = 1;
    fUseStillPin = GetParam();

    DismantleGraph();

    EXPECT_EQ(FilterNames(graph), std::vector<std::wstring>{});
    EXPECT_EQ(gcap.pRenderer, nullptr);
    EXPECT_EQ(gcap.pPreviewGrabberFilter, nullptr);
    EXPECT_EQ(gcap.pPreviewGrabber, nullptr);
    EXPECT_EQ(gcap.pStillGrabber, nullptr);
    EXPECT_EQ(gcap.pNullRender, nullptr);
    EXPECT_EQ(gcap.fPreviewGraphBuilt, 0);

    // The next build gets every name as asked (a taken name would come back
    // renamed with VFW_S_DUPLICATE_NAME).
    const struct {
        const CLSID* clsid;
        const wchar_t* name;
        IBaseFilter** slot;
    } again[] = {{&kNullRenderer, L"VideoRendererDefault", &gcap.pRenderer},
                 {&kSampleGrabber, L"Sample Grabber", &gcap.pPreviewGrabberFilter},
                 {&kSampleGrabber, L"SampleGrab", &gcap.pStillGrabber},
                 {&kNullRenderer, L"NullRender", &gcap.pNullRender}};
    for (const auto& a : again) EXPECT_EQ(S_OK, AddFilterByCLSID(graph, *a.clsid, a.name, a.slot)) << a.name;
}

INSTANTIATE_TEST_SUITE_P(StillRoute, DismantleTest, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "StillPinOn" : "StillPinOff");
                         });

// The preview's waits (a graph on its way to running, the pause before a
// build is tried again) hold the state machine's queue, never the window:
// the window's thread goes back to its messages at once and a one-shot
// timer ends the wait.
class PreviewWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetCaptureState();
        ResetStateMachine();
        szErrorText[0] = '\0';
    }
    void TearDown() override {
        DismantleGraph();
        SafeRelease(&gcap.pVideoDeviceFilter);
        SafeRelease(&gcap.pFilterGraph);
        ResetStateMachine();
        CloseErrorBox();
    }
    std::vector<int> Queued() const {
        return std::vector<int>(gStateMachine.anStateMachineEvent,
                                gStateMachine.anStateMachineEvent + gStateMachine.nStateMachineEventCount);
    }
    StoppingGraph* StartingGraph() {
        auto* graph = new StoppingGraph(S_OK, VFW_S_STATE_INTERMEDIATE, State_Paused);
        graph->runResult = S_FALSE;
        gcap.pFilterGraph = graph;
        gcap.fPreviewGraphBuilt = 1;
        nStartPreviewRetryCount = 3;
        return graph;
    }
};

TEST_F(PreviewWaitTest, AGraphOnItsWayToRunningIsWaitedForByATimer) {
    StoppingGraph* graph = StartingGraph();
    EXPECT_EQ(StartPreview(), FALSE);
    EXPECT_EQ(graph->longestWait, 0) << "the window's thread was made to wait for the graph";
    EXPECT_EQ(gcap.fPreviewing, 0);
    EXPECT_EQ(StateMachineHeld(), 1);
    EXPECT_EQ(StartPreview(), FALSE);  // no second Run while the first is on its way
    EXPECT_EQ(graph->runs, 1);

    OnRunStateTimer();  // not there yet
    EXPECT_EQ(StateMachineHeld(), 1);
    graph->SetState(S_OK, State_Running);
    OnRunStateTimer();
    EXPECT_EQ(gcap.fPreviewing, 1);
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_PREVIEWING);
    EXPECT_EQ(nStartPreviewRetryCount, 0);
    EXPECT_EQ(StateMachineHeld(), 0);
    EXPECT_EQ(graph->longestWait, 0);
}

TEST_F(PreviewWaitTest, AGraphThatNeverRunsIsGivenUpAfterTheWaitAndRetried) {
    StoppingGraph* graph = StartingGraph();
    EXPECT_EQ(StartPreview(), FALSE);
    const DWORD start = GetTickCount();
    while (StateMachineHeld() && GetTickCount() - start < 10000) {
        Sleep(50);
        OnRunStateTimer();
    }
    EXPECT_EQ(StateMachineHeld(), 0);
    EXPECT_GE(GetTickCount() - start, 2900u) << "given up before the graph had its time";
    EXPECT_EQ(graph->longestWait, 0);
    EXPECT_EQ(gcap.fPreviewing, 0);
    EXPECT_GE(graph->stops, 1);
    EXPECT_EQ(nStartPreviewRetryCount, 2);
    EXPECT_EQ(Queued(), std::vector<int>{SM_EVENT_STREAM_RESTART});
}

TEST_F(PreviewWaitTest, AStopWhileTheGraphStartsEndsTheWait) {
    StoppingGraph* graph = StartingGraph();
    EXPECT_EQ(StartPreview(), FALSE);
    ASSERT_EQ(StateMachineHeld(), 1);
    StopPreview();
    EXPECT_EQ(StateMachineHeld(), 0);
    EXPECT_EQ(graph->stops, 1);
    graph->SetState(S_OK, State_Running);
    OnRunStateTimer();  // a tick already on its way changes nothing
    EXPECT_EQ(gcap.fPreviewing, 0);
}

// A build that fails with attempts left queues its restart at once and
// holds the queue for the pause; the timer's expiry lets it go on.
TEST_F(PreviewWaitTest, BuildRetryPauseHoldsTheQueueNotTheWindow) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void**>(&gcap.pFilterGraph)));
    gcap.pBuilder = new ISampleCaptureGraphBuilder();
    ASSERT_TRUE(gcap.pBuilder->HasInnerBuilder());
    ASSERT_EQ(S_OK, gcap.pBuilder->SetFiltergraph(gcap.pFilterGraph));
    // A "device" with no output pin: nothing can be rendered from it.
    ASSERT_EQ(S_OK, AddFilterByCLSID(gcap.pFilterGraph, kNullRenderer, L"Device", &gcap.pVideoDeviceFilter));
    BuildPreviewGraphRetryCount = 3;

    const DWORD start = GetTickCount();
    EXPECT_EQ(BuildPreviewGraph(), FALSE);
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(BuildPreviewGraphRetryCount, 2);
    EXPECT_EQ(Queued(), std::vector<int>{SM_EVENT_STREAM_RESTART});
    EXPECT_EQ(StateMachineHeld(), 1) << "the pause was slept through (" << took << " ms)";
    EXPECT_EQ(StateMachineControl(), 0);
    EXPECT_EQ(Queued(), std::vector<int>{SM_EVENT_STREAM_RESTART});  // waits in its place

    OnPreviewRetryTimer();
    EXPECT_EQ(StateMachineHeld(), 0);
    EXPECT_EQ(StateMachineControl(), 1);
    EXPECT_TRUE(Queued().empty());

    delete gcap.pBuilder;
    gcap.pBuilder = nullptr;
    SafeRelease(&gcap.pVideoDeviceFilter);
    SafeRelease(&gcap.pFilterGraph);
    CoUninitialize();
}

}  // namespace
