#include "rig/standin/mjpegdec.h"

#include <dshow.h>

#include <atomic>
#include <cstring>
#include <new>

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"
#include "rig/picture/jpegdecode.h"
#include "rig/picture/testpattern.h"

namespace standin {

// {301056D0-6DFF-11D2-9EEB-006008039E37}
const CLSID kMjpegDecompressorClsid = {0x301056d0, 0x6dff, 0x11d2, {0x9e, 0xeb, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

namespace {

std::atomic<long> g_live{0};
const wchar_t kInputName[] = L"XForm In";
const wchar_t kOutputName[] = L"XForm Out";

struct InputFormat {
    int width = 0, height = 0;
    REFERENCE_TIME interval = 0;
};

bool ReadMjpg(const AM_MEDIA_TYPE* mt, InputFormat* out) {
    if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !IsEqualGUID(mt->subtype, MEDIASUBTYPE_MJPG) ||
        !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) || mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
        return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    int w = vih->bmiHeader.biWidth,
        h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return false;
    if (out) *out = {w, h, vih->AvgTimePerFrame};
    return true;
}

class Decompressor;

class DecInput final : public IPin, public IMemInputPin {
public:
    explicit DecInput(Decompressor* f) : f_(f) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override {
        if (!dir) return E_POINTER;
        *dir = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kInputName));
        if (!*id) return E_OUTOFMEMORY;
        memcpy(*id, kInputName, sizeof kInputName);
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override { return ReadMjpg(mt, nullptr) ? S_OK : S_FALSE; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** e) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
    STDMETHODIMP GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
    STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** samples, long n, long* done) override {
        if (!samples || !done) return E_POINTER;
        *done = 0;
        for (long i = 0; i < n; ++i) {
            HRESULT hr = Receive(samples[i]);
            if (hr != S_OK) return hr;
            ++*done;
        }
        return S_OK;
    }
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

    fkit::ComPtr<IPin> peer_;
    fkit::MediaType mt_;
    InputFormat format_;
    std::atomic<bool> flushing_{false};

private:
    Decompressor* f_;
};

class DecOutput final : public fkit::OutputPin {
public:
    DecOutput(fkit::BaseFilter* f, DecInput* in) : OutputPin(f, kOutputName, GUID_NULL), in_(in) {}

    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0 || !in_->peer_) return S_FALSE;
        ZeroMemory(mt, sizeof *mt);
        auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        if (!vih) return E_OUTOFMEMORY;
        ZeroMemory(vih, sizeof *vih);
        const InputFormat& f = in_->format_;
        long bytes = rigpic::Rgb24Stride(f.width) * f.height;
        vih->AvgTimePerFrame = f.interval;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = f.width;
        vih->bmiHeader.biHeight = f.height;
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = 24;
        vih->bmiHeader.biCompression = BI_RGB;
        vih->bmiHeader.biSizeImage = static_cast<DWORD>(bytes);
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = MEDIASUBTYPE_RGB24;
        mt->bFixedSizeSamples = TRUE;
        mt->lSampleSize = static_cast<ULONG>(bytes);
        mt->formattype = FORMAT_VideoInfo;
        mt->cbFormat = sizeof(VIDEOINFOHEADER);
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
        return S_OK;
    }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        if (!in_->peer_ || !mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) ||
            !IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24) || !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) ||
            mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
            return VFW_E_TYPE_NOT_ACCEPTED;
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        // Bottom-up RGB24 of the input's size.
        return (vih->bmiHeader.biWidth == in_->format_.width && vih->bmiHeader.biHeight == in_->format_.height)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        ALLOCATOR_PROPERTIES want = request, actual{};
        long need = rigpic::Rgb24Stride(in_->format_.width) * in_->format_.height;
        if (want.cBuffers < 2) want.cBuffers = 2;
        if (want.cbBuffer < need) want.cbBuffer = need;
        if (want.cbAlign < 1) want.cbAlign = 1;
        HRESULT hr = alloc->SetProperties(&want, &actual);
        if (FAILED(hr)) return hr;
        return actual.cbBuffer >= need ? S_OK : E_FAIL;
    }

    HRESULT Push(IMediaSample* in) {
        if (!IsConnected()) return S_OK;
        BYTE* src = nullptr;
        if (FAILED(in->GetPointer(&src))) return S_OK;
        fkit::ComPtr<IMediaSample> out;
        HRESULT hr = GetDeliveryBuffer(out.Out());
        if (FAILED(hr)) return hr;  // stopping
        BYTE* dst = nullptr;
        if (FAILED(out->GetPointer(&dst))) return S_OK;
        const InputFormat& f = in_->format_;
        int stride = rigpic::Rgb24Stride(f.width);
        if (out->GetSize() < stride * f.height) return S_OK;
        // A damaged frame is dropped; the stream goes on.
        if (!rigpic::DecodeJpeg(src, static_cast<size_t>(in->GetActualDataLength()), dst, stride, true, f.width,
                                f.height))
            return S_OK;
        out->SetActualDataLength(stride * f.height);
        REFERENCE_TIME s = 0, e = 0;
        HRESULT t = in->GetTime(&s, &e);
        if (t == S_OK)
            out->SetTime(&s, &e);
        else if (t == VFW_S_NO_STOP_TIME)
            out->SetTime(&s, nullptr);
        LONGLONG ms = 0, me = 0;
        if (in->GetMediaTime(&ms, &me) == S_OK) out->SetMediaTime(&ms, &me);
        out->SetSyncPoint(TRUE);
        out->SetDiscontinuity(in->IsDiscontinuity() == S_OK);
        return Deliver(out.Get());
    }
    IPin* Peer() {
        IPin* p = nullptr;
        ConnectedTo(&p);
        return p;
    }

