/*
 * Sending end of a connection: it finds a type both pins take, settles on an allocator, then hands
 * out buffers and passes samples on. Connect works through TryConnect, which sets input_ and the
 * peer only once DecideAllocator has succeeded. Active commits the allocator and Inactive
 * decommits it. Samples go through input_, while end of stream, flushes and segments go through
 * the counted reference from Peer; without a peer those events answer S_OK, but Deliver answers
 * VFW_E_NOT_CONNECTED.
 */
#include "rig/filterkit/filterkit.h"

namespace fkit {

OutputPin::OutputPin(BaseFilter* filter, const wchar_t* name, REFGUID category)
    : Pin(filter, name, PINDIR_OUTPUT), category_(category) {}

OutputPin::~OutputPin() = default;

HRESULT OutputPin::QueryExtra(REFIID riid, void** ppv) {
    if (!IsEqualIID(riid, IID_IKsPropertySet)) return Pin::QueryExtra(riid, ppv);
    *ppv = static_cast<IKsPropertySet*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP OutputPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) {
    if (!receivePin) return E_POINTER;
    Lock lock(Filter()->FilterLock());
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    if (Filter()->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    // A null pmt is not fully specified, so it goes on to the loop below, where MatchesPartial
    // lets each type through.
    if (IsFullySpecified(pmt)) return TryConnect(receivePin, pmt);
    // Offer our own types that fit the partial type, best first.
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0;; ++i) {
        MediaType mt;
        if (GetMediaType(i, &mt) != S_OK) break;
        if (!MatchesPartial(mt.Get(), pmt)) continue;
        HRESULT hr = TryConnect(receivePin, mt.Get());
        if (SUCCEEDED(hr)) return hr;
        // Keeps the latest refusal: if types 0 and 1 both fit and both fail, the caller gets the
        // error of type 1. VFW_E_NO_ACCEPTABLE_TYPES remains only if no type fitted.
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
    hr = SetConnectionType(mt);
    if (SUCCEEDED(hr)) hr = DecideAllocator(input.Get());
    if (FAILED(hr)) {
        // The peer accepted in ReceiveConnection and may count itself connected, so it has to be
        // undone too; an InputPin would otherwise answer the next try with
        // VFW_E_ALREADY_CONNECTED.
        receivePin->Disconnect();
        ClearConnection();
        allocator_.Reset();
        return hr;
    }
    input_ = input;
    SetPeer(receivePin);
    return S_OK;
}

HRESULT OutputPin::DecideAllocator(IMemInputPin* input) {
    ALLOCATOR_PROPERTIES req{};
    // The result can be ignored because req starts zeroed: an InputPin answers E_NOTIMPL, and
    // DecideBufferSize then gets zeros as the requirements.
    input->GetAllocatorRequirements(&req);  // optional for the peer
    ComPtr<IMemAllocator> alloc;
    if (SUCCEEDED(input->GetAllocator(alloc.Out()))) {
        // FALSE tells the peer that the samples are not read-only.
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
    Lock lock(Filter()->FilterLock());
    if (Filter()->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!IsConnected()) return S_FALSE;
    if (allocator_) allocator_->Decommit();
    allocator_.Reset();
    input_.Reset();
    ClearConnection();
    return S_OK;
}

HRESULT OutputPin::Reconnect(const AM_MEDIA_TYPE* mt) {
    // A counted reference, since Disconnect drops the pin's own before TryConnect uses the peer.
    // For the same reason mt must not point at the pin's stored connection type, which Disconnect
    // clears.
    ComPtr<IPin> peer = Peer();
    if (!peer) return S_OK;
    if (peer->QueryAccept(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    peer->Disconnect();
    Disconnect();
    HRESULT hr = TryConnect(peer.Get(), mt);
    // The first failure is returned even if this fallback connects, so an error from here does not
    // mean that the pins are apart.
    if (FAILED(hr)) {
        // Leave the pins connected with what the peer takes, if anything.
        Connect(peer.Get(), nullptr);
    }
    return hr;
}

STDMETHODIMP OutputPin::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) { return E_PROP_ID_UNSUPPORTED; }

HRESULT GetPinCategory(REFGUID set, DWORD id, LPVOID data, DWORD dataLen, DWORD* returned, REFGUID category) {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (!data) return E_POINTER;
    // The buffer must hold a whole GUID, 16 bytes; with 15, nothing is written and returned stays
    // as it was.
    if (dataLen < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = category;
    if (returned) *returned = sizeof(GUID);
    return S_OK;
}

HRESULT PinCategorySupport(REFGUID set, DWORD id, DWORD* support) {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

STDMETHODIMP OutputPin::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD dataLen, DWORD* returned) {
    return GetPinCategory(set, id, data, dataLen, returned, category_);
}

STDMETHODIMP OutputPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    return PinCategorySupport(set, id, support);
}

HRESULT OutputPin::Active() {
    if (!allocator_) return S_OK;  // unconnected pins stay idle
    return allocator_->Commit();
}

HRESULT OutputPin::Inactive() {
    // Decommitting makes a thread blocked in GetDeliveryBuffer return with an error instead of
    // waiting on for a free sample.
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

HRESULT OutputPin::DeliverEndOfStream() {
    ComPtr<IPin> peer = Peer();
    return peer ? peer->EndOfStream() : S_OK;
}

HRESULT OutputPin::DeliverBeginFlush() {
    ComPtr<IPin> peer = Peer();
    return peer ? peer->BeginFlush() : S_OK;
}

HRESULT OutputPin::DeliverEndFlush() {
    ComPtr<IPin> peer = Peer();
    return peer ? peer->EndFlush() : S_OK;
}

HRESULT OutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    ComPtr<IPin> peer = Peer();
    return peer ? peer->NewSegment(start, stop, rate) : S_OK;
}

}  // namespace fkit
