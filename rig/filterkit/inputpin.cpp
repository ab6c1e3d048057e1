/*
 * Receiving end of a connection: it takes or refuses a peer's proposed type, keeps the allocator
 * the peer announces, and passes stream calls to the On... hooks. Connecting and disconnecting run
 * under the filter lock with the filter stopped; samples, end of stream and segments run under
 * streamLock_. CheckStreaming gates samples by active_ and flushing_, which Inactive and
 * BeginFlush change without streamLock_, so the change is seen while a call is still in flight.
 */
#include "rig/filterkit/filterkit.h"

namespace fkit {

InputPin::InputPin(BaseFilter* filter, const wchar_t* name) : Pin(filter, name, PINDIR_INPUT) {
    InitializeCriticalSection(&streamLock_);
}

InputPin::~InputPin() { DeleteCriticalSection(&streamLock_); }

HRESULT InputPin::QueryExtra(REFIID riid, void** ppv) {
    if (!IsEqualIID(riid, IID_IMemInputPin)) return Pin::QueryExtra(riid, ppv);
    *ppv = static_cast<IMemInputPin*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP InputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) {
    if (!connector || !pmt) return E_POINTER;
    Lock lock(Filter()->FilterLock());
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    if (Filter()->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    PIN_DIRECTION dir;
    if (FAILED(connector->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    if (CheckMediaType(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = SetConnectionType(pmt);
    if (SUCCEEDED(hr)) hr = OnConnect(pmt);
    // If OnConnect fails, the type is already stored and has to be cleared; the peer is set only
    // after both steps succeed.
    if (FAILED(hr)) {
        ClearConnection();
        return hr;
    }
    SetPeer(connector);
    return S_OK;
}

STDMETHODIMP InputPin::Disconnect() {
    Lock lock(Filter()->FilterLock());
    if (Filter()->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!IsConnected()) return S_FALSE;
    allocator_.Reset();
    ClearConnection();
    OnDisconnect();
    return S_OK;
}

// The upstream pin brings its own allocator.
STDMETHODIMP InputPin::GetAllocator(IMemAllocator** alloc) {
    if (!alloc) return E_POINTER;
    *alloc = nullptr;
    return VFW_E_NO_ALLOCATOR;
}

STDMETHODIMP InputPin::NotifyAllocator(IMemAllocator* alloc, BOOL) {
    if (!alloc) return E_POINTER;
    Lock lock(Filter()->FilterLock());
    allocator_ = ComPtr<IMemAllocator>(alloc);
    return S_OK;
}

STDMETHODIMP InputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    return E_NOTIMPL;
}

HRESULT InputPin::Active() {
    // A flush left open at the last stop would otherwise keep samples refused in the new run.
    flushing_ = false;
    active_ = true;
    return S_OK;
}

HRESULT InputPin::Inactive() {
    active_ = false;
    // The upstream's thread may wait for one of these buffers; it wakes up
    // now rather than when the upstream filter stops.
    if (allocator_) allocator_->Decommit();
    return S_OK;
}

// Taking the lock and dropping it at once waits out a stream call on another thread. Call it after
// Inactive, or a new call may enter as soon as this returns.
void InputPin::WaitIdle() { Lock stream(streamLock_); }

HRESULT InputPin::CheckStreaming() const {
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    if (!active_) return VFW_E_WRONG_STATE;
    // S_FALSE is a success code, so callers compare with S_OK rather than use FAILED.
    if (flushing_) return S_FALSE;
    return S_OK;
}

STDMETHODIMP InputPin::Receive(IMediaSample* sample) {
    if (!sample) return E_POINTER;
    Lock stream(streamLock_);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return OnReceive(sample);
}

STDMETHODIMP InputPin::ReceiveMultiple(IMediaSample** samples, long count, long* done) {
    if (!samples || !done) return E_POINTER;
    *done = 0;
    // Held across the batch so that no end of stream or segment slips between two samples; Receive
    // enters the same critical section again, which the owning thread may do. If the second of
    // three samples is refused, done reads 1 and the third is not tried.
    Lock stream(streamLock_);
    for (long i = 0; i < count; ++i) {
        HRESULT hr = Receive(samples[i]);
        if (hr != S_OK) return hr;
        ++*done;
    }
    return S_OK;
}

STDMETHODIMP InputPin::EndOfStream() {
    Lock stream(streamLock_);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return OnEndOfStream();
}

STDMETHODIMP InputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    // There is no CheckStreaming here: a segment is passed on even while the pin is inactive or
    // flushing.
    Lock stream(streamLock_);
    return OnNewSegment(start, stop, rate);
}

// Neither lock here: a call in flight may be waiting downstream, and the
// flush passed on is what releases it.
STDMETHODIMP InputPin::BeginFlush() {
    if (!Peer()) return VFW_E_NOT_CONNECTED;
    flushing_ = true;
    return OnBeginFlush();
}

STDMETHODIMP InputPin::EndFlush() {
    if (!Peer()) return VFW_E_NOT_CONNECTED;
    // Once the call in flight has left, the flush ends downstream before
    // this pin takes samples again.
    Lock stream(streamLock_);
    HRESULT hr = OnEndFlush();
    // Cleared even if OnEndFlush failed, so that the pin does not go on refusing samples.
    flushing_ = false;
    return hr;
}

}  // namespace fkit
