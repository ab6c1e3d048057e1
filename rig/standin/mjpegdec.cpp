/*
 * Decodes Motion JPEG video into bottom-up RGB24, one output sample for each frame that decodes.
 * The input pin reads size and frame interval from the media type when it connects, and the output
 * pin derives its offered type, its type check and its buffer size from those values, so the input
 * has to be connected first. Each frame goes from the input's OnReceive to the output's Push,
 * which decodes, copies the timing and delivers within the same call. The last function adds the
 * filter to the system's filter mapper or removes it.
 */
#include "rig/standin/mjpegdec.h"

#include <dshow.h>

#include <atomic>
#include <cstring>
#include <new>

#include "rig/filterkit/filterkit.h"
#include "rig/picture/jpegdecode.h"
#include "rig/picture/testpattern.h"

namespace standin {

// {301056D0-6DFF-11D2-9EEB-006008039E37}
const CLSID kMjpegDecompressorClsid = {0x301056d0, 0x6dff, 0x11d2, {0x9e, 0xeb, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

namespace {

const wchar_t kInputName[] = L"XForm In";
const wchar_t kOutputName[] = L"XForm Out";

// Zero until the input connects. The interval is in units of 100 nanoseconds, so 333333 is about
// 30 frames a second.
struct InputFormat {
    int width = 0, height = 0;
    REFERENCE_TIME interval = 0;
};

// Both the type check (with a null out) and OnConnect use this, so they cannot disagree on what is
// acceptable. On false, out stays untouched.
bool ReadMjpg(const AM_MEDIA_TYPE* mt, InputFormat* out) {
    if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !IsEqualGUID(mt->subtype, MEDIASUBTYPE_MJPG) ||
        !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) || mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
        return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    // A negative height only marks row order, so -480 is read as 480.
    int w = vih->bmiHeader.biWidth,
        h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    // The cap keeps later size sums inside a 32-bit long: 8192 x 8192 at 3 bytes a pixel is
    // 201,326,592 bytes.
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return false;
    if (out) *out = {w, h, vih->AvgTimePerFrame};
    return true;
}

class DecOutput;

// Takes MJPG frames and hands them to the output for decoding; stream events
// pass on to whatever follows.
class DecInput final : public fkit::InputPin {
public:
    DecInput(fkit::BaseFilter* f, DecOutput* out) : InputPin(f, kInputName), out_(out) {}

    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return ReadMjpg(mt, nullptr) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Under the filter lock, or from a stream call (the format changes only
    // while the filter is stopped).
    const InputFormat& Format() const { return format_; }

protected:
    HRESULT OnConnect(const AM_MEDIA_TYPE* mt) override {
        ReadMjpg(mt, &format_);
        return S_OK;
    }
    HRESULT OnReceive(IMediaSample* sample) override;
    HRESULT OnEndOfStream() override;
    HRESULT OnBeginFlush() override;
    HRESULT OnEndFlush() override;
    HRESULT OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

private:
    DecOutput* out_;
    InputFormat format_;
};

class DecOutput final : public fkit::OutputPin {
public:
    DecOutput(fkit::BaseFilter* f, DecInput* in) : OutputPin(f, kOutputName, GUID_NULL), in_(in) {}

    // Offers a single type, built from the input's format. S_FALSE means there is no type at this
    // index, which is also the answer while the input is unconnected and the size unknown.
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0 || !in_->IsConnected()) return S_FALSE;
        ZeroMemory(mt, sizeof *mt);
        // The format block must come from CoTaskMemAlloc, since whoever receives the media type
        // frees it with CoTaskMemFree.
        auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        if (!vih) return E_OUTOFMEMORY;
        ZeroMemory(vih, sizeof *vih);
        const InputFormat& f = in_->Format();
        // For 640 x 480 with a stride of 1920 this is 921,600 bytes, the same figure
        // DecideBufferSize asks for and Push fills.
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
    // Width and height must equal the input's exactly. A negative height, meaning top-down rows,
    // is refused, and so is a larger width used to ask for a wider stride, because Push writes one
    // fixed layout.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        if (!in_->IsConnected() || !mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) ||
            !IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24) || !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) ||
            mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
            return VFW_E_TYPE_NOT_ACCEPTED;
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        // Bottom-up RGB24 of the input's size.
        return (vih->bmiHeader.biWidth == in_->Format().width && vih->bmiHeader.biHeight == in_->Format().height)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Raises the downstream request where it is too small and keeps anything larger: at least two
    // buffers, each able to hold a whole picture.
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        ALLOCATOR_PROPERTIES want = request, actual{};
        long need = rigpic::Rgb24Stride(in_->Format().width) * in_->Format().height;
        if (want.cBuffers < 2) want.cBuffers = 2;
        if (want.cbBuffer < need) want.cbBuffer = need;
        if (want.cbAlign < 1) want.cbAlign = 1;
        HRESULT hr = alloc->SetProperties(&want, &actual);
        if (FAILED(hr)) return hr;
        // An allocator may grant less than was asked. Failing here stops a connection on which
        // Push would drop every frame for lack of room.
        return actual.cbBuffer >= need ? S_OK : E_FAIL;
    }

