#include "rig/standin/smarttee.h"

#include <dshow.h>

#include <atomic>
#include <cstring>
#include <new>

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/streamcontrol.h"

namespace standin {

namespace {

class TeeInput;

// IQualityControl as the tee's pins offer it: quality notices are taken and
// change nothing (the preview already gives way to capture by itself).
class QualityControl : public IQualityControl {
public:
    explicit QualityControl(IUnknown* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return S_OK; }
    STDMETHODIMP SetSink(IQualityControl*) override { return S_OK; }

private:
    IUnknown* owner_;
};

// Both outputs: the input's type and nothing else, stream control, quality
// control; no pin category (the builder knows the tee's outputs by place).
class TeeOutput : public fkit::OutputPin, public IAMStreamControl {
public:
    TeeOutput(fkit::BaseFilter* filter, const wchar_t* name, TeeInput* in);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Pin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return Pin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Pin::Release(); }
    // IAMStreamControl
    STDMETHODIMP StartAt(const REFERENCE_TIME* start, DWORD cookie) override { return control_.StartAt(start, cookie); }
    STDMETHODIMP StopAt(const REFERENCE_TIME* stop, BOOL sendExtra, DWORD cookie) override {
        return control_.StopAt(stop, sendExtra, cookie);
    }
    STDMETHODIMP GetInfo(AM_STREAM_INFO* info) override { return control_.GetInfo(info); }

    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override;

    using OutputPin::DeliverBeginFlush;
    using OutputPin::DeliverEndFlush;
    using OutputPin::DeliverEndOfStream;
    using OutputPin::DeliverNewSegment;

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;
    // A copy of `in` in a buffer of this pin's allocator; times kept or not.
    HRESULT CopySample(IMediaSample* in, bool keepTimes, IMediaSample** out);

    TeeInput* in_;
    fkit::StreamControl control_;
    QualityControl quality_;
};

class CaptureOutput final : public TeeOutput {
public:
    using TeeOutput::TeeOutput;
    HRESULT Push(IMediaSample* in, REFERENCE_TIME t);
};

// The preview output hands its frames on from a thread of its own, so a
// renderer that waits never holds up the capture stream: a frame arriving
// while the last one is still on its way is not shown.
class PreviewOutput final : public TeeOutput {
public:
    PreviewOutput(fkit::BaseFilter* filter, const wchar_t* name, TeeInput* in);
    ~PreviewOutput() override;

    HRESULT Active() override;
    HRESULT Inactive() override;
    void Offer(IMediaSample* in, REFERENCE_TIME t);
    long Missed() const { return missed_; }

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Loop();
    void StopThread();

    HANDLE thread_ = nullptr;
    HANDLE wake_ = nullptr;
    std::atomic<bool> exit_{false};
    std::atomic<bool> busy_{false};     // a frame is waiting or on its way
    fkit::ComPtr<IMediaSample> frame_;  // the waiting frame (the thread's while busy_)
    std::atomic<long> missed_{0};
};

class TeeInput final : public fkit::InputPin, public IQualityControl {
public:
    TeeInput(fkit::BaseFilter* filter, CaptureOutput* capture, PreviewOutput* preview)
        : InputPin(filter, L"Input"), capture_(capture), preview_(preview) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Pin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return Pin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Pin::Release(); }
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return S_OK; }
    STDMETHODIMP SetSink(IQualityControl*) override { return S_OK; }

    // Any type, as long as outputs already connected take it too.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
    // The connection's type, or null; read under the filter lock or from a
    // stream call.
    const AM_MEDIA_TYPE* Type() const { return IsConnected() ? ConnectedType() : nullptr; }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IQualityControl)) return InputPin::QueryExtra(riid, ppv);
        *ppv = static_cast<IQualityControl*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT OnReceive(IMediaSample* sample) override;
    HRESULT OnEndOfStream() override {
        capture_->DeliverEndOfStream();
        preview_->DeliverEndOfStream();
        return S_OK;
    }
    HRESULT OnBeginFlush() override {
        capture_->DeliverBeginFlush();
        preview_->DeliverBeginFlush();
        return S_OK;
    }
    HRESULT OnEndFlush() override {
        capture_->DeliverEndFlush();
        preview_->DeliverEndFlush();
        return S_OK;
    }
    HRESULT OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
        capture_->DeliverNewSegment(start, stop, rate);
        preview_->DeliverNewSegment(start, stop, rate);
        return S_OK;
    }

private:
    CaptureOutput* capture_;
    PreviewOutput* preview_;
};

