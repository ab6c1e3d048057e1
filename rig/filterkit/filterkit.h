// The rig's own small DirectShow filter kit: a base filter that owns output
// pins, pins that negotiate an allocator through IMemInputPin, and the pin
// and media-type enumerators. A source filter derives from BaseFilter and
// OutputPin and supplies the device side (formats, streaming thread).
//
// Locking: the filter lock guards state changes, connections and formats.
// A streaming thread never takes it, so Stop can join the thread while
// holding it; Stop decommits the allocator first, which releases a thread
// waiting in GetBuffer.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "rig/filterkit/mediatype.h"

namespace fkit {

using ::ComPtr;

class OutputPin;

// Process-wide count of live objects, for DllCanUnloadNow.
extern std::atomic<long> g_objectCount;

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

    // Output pins (which the kit drives through state changes).
    virtual int PinCount() const = 0;
    virtual OutputPin* PinAt(int i) const = 0;
    // An input pin of a filter that has one (listed before the outputs);
    // its owner drives it.
    virtual IPin* InputPin() const { return nullptr; }
    virtual const wchar_t* InputPinName() const { return L""; }

    FILTER_STATE State() const { return state_; }
    CRITICAL_SECTION& FilterLock() { return lock_; }
    IFilterGraph* Graph() const { return graph_; }  // not owned (the graph owns us)
    // The reference clock, with a reference the caller owns, or null.
    ComPtr<IReferenceClock> Clock();
    REFERENCE_TIME StreamStart() const { return start_; }

protected:
    // Extra interfaces of a derived filter; E_NOINTERFACE when none.
    virtual HRESULT QueryExtra(REFIID riid, void** ppv);
    // Hooks around state changes, called under the filter lock. A failure of
    // OnRun or OnPause leaves the state unchanged and is returned.
    virtual HRESULT OnJoin(IFilterGraph* graph) {
        (void)graph;
        return S_OK;
    }
    virtual HRESULT OnRun(REFERENCE_TIME tStart) {
        (void)tStart;
        return S_OK;
    }
    // Live sources cannot cue data while paused.
    virtual bool IsLiveSource() const { return true; }

private:
    std::atomic<long> refs_{1};
    CLSID clsid_;
    CRITICAL_SECTION lock_;
    FILTER_STATE state_ = State_Stopped;
    REFERENCE_TIME start_ = 0;
    IReferenceClock* clock_ = nullptr;
    IFilterGraph* graph_ = nullptr;
    std::wstring name_;
};

class OutputPin : public IPin, public IKsPropertySet {
public:
    OutputPin(BaseFilter* filter, const wchar_t* name, REFGUID category);
    virtual ~OutputPin();

    // IUnknown: the pin lives as long as its filter and shares its count.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return filter_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return filter_->Release(); }
    // IPin
    STDMETHODIMP Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override;
    STDMETHODIMP QueryId(LPWSTR* id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
    // IKsPropertySet: the pin category (AMPROPSETID_Pin)
    STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID data, DWORD dataLen) override;
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID data, DWORD dataLen,
                     DWORD* returned) override;
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

    // The types this pin offers, best first; S_FALSE past the end.
    virtual HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) = 0;
    // Must not depend on state that changes while streaming (QueryAccept
    // calls it without the filter lock).
    virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) = 0;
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

    bool IsConnected() const { return connected_.Get() != nullptr; }
    const GUID& Category() const { return category_; }
    const std::wstring& Name() const { return name_; }
    BaseFilter* Filter() const { return filter_; }

protected:
    virtual HRESULT QueryExtra(REFIID riid, void** ppv);
    // Gets an empty sample from the allocator; fails once it is decommitted.
    HRESULT GetDeliveryBuffer(IMediaSample** sample);
    HRESULT Deliver(IMediaSample* sample);
    // Reconnects with a new type (after a format change); filter stopped.
    HRESULT Reconnect(const AM_MEDIA_TYPE* mt);
    const AM_MEDIA_TYPE* ConnectedType() const { return mt_.Get(); }

private:
    HRESULT TryConnect(IPin* receivePin, const AM_MEDIA_TYPE* mt);
    HRESULT DecideAllocator(IMemInputPin* input);

    BaseFilter* filter_;
    std::wstring name_;
    GUID category_;
    ComPtr<IPin> connected_;
    ComPtr<IMemInputPin> input_;
    ComPtr<IMemAllocator> allocator_;
    MediaType mt_;
};

HRESULT CreatePinEnumerator(BaseFilter* filter, IEnumPins** out);
HRESULT CreateMediaTypeEnumerator(OutputPin* pin, IEnumMediaTypes** out);
HRESULT CreateEmptyMediaTypeEnumerator(IEnumMediaTypes** out);

}  // namespace fkit
