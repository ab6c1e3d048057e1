#include "rig/filterkit/filterkit.h"

#include <cwchar>

namespace fkit {

std::atomic<long> g_objectCount{0};

BaseFilter::BaseFilter(REFCLSID clsid) : clsid_(clsid) {
    InitializeCriticalSection(&lock_);
    ++g_objectCount;
}

BaseFilter::~BaseFilter() {
    if (clock_) clock_->Release();
    DeleteCriticalSection(&lock_);
    --g_objectCount;
}

STDMETHODIMP BaseFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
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

STDMETHODIMP_(ULONG) BaseFilter::AddRef() { return static_cast<ULONG>(++refs_); }

STDMETHODIMP_(ULONG) BaseFilter::Release() {
    long n = --refs_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP BaseFilter::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
}

STDMETHODIMP BaseFilter::Stop() {
    Lock lock(lock_);
    if (state_ == State_Stopped) return S_OK;
    // Pins decommit their allocators before their threads are joined, so a
    // thread waiting for a buffer wakes up and leaves.
    HRESULT hr = S_OK;
    for (int i = 0; i < PinCount(); ++i) {
        HRESULT r = PinAt(i)->Inactive();
        if (FAILED(r) && SUCCEEDED(hr)) hr = r;
    }
    state_ = State_Stopped;
    return hr;
}

STDMETHODIMP BaseFilter::Pause() {
    Lock lock(lock_);
    if (state_ == State_Stopped) {
        for (int i = 0; i < PinCount(); ++i) {
            HRESULT hr = PinAt(i)->Active();
            if (FAILED(hr)) {
                for (int j = 0; j <= i; ++j) PinAt(j)->Inactive();
                return hr;
            }
        }
    } else if (state_ == State_Running) {
        for (int i = 0; i < PinCount(); ++i) PinAt(i)->OnPausedFromRunning();
    }
    state_ = State_Paused;
    return IsLiveSource() ? VFW_S_CANT_CUE : S_OK;
}

STDMETHODIMP BaseFilter::Run(REFERENCE_TIME tStart) {
    Lock lock(lock_);
    if (state_ == State_Running) return S_OK;
    HRESULT hr = OnRun(tStart);
    if (FAILED(hr)) return hr;
    if (state_ == State_Stopped) {
        hr = Pause();
        if (FAILED(hr)) return hr;
    }
    start_ = tStart;
    for (int i = 0; i < PinCount(); ++i) PinAt(i)->OnRunning(tStart);
    state_ = State_Running;
    return S_OK;
}

STDMETHODIMP BaseFilter::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    Lock lock(lock_);
    *state = state_;
    return (state_ == State_Paused && IsLiveSource()) ? VFW_S_CANT_CUE : S_OK;
}

STDMETHODIMP BaseFilter::SetSyncSource(IReferenceClock* clock) {
    Lock lock(lock_);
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
    if (InputPin() && wcscmp(InputPinName(), id) == 0) {
        *ppPin = InputPin();
        (*ppPin)->AddRef();
        return S_OK;
    }
    for (int i = 0; i < PinCount(); ++i) {
        if (PinAt(i)->Name() == id) {
            *ppPin = PinAt(i);
            (*ppPin)->AddRef();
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
    if (graph_) graph_->AddRef();
    return S_OK;
}

STDMETHODIMP BaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    Lock lock(lock_);
    if (graph) {
        HRESULT hr = OnJoin(graph);
        if (FAILED(hr)) return hr;
    }
    graph_ = graph;
    name_ = name ? name : L"";
    return S_OK;
}

STDMETHODIMP BaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

}  // namespace fkit
