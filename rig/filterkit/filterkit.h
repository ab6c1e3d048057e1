// The rig's own small DirectShow filter kit: a base filter that owns input
// and output pins, output pins that negotiate an allocator through
// IMemInputPin, input pins that hand samples and stream events to their
// owner, and the pin and media-type enumerators. A source filter derives
// from BaseFilter and OutputPin and supplies the device side (formats,
// streaming thread); a transform, renderer or multiplexer adds InputPins.
//
// Locking: the filter lock guards state changes, connections and formats.
// Each input pin has a stream lock, held while a sample or a stream event
// is handled; code under it never takes the filter lock. Stop holds the
// filter lock and, in this order: makes the input pins refuse new calls and
// decommits the allocators they were given (an upstream thread waiting for
// a buffer wakes up), decommits the output pins' allocators (a call in
// flight waiting for an output buffer wakes up) and joins their threads,
// then waits for the calls still in flight to finish. A streaming thread of
// an output pin never takes the filter lock either.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "rig/filterkit/mediatype.h"
#include "rig/filterkit/unknown.h"

namespace fkit {

using ::ComPtr;

// The pin category property (AMPROPSETID_Pin) as a pin's IKsPropertySet
// answers it: Get gives category, QuerySupported says get-only.
HRESULT GetPinCategory(REFGUID set, DWORD id, LPVOID data, DWORD dataLen, DWORD* returned, REFGUID category);
HRESULT PinCategorySupport(REFGUID set, DWORD id, DWORD* support);

class InputPin;
class OutputPin;

// What a method that the rig does not carry out answers: E_NOTIMPL, with the
// line "<what>: not available yet" on the debugger output, so nothing
// pretends to work.
HRESULT NotAvailable(const char* what);

class Lock {
public:
    explicit Lock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~Lock() { LeaveCriticalSection(&cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION& cs_;
};

class BaseFilter : public IBaseFilter {
public:
    BaseFilter(REFCLSID clsid);
    virtual ~BaseFilter();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IPersist
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD msTimeout, FILTER_STATE* state) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** clock) override;
    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* info) override;

    // The pins, which the kit drives through state changes; inputs are
    // listed before outputs. Read under the filter lock.
    virtual int InputCount() const { return 0; }
    virtual InputPin* InputAt(int i) const {
        (void)i;
        return nullptr;
    }
    virtual int OutputCount() const { return 0; }
    virtual OutputPin* OutputAt(int i) const {
        (void)i;
        return nullptr;
    }
    // EnumPins lists the inputs first unless this says otherwise (a
    // multiplexer lists its output first).
    virtual bool ListsOutputsFirst() const { return false; }
    // Changes whenever the set of pins does, so open pin enumerators know
    // they are out of date.
    long PinVersion() const { return pinVersion_; }

    FILTER_STATE State() const { return state_; }
    CRITICAL_SECTION& FilterLock() { return lock_; }
    IFilterGraph* Graph() const { return graph_; }  // not owned (the graph owns us)
    // The reference clock, with a reference the caller owns, or null.
    ComPtr<IReferenceClock> Clock();
    REFERENCE_TIME StreamStart() const { return start_; }
    // Passes an event to the graph; takes no lock, so a stream event may
    // send it.
    void NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2);

protected:
    // Extra interfaces of a derived filter; E_NOINTERFACE when none.
    virtual HRESULT QueryExtra(REFIID riid, void** ppv);
    // Called (under the filter lock) by a filter whose pins come and go.
    void PinsChanged() { ++pinVersion_; }
    // Hooks around state changes, called under the filter lock. OnJoin,
    // OnRun and OnPause come first: their failure leaves the state unchanged
    // and is returned. OnStop comes when no stream call is in flight any
    // more, and also undoes an OnPause whose pins then failed to start.
    virtual HRESULT OnJoin(IFilterGraph* graph) {
        (void)graph;
        return S_OK;
    }
    virtual HRESULT OnRun(REFERENCE_TIME tStart) {
        (void)tStart;
        return S_OK;
    }
    virtual HRESULT OnPause(FILTER_STATE from) {
        (void)from;
        return S_OK;
    }
    virtual void OnStop() {}
    // Live sources cannot cue data while paused: Pause answers S_OK, GetState
    // VFW_S_CANT_CUE while paused.
    virtual bool IsLiveSource() const { return true; }
    // A filter that is paused but still waits for data (a renderer before
    // its first frame) answers false: Pause then says S_FALSE and GetState
    // VFW_S_STATE_INTERMEDIATE.
    virtual bool PauseComplete() const { return true; }