// The platform's class id of the Smart Tee.
const CLSID kSmartTeeClsid = {0xcc58e280, 0x8aa1, 0x11d1, {0xb3, 0xf1, 0x00, 0xaa, 0x00, 0x37, 0x61, 0xc5}};

class TeeFilter final : public fkit::BaseFilter {
public:
    TeeFilter()
        : BaseFilter(kSmartTeeClsid),
          capture_(this, L"Capture", &in_),
          preview_(this, L"Preview", &in_),
          in_(this, &capture_, &preview_) {}
    ~TeeFilter() override { Stop(); }
    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? const_cast<TeeInput*>(&in_) : nullptr; }
    int OutputCount() const override { return 2; }
    fkit::OutputPin* OutputAt(int i) const override {
        if (i == 0) return const_cast<CaptureOutput*>(&capture_);
        if (i == 1) return const_cast<PreviewOutput*>(&preview_);
        return nullptr;
    }

protected:
    bool IsLiveSource() const override { return false; }

private:
    CaptureOutput capture_;
    PreviewOutput preview_;
    TeeInput in_;
};

// ---------------------------------------------------------------- outputs

TeeOutput::TeeOutput(fkit::BaseFilter* filter, const wchar_t* name, TeeInput* in)
    : OutputPin(filter, name, GUID_NULL), in_(in), control_(filter), quality_(static_cast<IPin*>(this)) {}

HRESULT TeeOutput::QueryExtra(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IAMStreamControl)) {
        *ppv = static_cast<IAMStreamControl*>(this);
    } else if (IsEqualIID(riid, IID_IQualityControl)) {
        *ppv = static_cast<IQualityControl*>(&quality_);
    } else {
        // Not the kit's output pin property set: the tee's pins carry no category.
        return Pin::QueryExtra(riid, ppv);
    }
    AddRef();
    return S_OK;
}

HRESULT TeeOutput::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
    const AM_MEDIA_TYPE* type = in_->IsConnected() ? in_->Type() : nullptr;
    if (index != 0 || !type) return S_FALSE;
    return fkit::CopyMediaType(mt, type);
}

HRESULT TeeOutput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
    if (!mt || !in_->IsConnected()) return VFW_E_TYPE_NOT_ACCEPTED;
    return fkit::SameType(mt, in_->Type()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT TeeOutput::DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) {
    long need = 0;
    if (const AM_MEDIA_TYPE* type = in_->Type()) need = static_cast<long>(type->lSampleSize);
    ALLOCATOR_PROPERTIES upstream{};
    if (in_->Allocator() && SUCCEEDED(in_->Allocator()->GetProperties(&upstream)) && upstream.cbBuffer > need)
        need = upstream.cbBuffer;
    if (need <= 0) need = 1 << 20;
    ALLOCATOR_PROPERTIES want = request, actual{};
    if (want.cBuffers < 2) want.cBuffers = 2;
    if (want.cbBuffer < need) want.cbBuffer = need;
    if (want.cbAlign < 1) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer >= need ? S_OK : E_FAIL;
}

HRESULT TeeOutput::CopySample(IMediaSample* in, bool keepTimes, IMediaSample** out) {
    *out = nullptr;
    BYTE* src = nullptr;
    HRESULT hr = in->GetPointer(&src);
    if (FAILED(hr)) return hr;
    fkit::ComPtr<IMediaSample> copy;
    hr = GetDeliveryBuffer(copy.Out());
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    if (FAILED(copy->GetPointer(&dst))) return E_FAIL;
    long n = in->GetActualDataLength();
    if (n > copy->GetSize()) n = copy->GetSize();
    if (n > 0) memcpy(dst, src, static_cast<size_t>(n));
    copy->SetActualDataLength(n);
    if (keepTimes) {
        REFERENCE_TIME s = 0, e = 0;
        HRESULT t = in->GetTime(&s, &e);
        if (t == S_OK)
            copy->SetTime(&s, &e);
        else if (t == VFW_S_NO_STOP_TIME)
            copy->SetTime(&s, nullptr);
        LONGLONG ms = 0, me = 0;
        if (in->GetMediaTime(&ms, &me) == S_OK) copy->SetMediaTime(&ms, &me);
        copy->SetDiscontinuity(in->IsDiscontinuity() == S_OK);
        copy->SetPreroll(in->IsPreroll() == S_OK);
    }
    copy->SetSyncPoint(in->IsSyncPoint() == S_OK);
    *out = copy.Detach();
    return S_OK;
}

