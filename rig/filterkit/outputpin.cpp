#include "rig/filterkit/filterkit.h"

namespace fkit {

OutputPin::OutputPin(BaseFilter* filter, const wchar_t* name, REFGUID category)
    : filter_(filter), name_(name), category_(category) {}

OutputPin::~OutputPin() = default;

STDMETHODIMP OutputPin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
        *ppv = static_cast<IPin*>(this);
    } else if (IsEqualIID(riid, IID_IKsPropertySet)) {
        *ppv = static_cast<IKsPropertySet*>(this);
    } else {
        return QueryExtra(riid, ppv);
    }
    AddRef();
    return S_OK;
}

HRESULT OutputPin::QueryExtra(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP OutputPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) {
    if (!receivePin) return E_POINTER;
    Lock lock(filter_->FilterLock());
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    if (filter_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (IsFullySpecified(pmt)) return TryConnect(receivePin, pmt);
    // Offer our own types that fit the partial type, best first.
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0;; ++i) {
        MediaType mt;
        if (GetMediaType(i, &mt) != S_OK) break;
        if (!MatchesPartial(mt.Get(), pmt)) continue;
        HRESULT hr = TryConnect(receivePin, mt.Get());
        if (SUCCEEDED(hr)) return hr;
        last = hr;
    }
    return last;
}

HRESULT OutputPin::TryConnect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
    if (CheckMediaType(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    ComPtr<IMemInputPin> input;
    if (FAILED(receivePin->QueryInterface(IID_IMemInputPin, input.OutVoid()))) return VFW_E_NO_TRANSPORT;
    HRESULT hr = receivePin->ReceiveConnection(this, mt);
    if (FAILED(hr)) return hr;
    hr = mt_.Set(mt);
    if (SUCCEEDED(hr)) hr = DecideAllocator(input.Get());
    if (FAILED(hr)) {
        receivePin->Disconnect();
        mt_.Clear();
        allocator_.Reset();
        return hr;
    }
    connected_ = ComPtr<IPin>(receivePin);
    input_ = input;
    return S_OK;
}

HRESULT OutputPin::DecideAllocator(IMemInputPin* input) {
    ALLOCATOR_PROPERTIES req{};
    input->GetAllocatorRequirements(&req);  // optional for the peer
    ComPtr<IMemAllocator> alloc;
    if (SUCCEEDED(input->GetAllocator(alloc.Out()))) {
        if (SUCCEEDED(DecideBufferSize(alloc.Get(), req)) && SUCCEEDED(input->NotifyAllocator(alloc.Get(), FALSE))) {
            allocator_ = alloc;
            return S_OK;
        }
    }
    // The peer has none to offer (or refused its own): bring the platform's.
    HRESULT hr =
        CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator, alloc.OutVoid());
    if (FAILED(hr)) return hr;
    hr = DecideBufferSize(alloc.Get(), req);
    if (FAILED(hr)) return hr;
    hr = input->NotifyAllocator(alloc.Get(), FALSE);
    if (FAILED(hr)) return hr;
    allocator_ = alloc;
    return S_OK;
}

STDMETHODIMP OutputPin::Disconnect() {
    Lock lock(filter_->FilterLock());
    if (filter_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!connected_) return S_FALSE;
    if (allocator_) allocator_->Decommit();
    allocator_.Reset();
    input_.Reset();
    connected_.Reset();
    mt_.Clear();
    return S_OK;
}

HRESULT OutputPin::Reconnect(const AM_MEDIA_TYPE* mt) {
    ComPtr<IPin> peer = connected_;
    if (!peer) return S_OK;
    if (peer->QueryAccept(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    peer->Disconnect();
    Disconnect();
    HRESULT hr = TryConnect(peer.Get(), mt);
    if (FAILED(hr)) {
        // Leave the pins connected with what the peer takes, if anything.
        Connect(peer.Get(), nullptr);
    }
    return hr;
}

STDMETHODIMP OutputPin::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    Lock lock(filter_->FilterLock());
    *pin = connected_.Get();
    if (!*pin) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
}

STDMETHODIMP OutputPin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    Lock lock(filter_->FilterLock());
    if (!connected_) {
        ZeroMemory(pmt, sizeof *pmt);
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, mt_.Get());
}

STDMETHODIMP OutputPin::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = filter_;
    filter_->AddRef();
    info->dir = PINDIR_OUTPUT;
    lstrcpynW(info->achName, name_.c_str(), MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP OutputPin::QueryDirection(PIN_DIRECTION* dir) {
    if (!dir) return E_POINTER;
    *dir = PINDIR_OUTPUT;
    return S_OK;
}

STDMETHODIMP OutputPin::QueryId(LPWSTR* id) {
    if (!id) return E_POINTER;
    size_t bytes = (name_.size() + 1) * sizeof(wchar_t);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*id) return E_OUTOFMEMORY;
    CopyMemory(*id, name_.c_str(), bytes);
    return S_OK;
}

// Takes no lock: a downstream filter may ask from inside Receive, on the
// streaming thread that a Stop holding the filter lock is waiting for.
STDMETHODIMP OutputPin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    return CheckMediaType(pmt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP OutputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (!ppEnum) return E_POINTER;
    return CreateMediaTypeEnumerator(this, ppEnum);
}

STDMETHODIMP OutputPin::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) { return E_PROP_ID_UNSUPPORTED; }

STDMETHODIMP OutputPin::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD dataLen, DWORD* returned) {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (!data) return E_POINTER;
    if (dataLen < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = category_;
    if (returned) *returned = sizeof(GUID);
    return S_OK;
}

STDMETHODIMP OutputPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

HRESULT OutputPin::Active() {
    if (!allocator_) return S_OK;  // unconnected pins stay idle
    return allocator_->Commit();
}

HRESULT OutputPin::Inactive() {
    if (allocator_) allocator_->Decommit();
    return S_OK;
}

HRESULT OutputPin::GetDeliveryBuffer(IMediaSample** sample) {
    if (!allocator_) return VFW_E_NOT_CONNECTED;
    return allocator_->GetBuffer(sample, nullptr, nullptr, 0);
}

HRESULT OutputPin::Deliver(IMediaSample* sample) {
    if (!input_) return VFW_E_NOT_CONNECTED;
    return input_->Receive(sample);
}

}  // namespace fkit