private:
    HRESULT PausedResult(bool forGetState) const;
    HRESULT StartPins();
    void StopPins();
    // The filter's own interfaces (what QueryInterface answers when the
    // filter is not inside an outer object).
    HRESULT OwnInterface(REFIID riid, void** ppv);

    Aggregation unknown_;
    CLSID clsid_;
    CRITICAL_SECTION lock_;
    FILTER_STATE state_ = State_Stopped;
    REFERENCE_TIME start_ = 0;
    IReferenceClock* clock_ = nullptr;
    std::atomic<IFilterGraph*> graph_{nullptr};
    std::wstring name_;
    std::atomic<long> pinVersion_{0};
};

// What input and output pins share: the name, the direction, the peer and
// media type of the connection and the queries about them. A pin lives as
// long as its filter and shares its reference count. Connections change
// only under the filter lock; they are also guarded by a pin lock of their
// own, so queries and stream events can read them while Stop holds the
// filter lock.
class Pin : public IPin {
public:
    Pin(BaseFilter* filter, const wchar_t* name, PIN_DIRECTION dir);
    virtual ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    // IUnknown: IPin here, the rest through QueryExtra.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return filter_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return filter_->Release(); }
    // IPin
    STDMETHODIMP ConnectedTo(IPin** pin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override;
    STDMETHODIMP QueryId(LPWSTR* id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }

    // The types this pin proposes, best first; S_FALSE past the end. Called
    // under the filter lock. None by default.
    virtual HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) {
        (void)index;
        (void)mt;
        return S_FALSE;
    }
    // S_OK when the pin takes mt. Must not depend on state that changes
    // while streaming: QueryAccept calls it without the filter lock (a peer
    // may ask from its streaming thread while Stop waits for that thread).
    virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) = 0;

    // Read under the filter lock, or from a stream call or thread (the
    // connection cannot change until the filter has stopped).
    bool IsConnected() const { return peer_.Get() != nullptr; }
    const std::wstring& Name() const { return name_; }
    BaseFilter* Filter() const { return filter_; }

protected:
    // Further interfaces: each class answers its own and passes the rest to
    // its base class's QueryExtra; E_NOINTERFACE at the end.
    virtual HRESULT QueryExtra(REFIID riid, void** ppv);
    // The type being connected or connected with (empty when none); same
    // rules as IsConnected.
    const AM_MEDIA_TYPE* ConnectedType() const { return mt_.Get(); }
    // The peer, from any thread.
    ComPtr<IPin> Peer();
    // Under the filter lock: the type is set first (allocator negotiation
    // reads it), the peer once the connection is complete.
    HRESULT SetConnectionType(const AM_MEDIA_TYPE* mt);
    void SetPeer(IPin* peer);
    void ClearConnection();

private:
    BaseFilter* filter_;
    std::wstring name_;
    PIN_DIRECTION dir_;
    CRITICAL_SECTION peerLock_;
    ComPtr<IPin> peer_;
    MediaType mt_;
};

class OutputPin : public Pin, public IKsPropertySet {
public:
    OutputPin(BaseFilter* filter, const wchar_t* name, REFGUID category);
    ~OutputPin() override;