HRESULT CaptureOutput::Push(IMediaSample* in, REFERENCE_TIME t) {
    if (!IsConnected() || !control_.Allows(t)) return S_OK;
    fkit::ComPtr<IMediaSample> copy;
    HRESULT hr = CopySample(in, true, copy.Out());
    if (FAILED(hr)) return hr;
    return Deliver(copy.Get());
}

PreviewOutput::PreviewOutput(fkit::BaseFilter* filter, const wchar_t* name, TeeInput* in)
    : TeeOutput(filter, name, in) {}

PreviewOutput::~PreviewOutput() { StopThread(); }

HRESULT PreviewOutput::Active() {
    HRESULT hr = OutputPin::Active();
    if (FAILED(hr) || !IsConnected() || thread_) return hr;
    exit_ = false;
    busy_ = false;
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) return HRESULT_FROM_WIN32(GetLastError());
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (!thread_) {
        CloseHandle(wake_);
        wake_ = nullptr;
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}

HRESULT PreviewOutput::Inactive() {
    // The allocator goes first, so a thread waiting for a buffer wakes up.
    OutputPin::Inactive();
    StopThread();
    return S_OK;
}

void PreviewOutput::StopThread() {
    if (!thread_) return;
    exit_ = true;
    SetEvent(wake_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(wake_);
    thread_ = wake_ = nullptr;
    frame_.Reset();
    busy_ = false;
}

void PreviewOutput::Offer(IMediaSample* in, REFERENCE_TIME t) {
    if (!IsConnected() || !thread_ || !control_.Allows(t)) return;
    if (busy_) {
        ++missed_;
        return;
    }
    // The thread copies it: the capture stream only pays for handing it over.
    frame_ = fkit::ComPtr<IMediaSample>(in);
    busy_ = true;
    SetEvent(wake_);
}

DWORD WINAPI PreviewOutput::ThreadMain(void* self) {
    static_cast<PreviewOutput*>(self)->Loop();
    return 0;
}

void PreviewOutput::Loop() {
    for (;;) {
        WaitForSingleObject(wake_, INFINITE);
        if (exit_) return;
        if (!busy_) continue;
        fkit::ComPtr<IMediaSample> frame = frame_;
        frame_.Reset();
        fkit::ComPtr<IMediaSample> sample;
        BYTE *src = nullptr, *dst = nullptr;
        if (SUCCEEDED(GetDeliveryBuffer(sample.Out())) && SUCCEEDED(sample->GetPointer(&dst)) &&
            SUCCEEDED(frame->GetPointer(&src))) {
            long n = frame->GetActualDataLength();
            if (n > sample->GetSize()) n = sample->GetSize();
            if (n > 0) memcpy(dst, src, static_cast<size_t>(n));
            sample->SetActualDataLength(n);
            // Shown as soon as it arrives: no time stamps, no media times,
            // no break in the stream.
            sample->SetTime(nullptr, nullptr);
            sample->SetMediaTime(nullptr, nullptr);
            sample->SetDiscontinuity(FALSE);
            sample->SetPreroll(FALSE);
            sample->SetSyncPoint(frame->IsSyncPoint() == S_OK);
            frame.Reset();  // back to the upstream allocator before the wait downstream
            Deliver(sample.Get());
        }
        frame.Reset();
        sample.Reset();
        busy_ = false;
    }
}

// ---------------------------------------------------------------- input

HRESULT TeeInput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    for (fkit::OutputPin* out : {static_cast<fkit::OutputPin*>(capture_), static_cast<fkit::OutputPin*>(preview_)}) {
        if (!out->IsConnected()) continue;
        fkit::ComPtr<IPin> peer;
        if (SUCCEEDED(out->ConnectedTo(peer.Out())) && peer && peer->QueryAccept(mt) != S_OK)
            return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

HRESULT TeeInput::OnReceive(IMediaSample* sample) {
    // Stream control decides by the sample's start; a sample without one
    // counts as now.
    REFERENCE_TIME t = 0, end = 0;
    if (FAILED(sample->GetTime(&t, &end))) {
        fkit::ComPtr<IReferenceClock> clock = Filter()->Clock();
        REFERENCE_TIME now = 0;
        t = clock && SUCCEEDED(clock->GetTime(&now)) ? now - Filter()->StreamStart() : 0;
    }
    // Capture first and in full; the preview only gets what is left over.
    // The sample is taken whatever the capture branch made of it, so a
    // recording that failed does not stop the preview.
    capture_->Push(sample, t);
    preview_->Offer(sample, t);
    return S_OK;
}

}  // namespace

HRESULT CreateSmartTee(const void*, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) TeeFilter(), riid, ppv);
}

}  // namespace standin
