/*
 * Holds what both pin directions share: the peer, the agreed media type and the pin's identity.
 * peerLock_ guards peer_ and mt_ and is held only for the short accesses here, so reading them
 * does not need the filter lock. Derived pins store the type first with SetConnectionType, then
 * the peer with SetPeer, and drop both through ClearConnection.
 */
#include "rig/filterkit/filterkit.h"

namespace fkit {

Pin::Pin(BaseFilter* filter, const wchar_t* name, PIN_DIRECTION dir) : filter_(filter), name_(name), dir_(dir) {
    InitializeCriticalSection(&peerLock_);
}

Pin::~Pin() { DeleteCriticalSection(&peerLock_); }

STDMETHODIMP Pin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPin)) return QueryExtra(riid, ppv);
    *ppv = static_cast<IPin*>(this);
    AddRef();
    return S_OK;
}

HRESULT Pin::QueryExtra(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Returns a counted reference, so the caller can use the peer after the lock is released, even if
// the pin is disconnected meanwhile.
ComPtr<IPin> Pin::Peer() {
    Lock lock(peerLock_);
    return peer_;
}

HRESULT Pin::SetConnectionType(const AM_MEDIA_TYPE* mt) {
    Lock lock(peerLock_);
    return mt_.Set(mt);
}

void Pin::SetPeer(IPin* peer) {
    Lock lock(peerLock_);
    peer_ = ComPtr<IPin>(peer);
}

void Pin::ClearConnection() {
    Lock lock(peerLock_);
    peer_.Reset();
    mt_.Clear();
}

STDMETHODIMP Pin::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    // Held until AddRef is done; otherwise ClearConnection on another thread could release the
    // peer in between.
    Lock lock(peerLock_);
    *pin = peer_.Get();
    if (!*pin) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
}

STDMETHODIMP Pin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    Lock lock(peerLock_);
    // While a connection is being made the type may already be stored, but it is not reported
    // until the peer is set.
    if (!peer_) {
        ZeroMemory(pmt, sizeof *pmt);
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, mt_.Get());
}

STDMETHODIMP Pin::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = filter_;
    // This reference goes to the caller, who must release pFilter.
    filter_->AddRef();
    info->dir = dir_;
    lstrcpynW(info->achName, name_.c_str(), MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP Pin::QueryDirection(PIN_DIRECTION* dir) {
    if (!dir) return E_POINTER;
    *dir = dir_;
    return S_OK;
}

STDMETHODIMP Pin::QueryId(LPWSTR* id) {
    if (!id) return E_POINTER;
    return CopyToTaskMemory(name_, id);
}

// Takes no lock: a peer may ask from inside a stream call, on a thread that
// a Stop holding the filter lock is waiting for.
STDMETHODIMP Pin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    return CheckMediaType(pmt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP Pin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (!ppEnum) return E_POINTER;
    return CreateMediaTypeEnumerator(this, ppEnum);
}

}  // namespace fkit