    // IUnknown (IKsPropertySet has its own slots)
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Pin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return Pin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Pin::Release(); }
    // IPin
    STDMETHODIMP Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
    // IKsPropertySet: the pin category (AMPROPSETID_Pin)
    STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID data, DWORD dataLen) override;
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID data, DWORD dataLen,
                     DWORD* returned) override;
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

    // Sets the allocator's properties for the connected type.
    virtual HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) = 0;

    // Called under the filter lock when the filter leaves Stopped (commits
    // the allocator) and when it returns to Stopped (decommits, then the
    // derived class joins its thread).
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    // Running state changes, under the filter lock.
    virtual void OnRunning(REFERENCE_TIME tStart) { (void)tStart; }
    virtual void OnPausedFromRunning() {}

    const GUID& Category() const { return category_; }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;  // IKsPropertySet
    // Gets an empty sample from the allocator; fails once it is decommitted.
    HRESULT GetDeliveryBuffer(IMediaSample** sample);
    HRESULT Deliver(IMediaSample* sample);
    // Stream events passed on to the peer (S_OK when there is none); they
    // take no filter lock, so an input pin's stream call can send them.
    HRESULT DeliverEndOfStream();
    HRESULT DeliverBeginFlush();
    HRESULT DeliverEndFlush();
    HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
    // Reconnects with a new type (after a format change); filter stopped.
    HRESULT Reconnect(const AM_MEDIA_TYPE* mt);

private:
    HRESULT TryConnect(IPin* receivePin, const AM_MEDIA_TYPE* mt);
    HRESULT DecideAllocator(IMemInputPin* input);

    GUID category_;
    ComPtr<IMemInputPin> input_;
    ComPtr<IMemAllocator> allocator_;
};

// An input pin: takes a connection whose type CheckMediaType accepts, keeps
// the allocator the upstream pin chose (it offers none of its own, so the
// upstream pin brings one; the kit's output pins fall back to the
// platform's), and hands samples and stream events to the owner's hooks
// under the pin's stream lock. A filter may have several input pins, each
// with its own stream lock, so their streams never wait for each other.
class InputPin : public Pin, public IMemInputPin {
public:
    InputPin(BaseFilter* filter, const wchar_t* name);
    ~InputPin() override;

    // IUnknown (IMemInputPin has its own slots)
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Pin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return Pin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Pin::Release(); }
    // IPin
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** alloc) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* alloc, BOOL readOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** samples, long count, long* done) override;
    STDMETHODIMP ReceiveCanBlock() override { return CanBlock() ? S_OK : S_FALSE; }

    // Called by the filter under its lock: Active when it leaves Stopped,
    // Inactive when it returns (new stream calls are refused from then on
    // and the upstream's allocator is decommitted), WaitIdle once every pin
    // is inactive (returns when no stream call is in flight).
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    void WaitIdle();

    bool IsFlushing() const { return flushing_; }
    // The allocator the upstream pin chose, or null.
    IMemAllocator* Allocator() const { return allocator_.Get(); }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;  // IMemInputPin
    // Under the filter lock, with the filter stopped: OnConnect once
    // CheckMediaType took the type (a failure refuses the connection),
    // OnDisconnect when the connection ends.
    virtual HRESULT OnConnect(const AM_MEDIA_TYPE* mt) {
        (void)mt;
        return S_OK;
    }
    virtual void OnDisconnect() {}
    // Under the stream lock, never with the filter lock: a sample (only while
    // the filter is paused or running and the pin is not flushing), the end
    // of the stream (same), a new segment, and the end of a flush (before
    // samples are taken again). OnBeginFlush runs without either lock, after
    // new samples started being refused, so it can release a call in flight
    // (a transform passes the flush on).
    virtual HRESULT OnReceive(IMediaSample* sample) = 0;
    virtual HRESULT OnEndOfStream() { return S_OK; }
    virtual HRESULT OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
        (void)start;
        (void)stop;
        (void)rate;
        return S_OK;
    }
    virtual HRESULT OnBeginFlush() { return S_OK; }
    virtual HRESULT OnEndFlush() { return S_OK; }
    // Whether OnReceive may wait (ReceiveCanBlock).
    virtual bool CanBlock() const { return true; }

private:
    // Why a stream call is refused now: not connected, stopped, flushing.
    HRESULT CheckStreaming() const;

    CRITICAL_SECTION streamLock_;
    std::atomic<bool> active_{false};
    std::atomic<bool> flushing_{false};
    ComPtr<IMemAllocator> allocator_;
};

HRESULT CreatePinEnumerator(BaseFilter* filter, IEnumPins** out);
HRESULT CreateMediaTypeEnumerator(Pin* pin, IEnumMediaTypes** out);

}  // namespace fkit
