/*
 * Carries out what a filter does whatever its media: COM identity, the changes between stopped,
 * paused and running, the clock, pin lookup and the link to the graph. Pause and Run first ask the
 * derived class's hook, then start or tell the pins, and write state_ last, so a refusal by the
 * hook leaves the state as it was. Run from stopped goes through Pause, so StartPins has one
 * caller, and StopPins undoes it both for Stop and for a start that failed halfway.
 */
#include "rig/filterkit/filterkit.h"

#include <cstdio>
#include <cwchar>

namespace fkit {

HRESULT NotAvailable(const char* what) {
    char line[256];
    std::snprintf(line, sizeof line, "%s: not available yet\n", what);
    OutputDebugStringA(line);
    return E_NOTIMPL;
}

// The callbacks get this back as void*, so they must cast to BaseFilter, the type it had when it
// went in; the virtual destructor then makes the delete reach the derived class.
BaseFilter::BaseFilter(REFCLSID clsid)
    : unknown_(
          this,
          [](void* self, REFIID riid, void** ppv) { return static_cast<BaseFilter*>(self)->OwnInterface(riid, ppv); },
          [](void* self) { delete static_cast<BaseFilter*>(self); }),
      clsid_(clsid) {
    InitializeCriticalSection(&lock_);
    ++g_objectCount;
}

BaseFilter::~BaseFilter() {
    if (clock_) clock_->Release();
    DeleteCriticalSection(&lock_);
    --g_objectCount;
}

STDMETHODIMP BaseFilter::QueryInterface(REFIID riid, void** ppv) { return unknown_.QueryInterface(riid, ppv); }

HRESULT BaseFilter::OwnInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // One pointer serves all four, since each of these interfaces derives from the one before it.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IMediaFilter) ||
        IsEqualIID(riid, IID_IBaseFilter)) {
        *ppv = static_cast<IBaseFilter*>(this);
        AddRef();
        return S_OK;
    }
    return QueryExtra(riid, ppv);
}

HRESULT BaseFilter::QueryExtra(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) BaseFilter::AddRef() { return unknown_.AddRef(); }

STDMETHODIMP_(ULONG) BaseFilter::Release() { return unknown_.Release(); }

STDMETHODIMP BaseFilter::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
}

// Inputs first, so no sample reaches an output that is not ready; on a
// failure every pin is stopped again.
HRESULT BaseFilter::StartPins() {
    // The first failure ends both loops, and StopPins then goes over all pins, so Inactive must
    // also cope with a pin that never became active.
    HRESULT hr = S_OK;
    for (int i = 0; i < InputCount() && SUCCEEDED(hr); ++i) hr = InputAt(i)->Active();
    for (int i = 0; i < OutputCount() && SUCCEEDED(hr); ++i) hr = OutputAt(i)->Active();
    if (FAILED(hr)) StopPins();
    return hr;
}

void BaseFilter::StopPins() {
    // Inputs refuse new calls and decommit what upstream waits on; outputs
    // decommit what a call in flight waits on and join their threads; only
    // then are the calls in flight waited out, so the wait always ends.
    for (int i = 0; i < InputCount(); ++i) InputAt(i)->Inactive();
    for (int i = 0; i < OutputCount(); ++i) OutputAt(i)->Inactive();
    for (int i = 0; i < InputCount(); ++i) InputAt(i)->WaitIdle();
}

STDMETHODIMP BaseFilter::Stop() {
    Lock lock(lock_);
    if (state_ == State_Stopped) return S_OK;
    StopPins();
    OnStop();
    state_ = State_Stopped;
    return S_OK;
}

// A live source pauses at once but has nothing to cue: Pause says S_OK and
// GetState says VFW_S_CANT_CUE while it stays paused, as a capture driver's
// filter does, so a graph tells a live graph from a stuck one by its state.
HRESULT BaseFilter::PausedResult(bool forGetState) const {
    if (IsLiveSource()) return forGetState ? VFW_S_CANT_CUE : S_OK;
    if (!PauseComplete()) return forGetState ? VFW_S_STATE_INTERMEDIATE : S_FALSE;
    return S_OK;
}

