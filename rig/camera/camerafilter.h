// The virtual camera's DirectShow filter, as clients see a capture driver's
// filter: a capture pin and a still pin, IAMVideoControl for still triggers
// and frame-rate lists, the image and camera controls (IAMVideoProcAmp,
// IAMCameraControl) with their property pages, IAMFilterMiscFlags (a
// source), IPersistPropertyBag (the device enumerator loads the moniker's
// values into it), and the vendor register property set (camera 1 only).
#pragma once

#include <windows.h>
#include <dshow.h>
#include <ocidl.h>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "rig/camera/controls.h"
#include "rig/camera/videodevice.h"
#include "rig/control/rigcontrol.h"
#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/streamconfig.h"
#include "rig/filterkit/streamcontrol.h"

namespace rigcam {

// {68BBD0B0-61A4-4B83-90B7-A6215F3C4F70}
extern const GUID kVendorPropertySet;
constexpr DWORD kVendorIdentify = 6;
constexpr DWORD kVendorRegister = 7;
constexpr DWORD kRegisterReadSelect = 0x62;

class CameraFilter;

// A camera pin: IAMStreamConfig over the device's capability table (from the
// kit), dropped-frame counts, stream control on the capture pin and the
// format page.
class CameraPin : public fkit::StreamConfigPin,
                  public IAMDroppedFrames,
                  public IAMStreamControl,
                  public ISpecifyPropertyPages {
public:
    CameraPin(CameraFilter* filter, PinKind kind);
    ~CameraPin() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }

    // IAMDroppedFrames
    STDMETHODIMP GetNumDropped(long* dropped) override;
    STDMETHODIMP GetNumNotDropped(long* notDropped) override;
    STDMETHODIMP GetDroppedInfo(long size, long* frames, long* copied) override;
    STDMETHODIMP GetAverageFrameSize(long* avg) override;
    // IAMStreamControl (capture pin, unless camctl switched it off)
    STDMETHODIMP StartAt(const REFERENCE_TIME* start, DWORD cookie) override { return control_.StartAt(start, cookie); }
    STDMETHODIMP StopAt(const REFERENCE_TIME* stop, BOOL sendExtra, DWORD cookie) override {
        return control_.StopAt(stop, sendExtra, cookie);
    }
    STDMETHODIMP GetInfo(AM_STREAM_INFO* info) override { return control_.GetInfo(info); }
    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pages) override;

    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override;

    PinKind Kind() const { return kind_; }
    const std::vector<VideoCapability>& Caps() const { return Capabilities(kind_, formatSet_); }
    // Queues one still image; false when the pin cannot deliver now.
    bool Trigger();
    REFERENCE_TIME CurrentInterval();
    uint32_t FramesDelivered() const { return static_cast<uint32_t>(delivered_.load()); }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;

private:
    CameraPin(CameraFilter* filter, PinKind kind, DWORD formatSet);
    void PrepareStream() override;
    void StreamLoop() override;
    bool DeliverFrame(const VideoFormat& f, uint32_t number, REFERENCE_TIME now, REFERENCE_TIME period);
    VideoFormat CurrentFormat();  // under the filter lock

    bool Parse(const AM_MEDIA_TYPE* mt, VideoFormat* out) const {
        return ParseMediaType(kind_, mt, out, nullptr, formatSet_);
    }
    // Tells tests what the still image carried (rig::StillRecord).
    void RecordStill(IMediaSample* sample, uint32_t number, long dataBytes);

    CameraFilter* cam_;
    PinKind kind_;
    DWORD formatSet_;  // the formats offered (still or capture set), fixed for this filter's life

    std::atomic<long> triggers_{0};
    fkit::StreamControl control_;
    bool streamControl_ = false;
    bool countersFail_ = false;  // GetNumDropped and GetNumNotDropped answer E_FAIL
    VideoFormat streamFormat_;   // copied when the thread starts

    std::atomic<long> delivered_{0};
    std::atomic<long> dropped_{0};
    std::atomic<long long> bytes_{0};
    CRITICAL_SECTION statsLock_;
    std::deque<long> droppedFrames_;  // frame slots lost, most recent last
    std::vector<uint8_t> scratch_;
    DWORD stillCrc_ = 0;
};