    // Runs inside the upstream filter's Receive call. A frame that cannot be used returns S_OK, so
    // the sender carries on; only a failure to get a buffer, or the result of Deliver, reaches it.
    HRESULT Push(IMediaSample* in) {
        if (!IsConnected()) return S_OK;
        BYTE* src = nullptr;
        if (FAILED(in->GetPointer(&src))) return S_OK;
        fkit::ComPtr<IMediaSample> out;
        HRESULT hr = GetDeliveryBuffer(out.Out());
        if (FAILED(hr)) return hr;  // stopping
        BYTE* dst = nullptr;
        if (FAILED(out->GetPointer(&dst))) return S_OK;
        const InputFormat& f = in_->Format();
        int stride = rigpic::Rgb24Stride(f.width);
        // The decoder is given a stride and a height but no buffer size, so this test is what
        // guards the end of the buffer.
        if (out->GetSize() < stride * f.height) return S_OK;
        // A damaged frame is dropped; the stream goes on.
        if (!rigpic::DecodeJpeg(src, static_cast<size_t>(in->GetActualDataLength()), dst, stride, true, f.width,
                                f.height))
            return S_OK;
        out->SetActualDataLength(stride * f.height);
        // Timing is copied as far as it exists: start and stop, start alone, or neither. The stop
        // value is not meaningful with VFW_S_NO_STOP_TIME, hence the null.
        REFERENCE_TIME s = 0, e = 0;
        HRESULT t = in->GetTime(&s, &e);
        if (t == S_OK)
            out->SetTime(&s, &e);
        else if (t == VFW_S_NO_STOP_TIME)
            out->SetTime(&s, nullptr);
        LONGLONG ms = 0, me = 0;
        if (in->GetMediaTime(&ms, &me) == S_OK) out->SetMediaTime(&ms, &me);
        // Each Motion JPEG frame is coded on its own, so every decoded picture can serve as a
        // starting point.
        out->SetSyncPoint(TRUE);
        // IsDiscontinuity answers S_FALSE for no, which is a success code too, so the comparison
        // has to be with S_OK.
        out->SetDiscontinuity(in->IsDiscontinuity() == S_OK);
        return Deliver(out.Get());
    }
    using OutputPin::DeliverBeginFlush;
    using OutputPin::DeliverEndFlush;
    using OutputPin::DeliverEndOfStream;
    using OutputPin::DeliverNewSegment;

private:
    DecInput* in_;
};

// These stand below DecOutput because they need its full definition. The input holds no frames
// back, so end of stream can be passed on with nothing left to decode.
HRESULT DecInput::OnReceive(IMediaSample* sample) { return out_->Push(sample); }
HRESULT DecInput::OnEndOfStream() { return out_->DeliverEndOfStream(); }
HRESULT DecInput::OnBeginFlush() { return out_->DeliverBeginFlush(); }
HRESULT DecInput::OnEndFlush() { return out_->DeliverEndFlush(); }
HRESULT DecInput::OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return out_->DeliverNewSegment(start, stop, rate);
}

class Decompressor final : public fkit::BaseFilter {
public:
    // Each pin gets the other's address. in_ is constructed first, when out_ does not exist yet,
    // so DecInput's constructor may store the pointer but not use it.
    Decompressor() : BaseFilter(kMjpegDecompressorClsid), in_(this, &out_), out_(this, &in_) {}
    // Stops the filter while both pins are still alive.
    ~Decompressor() override { Stop(); }
    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? const_cast<DecInput*>(&in_) : nullptr; }
    int OutputCount() const override { return 1; }
    fkit::OutputPin* OutputAt(int i) const override { return i == 0 ? const_cast<DecOutput*>(&out_) : nullptr; }

protected:
    bool IsLiveSource() const override { return false; }

private:
    DecInput in_;
    DecOutput out_;
};

}  // namespace

HRESULT CreateMjpegDecompressor(const void*, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) Decompressor(), riid, ppv);
}

// Returns the mapper's result, or the error from creating it. Adding and removing must name the
// same category and class id, or the removal misses the entry.
HRESULT RegisterMjpegDecompressorWithMapper(bool add) {
    // This fails with RPC_E_CHANGED_MODE on a thread already in the multithreaded apartment. COM
    // is usable there all the same, so the result only decides whether to uninitialize at the end.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fkit::ComPtr<IFilterMapper2> mapper;
    HRESULT hr =
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, mapper.OutVoid());
    if (SUCCEEDED(hr)) {
        if (add) {
            REGPINTYPES inType = {&MEDIATYPE_Video, &MEDIASUBTYPE_MJPG};
            REGPINTYPES outType = {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24};
            // Of the four flags the second marks an output pin. The structures hold pointers to
            // these locals, which therefore have to live until RegisterFilter returns.
            REGFILTERPINS pins[2] = {
                {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &inType},
                {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &outType},
            };
            REGFILTER2 rf{};
            // Version 1 selects the REGFILTERPINS form of the union, the one filled in below.
            rf.dwVersion = 1;
            // A merit above MERIT_DO_NOT_USE lets the graph builder pick this filter by itself
            // when it connects pins.
            rf.dwMerit = MERIT_NORMAL;
            rf.cPins = 2;
            rf.rgPins = pins;
            hr = mapper->RegisterFilter(kMjpegDecompressorClsid, L"MJPEG Decompressor", nullptr,
                                        &CLSID_LegacyAmFilterCategory, nullptr, &rf);
        } else {
            hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, kMjpegDecompressorClsid);
        }
    }
    // The interface must be released before CoUninitialize, which may unload the code behind it.
    mapper.Reset();
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
}

}  // namespace standin