STDMETHODIMP BaseFilter::Pause() {
    Lock lock(lock_);
    // Also called when already paused, with State_Paused as the argument; then no pin is touched.
    HRESULT hr = OnPause(state_);
    if (FAILED(hr)) return hr;
    if (state_ == State_Stopped) {
        hr = StartPins();
        if (FAILED(hr)) {
            // StartPins has already stopped the pins, but state_ is still State_Stopped, so a
            // later Stop would return early and never call OnStop.
            OnStop();
            return hr;
        }
    } else if (state_ == State_Running) {
        for (int i = 0; i < OutputCount(); ++i) OutputAt(i)->OnPausedFromRunning();
    }
    state_ = State_Paused;
    return PausedResult(false);
}

STDMETHODIMP BaseFilter::Run(REFERENCE_TIME tStart) {
    Lock lock(lock_);
    if (state_ == State_Running) return S_OK;
    HRESULT hr = OnRun(tStart);
    if (FAILED(hr)) return hr;
    if (state_ == State_Stopped) {
        // Takes the lock again, which a critical section allows its owner. S_FALSE from a filter
        // still waiting for data is no failure here, so Run goes on.
        hr = Pause();
        if (FAILED(hr)) return hr;
    }
    start_ = tStart;
    for (int i = 0; i < OutputCount(); ++i) OutputAt(i)->OnRunning(tStart);
    state_ = State_Running;
    return S_OK;
}

// The time-out is not used: a filter still waiting for data is reported at once as
// VFW_S_STATE_INTERMEDIATE.
STDMETHODIMP BaseFilter::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    Lock lock(lock_);
    *state = state_;
    return state_ == State_Paused ? PausedResult(true) : S_OK;
}

STDMETHODIMP BaseFilter::SetSyncSource(IReferenceClock* clock) {
    Lock lock(lock_);
    // AddRef before Release, in case the new clock is the old one and this is its last reference.
    if (clock) clock->AddRef();
    if (clock_) clock_->Release();
    clock_ = clock;
    return S_OK;
}

STDMETHODIMP BaseFilter::GetSyncSource(IReferenceClock** clock) {
    if (!clock) return E_POINTER;
    Lock lock(lock_);
    *clock = clock_;
    if (clock_) clock_->AddRef();
    return S_OK;
}

ComPtr<IReferenceClock> BaseFilter::Clock() {
    Lock lock(lock_);
    return ComPtr<IReferenceClock>(clock_);
}

STDMETHODIMP BaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (!ppEnum) return E_POINTER;
    return CreatePinEnumerator(this, ppEnum);
}

STDMETHODIMP BaseFilter::FindPin(LPCWSTR id, IPin** ppPin) {
    if (!id || !ppPin) return E_POINTER;
    *ppPin = nullptr;
    Lock lock(lock_);
    for (int i = 0; i < InputCount() + OutputCount(); ++i) {
        // Inputs take the low numbers: with two inputs and one output, i = 2 is OutputAt(0).
        Pin* pin = i < InputCount() ? static_cast<Pin*>(InputAt(i)) : OutputAt(i - InputCount());
        if (pin->Name() == id) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP BaseFilter::QueryFilterInfo(FILTER_INFO* info) {
    if (!info) return E_POINTER;
    Lock lock(lock_);
    lstrcpynW(info->achName, name_.c_str(), MAX_FILTER_NAME);
    info->pGraph = graph_;
    if (info->pGraph) info->pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP BaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    Lock lock(lock_);
    // A null graph means leaving, which no hook can refuse.
    if (graph) {
        HRESULT hr = OnJoin(graph);
        if (FAILED(hr)) return hr;
    }
    graph_ = graph;
    name_ = name ? name : L"";
    return S_OK;
}

STDMETHODIMP BaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

void BaseFilter::NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2) {
    // graph_ is atomic and read once, so the test and the call see the same pointer; without an
    // event sink in the graph the event is dropped.
    IFilterGraph* graph = graph_;
    ComPtr<IMediaEventSink> sink;
    if (graph && SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, sink.OutVoid())))
        sink->Notify(code, param1, param2);
}

}  // namespace fkit