// IAMVideoProcAmp or IAMCameraControl (the two have the same methods) over a
// group of the device's controls; part of the filter object, whose identity
// and reference count it shares.
template <class I>
class ControlInterface final : public I {
public:
    ControlInterface(IUnknown* owner, int camera, ControlGroup group) : owner_(owner), device_(camera, group) {}
    ControlInterface(const ControlInterface&) = delete;
    ControlInterface& operator=(const ControlInterface&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
    STDMETHODIMP GetRange(long id, long* min, long* max, long* step, long* def, long* caps) override {
        return device_.GetRange(id, min, max, step, def, caps);
    }
    STDMETHODIMP Set(long id, long value, long flags) override { return device_.Set(id, value, flags); }
    STDMETHODIMP Get(long id, long* value, long* flags) override { return device_.Get(id, value, flags); }

private:
    IUnknown* owner_;  // not owned: the filter holds this part
    DeviceControls device_;
};

class CameraFilter : public fkit::BaseFilter,
                     public IAMVideoControl,
                     public IKsPropertySet,
                     public ISpecifyPropertyPages,
                     public IAMFilterMiscFlags,
                     public IPersistPropertyBag {
public:
    explicit CameraFilter(const rig::CameraInfo& info);
    ~CameraFilter() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    // IAMVideoControl
    STDMETHODIMP GetCaps(IPin* pin, long* flags) override;
    STDMETHODIMP SetMode(IPin* pin, long mode) override;
    STDMETHODIMP GetMode(IPin* pin, long* mode) override;
    STDMETHODIMP GetCurrentActualFrameRate(IPin* pin, LONGLONG* interval) override;
    STDMETHODIMP GetMaxAvailableFrameRate(IPin* pin, long index, SIZE dims, LONGLONG* interval) override;
    STDMETHODIMP GetFrameRateList(IPin* pin, long index, SIZE dims, long* count, LONGLONG** rates) override;
    // IKsPropertySet: the vendor register set
    STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID data, DWORD dataLen) override;
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID data, DWORD dataLen,
                     DWORD* returned) override;
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;
    // ISpecifyPropertyPages: the image and camera control pages
    STDMETHODIMP GetPages(CAUUID* pages) override;
    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }
    // IPersist (of both IBaseFilter and IPersistPropertyBag)
    STDMETHODIMP GetClassID(CLSID* clsid) override { return BaseFilter::GetClassID(clsid); }
    // IPersistPropertyBag
    STDMETHODIMP InitNew() override { return S_OK; }
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

    int OutputCount() const override { return 2; }
    fkit::OutputPin* OutputAt(int i) const override;

    const rig::CameraInfo& Info() const { return info_; }
    rigpic::Zoom CurrentZoom();
    uint32_t NextFrameNumber() { return frameNumber_++; }
    uint32_t LastFrameNumber() const { return frameNumber_.load() ? frameNumber_.load() - 1 : 0; }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;
    HRESULT OnJoin(IFilterGraph* graph) override;
    HRESULT OnRun(REFERENCE_TIME tStart) override;

private:
    CameraPin* PinFromInterface(IPin* pin) const;
    const VideoCapability* CapabilityFor(IPin* pin, long index, SIZE dims) const;

    const rig::CameraInfo& info_;
    std::unique_ptr<CameraPin> capture_;
    std::unique_ptr<CameraPin> still_;
    ControlInterface<IAMVideoProcAmp> procAmp_;
    ControlInterface<IAMCameraControl> cameraControl_;
    CRITICAL_SECTION regLock_;
    RegisterFile regs_;
    DWORD readSelect_ = 0;
    long stillMode_ = 0;
    std::atomic<uint32_t> frameNumber_{0};
};

}  // namespace rigcam