private:
    DecInput* in_;
};

class Decompressor final : public fkit::BaseFilter {
public:
    Decompressor() : BaseFilter(kMjpegDecompressorClsid), in_(this), out_(this, &in_) { ++g_live; }
    ~Decompressor() override {
        Stop();
        --g_live;
    }
    int PinCount() const override { return 1; }
    fkit::OutputPin* PinAt(int i) const override { return i == 0 ? const_cast<DecOutput*>(&out_) : nullptr; }
    IPin* InputPin() const override { return const_cast<DecInput*>(&in_); }
    const wchar_t* InputPinName() const override { return kInputName; }
    DecOutput& Out() { return out_; }

protected:
    bool IsLiveSource() const override { return false; }

private:
    DecInput in_;
    DecOutput out_;
};

STDMETHODIMP DecInput::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin))
        *ppv = static_cast<IPin*>(this);
    else if (IsEqualIID(riid, IID_IMemInputPin))
        *ppv = static_cast<IMemInputPin*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}
STDMETHODIMP_(ULONG) DecInput::AddRef() { return f_->AddRef(); }
STDMETHODIMP_(ULONG) DecInput::Release() { return f_->Release(); }

STDMETHODIMP DecInput::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (!connector || !mt) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    if (peer_) return VFW_E_ALREADY_CONNECTED;
    if (f_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    InputFormat fmt;
    if (!ReadMjpg(mt, &fmt)) return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = mt_.Set(mt);
    if (FAILED(hr)) return hr;
    format_ = fmt;
    peer_ = fkit::ComPtr<IPin>(connector);
    return S_OK;
}

STDMETHODIMP DecInput::Disconnect() {
    fkit::Lock lock(f_->FilterLock());
    if (f_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!peer_) return S_FALSE;
    peer_.Reset();
    mt_.Clear();
    return S_OK;
}

STDMETHODIMP DecInput::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    *pin = peer_.Get();
    if (!*pin) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
}

STDMETHODIMP DecInput::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    if (!peer_) {
        ZeroMemory(mt, sizeof *mt);
        return VFW_E_NOT_CONNECTED;
    }
    return fkit::CopyMediaType(mt, mt_.Get());
}

STDMETHODIMP DecInput::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = f_;
    f_->AddRef();
    info->dir = PINDIR_INPUT;
    lstrcpynW(info->achName, kInputName, MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP DecInput::EnumMediaTypes(IEnumMediaTypes** e) {
    // This pin proposes no types of its own.
    return fkit::CreateEmptyMediaTypeEnumerator(e);
}

// Stream events pass on to whatever follows.
STDMETHODIMP DecInput::EndOfStream() {
    fkit::ComPtr<IPin> next;
    *next.Out() = f_->Out().Peer();
    return next ? next->EndOfStream() : S_OK;
}
STDMETHODIMP DecInput::BeginFlush() {
    flushing_ = true;
    fkit::ComPtr<IPin> next;
    *next.Out() = f_->Out().Peer();
    return next ? next->BeginFlush() : S_OK;
}
STDMETHODIMP DecInput::EndFlush() {
    flushing_ = false;
    fkit::ComPtr<IPin> next;
    *next.Out() = f_->Out().Peer();
    return next ? next->EndFlush() : S_OK;
}
STDMETHODIMP DecInput::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    fkit::ComPtr<IPin> next;
    *next.Out() = f_->Out().Peer();
    return next ? next->NewSegment(start, stop, rate) : S_OK;
}

STDMETHODIMP DecInput::Receive(IMediaSample* sample) {
    if (!sample) return E_POINTER;
    if (f_->State() == State_Stopped) return VFW_E_WRONG_STATE;
    if (flushing_) return S_FALSE;
    return f_->Out().Push(sample);
}

}  // namespace

long LiveDecompressors() { return g_live; }

HRESULT CreateMjpegDecompressor(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return fkit::QueryNew(new (std::nothrow) Decompressor(), riid, ppv);
}

HRESULT RegisterMjpegDecompressorWithMapper(bool add) {
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fkit::ComPtr<IFilterMapper2> mapper;
    HRESULT hr =
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, mapper.OutVoid());
    if (SUCCEEDED(hr)) {
        if (add) {
            REGPINTYPES inType = {&MEDIATYPE_Video, &MEDIASUBTYPE_MJPG};
            REGPINTYPES outType = {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24};
            REGFILTERPINS pins[2] = {
                {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &inType},
                {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &outType},
            };
            REGFILTER2 rf{};
            rf.dwVersion = 1;
            rf.dwMerit = MERIT_NORMAL;
            rf.cPins = 2;
            rf.rgPins = pins;
            hr = mapper->RegisterFilter(kMjpegDecompressorClsid, L"MJPEG Decompressor", nullptr,
                                        &CLSID_LegacyAmFilterCategory, nullptr, &rf);
        } else {
            hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, kMjpegDecompressorClsid);
        }
    }
    mapper.Reset();
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
}

}  // namespace standin
