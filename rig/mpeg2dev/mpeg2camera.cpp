/*
 * Implements a DirectShow source filter with two output pins, each running its own loop on run
 * flags that StreamingPin keeps. On the capture pin, StreamLoop takes packs from a ClipLooper,
 * waits until each is due, damages some if asked to, and passes them to Send, which copies them
 * into an allocator buffer, delivers them and updates the stored record. The preview pin draws its
 * picture straight into the buffer. The clip is shared by the whole process and its path comes
 * from the module handle, so SetModule has to run before the first CreateMpeg2Camera.
 */
#include "rig/mpeg2dev/mpeg2camera.h"

#include <dshow.h>
#include <ocidl.h>

#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "rig/control/rigcontrol.h"
#include "rig/filterkit/comserver.h"
#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/streamingpin.h"
#include "rig/filterkit/kspin.h"
#include "rig/mpeg2ps/programstream.h"

namespace rigmpeg2 {

namespace {

// Written at process attach through SetModule, before a class object can be asked for, so TheClip
// reads it without a lock.
HINSTANCE g_module = nullptr;

// The clip, loaded once per process.
const mpeg2ps::Clip* TheClip() {
    // call_once makes simultaneous first callers wait for a single load; after it the clip is only
    // read, so the callers share it without a lock. A load that returns false is remembered as
    // well: every later call gives null, even if the file turns up in the meantime.
    static std::once_flag once;
    static mpeg2ps::Clip clip;
    static bool loaded = false;
    std::call_once(once, [] {
        std::wstring path = fkit::ModulePath(g_module);
        // Keeps the folder with its trailing separator and swaps the file name: C:\rig\dev.dll
        // becomes C:\rig\mpeg2clip.mpg. With no separator in the path, npos + 1 wraps to 0 and the
        // bare file name remains.
        path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"mpeg2clip.mpg";
        char narrow[MAX_PATH * 2] = {};
        // LoadClipFile gets a narrow path, hence the conversion; the length of -1 takes the
        // terminator along.
        WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
        loaded = mpeg2ps::LoadClipFile(narrow, &clip);
    });
    return loaded ? &clip : nullptr;
}

// The size is shared by the preview's type, buffers and drawing and by the camera's frame rate
// answers. A row is 320 * 3 = 960 bytes, a multiple of four, so RGB24 rows need no padding;
// another width may need some.
constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;
constexpr REFERENCE_TIME kPreviewInterval = 400000;  // 25 fps
// Garbage puts at most 300 + 499 = 799 bytes before a pack, so 2048 + 799 = 2847 bytes have to
// fit. Raise this along with either part, as Send refuses a sample that is too small.
constexpr long kPackBuffer = 8192;                   // a pack (2048 bytes) and any garbage before it

// Asks the allocator for at least `buffers` buffers of `size` bytes (more
// when the peer asked for more), and fails when it grants less room.
HRESULT SetAtLeast(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request, long buffers, long size) {
    // Values are only ever raised, so a peer's larger wishes survive: on the capture pin a request
    // for 4 buffers of 2048 becomes 16 of 8192, while 32 of 65536 stays as it is.
    ALLOCATOR_PROPERTIES want = request, got{};
    if (want.cBuffers < buffers) want.cBuffers = buffers;
    if (want.cbBuffer < size) want.cbBuffer = size;
    if (want.cbAlign < 1) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    // An allocator may report success and still grant something else, so the granted size is what
    // counts. The number of buffers is not compared, since the loops here fill one sample at a
    // time.
    return got.cbBuffer >= size ? S_OK : E_FAIL;
}

class Mpeg2Camera;

// MEDIATYPE_Stream / MPEG2_PROGRAM: the looped clip.
class StreamPin final : public fkit::StreamingPin,
                        public fkit::KsMediums,
                        public IAMDroppedFrames,
                        public IAMStreamConfig {
public:
    explicit StreamPin(fkit::BaseFilter* f)
        : StreamingPin(f, L"Capture", PIN_CATEGORY_CAPTURE), KsMediums({fkit::StandardMedium()}) {}
    // Called here and not left to a base destructor: StreamLoop is an override of this class and
    // uses its members, which are gone once this destructor has finished.
    ~StreamPin() override { Inactive(); }

    // IUnknown comes in through several bases; sending all three methods to OutputPin gives the
    // pin one identity and one reference count, whichever interface a client holds.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }

    // IAMDroppedFrames: packs handed on; a live stream that keeps up drops none.
    STDMETHODIMP GetNumDropped(long* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
    // The streaming loop raises packs_ while clients read it from their own threads, which is why
    // it is atomic. The count starts again at zero with each PrepareStream.
    STDMETHODIMP GetNumNotDropped(long* n) override { return n ? (*n = packs_, S_OK) : E_POINTER; }
    STDMETHODIMP GetDroppedInfo(long, long*, long* copied) override { return copied ? (*copied = 0, S_OK) : E_POINTER; }
    // The mean over delivered packs, rounded down: ten packs of 2048 bytes and one cut to 1027
    // give 21507 / 11 = 1955. Before the first pack the answer is 0, which also avoids the
    // division by zero.
    STDMETHODIMP GetAverageFrameSize(long* avg) override {
        if (!avg) return E_POINTER;
        *avg = packs_ ? static_cast<long>(bytes_ / packs_) : 0;
        return S_OK;
    }

    // IAMStreamConfig: the one format there is.
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* mt) override {
        // Nothing is stored, because a accepted type changes nothing about the stream. The video
        // type that GetMediaType lists at index 1 is refused here.
        if (!mt) return E_POINTER;
        return CheckMediaType(mt) == S_OK ? S_OK : VFW_E_INVALIDMEDIATYPE;
    }
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** mt) override {
        if (!mt) return E_POINTER;
        *mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        // The caller owns the block and frees it with CoTaskMemFree. There is no format block to
        // free, since GetMediaType zeroes the structure, and index 0 cannot fail, so its result is
        // not looked at.
        if (!*mt) return E_OUTOFMEMORY;
        GetMediaType(0, *mt);
        return S_OK;
    }
    STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override {
        if (!count || !size) return E_POINTER;
        *count = 1;
        *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
        return S_OK;
    }
    STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override {
        if (!mt || !caps) return E_POINTER;
        // S_FALSE is the end of the list for a client that counts upwards until it stops getting
        // S_OK.
        if (index != 0) return S_FALSE;
        HRESULT hr = GetFormat(mt);
        if (FAILED(hr)) return hr;
        // The caller's buffer must have the size GetNumberOfCapabilities reports. Minimum and
        // maximum are equal in every pair, which tells clients there is nothing to adjust.
        auto* c = reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps);
        ZeroMemory(c, sizeof *c);
        c->guid = MEDIATYPE_Stream;
        c->InputSize = c->MinOutputSize = c->MaxOutputSize = {320, 240};
        c->MinCroppingSize = c->MaxCroppingSize = {320, 240};
        c->MinFrameInterval = c->MaxFrameInterval = 400000;
        c->MinBitsPerSecond = c->MaxBitsPerSecond = 2500000;
        return S_OK;
    }

    // The program stream first; the video type second only names what the
    // stream carries, so the capture pin is found among the video pins (as
    // the program looks up its stream configuration and frame counts). The
    // pin connects with the program stream type alone.
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0 && index != 1) return S_FALSE;
        ZeroMemory(mt, sizeof *mt);
        mt->majortype = index == 0 ? MEDIATYPE_Stream : MEDIATYPE_Video;
        mt->subtype = index == 0 ? MEDIASUBTYPE_MPEG2_PROGRAM : MEDIASUBTYPE_MPEG2_VIDEO;
        mt->formattype = FORMAT_None;
        mt->bFixedSizeSamples = FALSE;
        mt->bTemporalCompression = TRUE;
        mt->lSampleSize = 0;
        return S_OK;
    }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        // A null subtype is let through because a peer may propose a partial type that names only
        // the major type. The major type itself has to match.
        return mt && IsEqualGUID(mt->majortype, MEDIATYPE_Stream) &&
                       (IsEqualGUID(mt->subtype, MEDIASUBTYPE_MPEG2_PROGRAM) || IsEqualGUID(mt->subtype, GUID_NULL))
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        // Sixteen buffers let a receiver hold on to several packs before GetDeliveryBuffer has to
        // wait for one to come back.
        return SetAtLeast(alloc, request, 16, kPackBuffer);
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IKsPin)) {
            *ppv = static_cast<IKsPin*>(this);
        } else if (IsEqualIID(riid, IID_IAMDroppedFrames)) {
            *ppv = static_cast<IAMDroppedFrames*>(this);
        } else if (IsEqualIID(riid, IID_IAMStreamConfig)) {
            *ppv = static_cast<IAMStreamConfig*>(this);
        } else {
            return OutputPin::QueryExtra(riid, ppv);
        }
        // Reached only for the interfaces set above, each of which is handed out with its own
        // reference; the fallback has already returned, so nothing is counted here on its behalf.
        AddRef();
        return S_OK;
    }
    void PrepareStream() override {
        // The damage setting is read once per stream, so a change made while streaming takes
        // effect at the next start. The stored record is read back first so that its stream number
        // goes on by one while the byte count and CRC begin again; writing it now shows the new
        // stream even before a pack is delivered.
        damage_ = rig::ReadMpeg2Damage();
        packs_ = 0;
        bytes_ = 0;
        delivery_ = rig::ReadMpeg2Delivery();
        delivery_.bytes = 0;
        delivery_.crc = 0;
        ++delivery_.streams;
        rig::WriteMpeg2Delivery(delivery_);
    }
    void StreamLoop() override;

private:
    bool Send(const std::vector<uint8_t>& bytes, REFERENCE_TIME start);

    rig::Mpeg2Damage damage_ = rig::Mpeg2Damage::None;
    rig::Mpeg2Delivery delivery_;
    std::atomic<long> packs_{0};
    std::atomic<long long> bytes_{0};
};

// Hands one sample on; counts and records it when the receiver took it.
bool StreamPin::Send(const std::vector<uint8_t>& bytes, REFERENCE_TIME start) {
    ComPtr<IMediaSample> sample;
    // Fails once the allocator is decommitted, which is how a stop gets the loop out of a wait for
    // a buffer.
    if (FAILED(GetDeliveryBuffer(sample.Out()))) return false;
    BYTE* data = nullptr;
    // The size is checked before the copy, so a pack that is too long is given up rather than
    // written past the buffer.
    if (FAILED(sample->GetPointer(&data)) || sample->GetSize() < static_cast<long>(bytes.size())) return false;
    memcpy(data, bytes.data(), bytes.size());
    sample->SetActualDataLength(static_cast<long>(bytes.size()));
    // The shortest possible duration, 100 ns: the start carries the pack's due time, and the stop
    // only has to lie after it.
    REFERENCE_TIME stop = start + 1;
    sample->SetTime(&start, &stop);
    const HRESULT hr = Deliver(sample.Get());
    // With S_FALSE the loop goes on without its pause, but the pack is not counted; other results
    // report failure. Either way the record covers only what the receiver took.
    if (hr != S_OK) return hr == S_FALSE;  // a receiver that wants no more is no failure of ours
    ++packs_;
    bytes_ += static_cast<long long>(bytes.size());
    delivery_.bytes += static_cast<DWORD>(bytes.size());
    // Runs on from one sample to the next, so it covers the delivered bytes as one sequence,
    // however they were split. Noise and cuts are applied before Send and are therefore included.
    delivery_.crc = rig::Crc32Continue(delivery_.crc, bytes.data(), bytes.size());
    rig::WriteMpeg2Delivery(delivery_);
    return true;
}

void StreamPin::StreamLoop() {
    const mpeg2ps::Clip* clip = TheClip();
    // CreateMpeg2Camera refuses to build the filter without a clip, so this is a second line of
    // defence: the graph gets an abort event instead of a pin that stays silent.
    if (!clip) {
        Filter()->NotifyEvent(EC_ERRORABORT, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0);
        return;
    }
    // Lives as long as this call, so pausing and running again keeps the place in the clip, while
    // a new StreamLoop begins at its start.
    mpeg2ps::ClipLooper looper(*clip);
    // The fixed seed makes the noise the same in every stream, so a failing test can be repeated.
    std::mt19937 random(1234);
    REFERENCE_TIME base = 0;  // stream time of the clip's start
    bool started = false;
    uint64_t count = 0;
    std::vector<uint8_t> bytes;
    while (!exit_) {
        // Nothing is delivered unless the graph runs. The wait has no time limit, so whoever
        // changes running_ or exit_ must signal wake_ afterwards or the loop sleeps on.
        if (!running_) {
            WaitForSingleObject(wake_, INFINITE);
            continue;
        }
        const REFERENCE_TIME now = Now() - runStart_;
        // Turns the looper's ticks into 100 ns units: kTicksPerSecond ticks become 10000000, one
        // second.
        const REFERENCE_TIME due = static_cast<REFERENCE_TIME>(looper.NextTime() * 10000000 / mpeg2ps::kTicksPerSecond);
        // The exchange stands first so that the flag is cleared on every pass and one run is
        // picked up once. With 5 s of clip already sent, due is 50000000; if now is 0, base
        // becomes -50000000 and the next pack is due at 0, at once, with later ones spaced as in
        // the clip.
        if (newRun_.exchange(false) || !started) {
            // A new run goes on where the last one stopped, from now.
            base = now - due;
            started = true;
        }
        if (now < base + due) {
            // Rounded up to whole milliseconds: 1 unit left gives (1 + 9999) / 10000 = 1 ms, where
            // rounding down would give 0 and a busy loop. A signal on wake_ may end the wait
            // early, so everything is worked out again afterwards.
            const DWORD ms = static_cast<DWORD>((base + due - now + 9999) / 10000);
            WaitForSingleObject(wake_, ms);
            continue;
        }
        bytes.clear();
        // The count starts at 0, so the 5th, 10th and 15th packs get noise, 300 to 799 bytes of
        // it.
        if (damage_ == rig::Mpeg2Damage::Garbage && count % 5 == 4) {
            // Noise with a few start codes in it, some of which claim long packets.
            bytes.resize(300 + random() % 500);
            for (auto& b : bytes) b = static_cast<uint8_t>(random());
            // The bound keeps the four bytes written at each place inside the vector. With 300
            // bytes and a first place of 10, codes land at 10, 107 and 204; 301 is past the end.
            for (size_t at = random() % 50; at + 6 < bytes.size(); at += 97) {
                const uint8_t ids[] = {0xBA, 0xE0, 0xC0, 0xBB, 0xB9};
                bytes[at] = 0;
                bytes[at + 1] = 0;
                bytes[at + 2] = 1;
                bytes[at + 3] = ids[random() % 5];
            }
        }
        // The pack goes in behind any noise, so both travel in one sample under the pack's due
        // time.
        looper.NextPack(&bytes);
        // Hits the 7th, 14th and 21st packs: one of 2048 bytes keeps its first 1027. The rest is
        // lost, and the next sample starts with a whole pack again.
        if (damage_ == rig::Mpeg2Damage::Cut && count % 7 == 6) bytes.resize(bytes.size() / 2 + 3);
        ++count;
        if (!Send(bytes, base + due)) {
            // The looper has already moved on, so a failed pack is not sent again. The pause keeps
            // repeated failures from using up a processor.
            if (!exit_ && running_) Sleep(5);  // buffers gone while stopping
        }
    }
}

// A plain moving picture so the program's ordinary preview works.
class PreviewPin final : public fkit::StreamingPin, public fkit::KsMediums {
public:
    explicit PreviewPin(fkit::BaseFilter* f)
        : StreamingPin(f, L"Preview", PIN_CATEGORY_PREVIEW), KsMediums({fkit::StandardMedium()}) {}
    // As in StreamPin, streaming has to end while the override of StreamLoop can still be called.
    ~PreviewPin() override { Inactive(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }

    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0) return S_FALSE;
        // Zeroed before the allocation, so running out of memory leaves no stray format pointer
        // for the caller to free. On success the caller owns the format block.
        ZeroMemory(mt, sizeof *mt);
        auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        if (!vih) return E_OUTOFMEMORY;
        ZeroMemory(vih, sizeof *vih);
        vih->AvgTimePerFrame = kPreviewInterval;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = kPreviewWidth;
        vih->bmiHeader.biHeight = kPreviewHeight;
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = 24;
        vih->bmiHeader.biSizeImage = kPreviewWidth * kPreviewHeight * 3;
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = MEDIASUBTYPE_RGB24;
        mt->formattype = FORMAT_VideoInfo;
        mt->bFixedSizeSamples = TRUE;
        mt->lSampleSize = vih->bmiHeader.biSizeImage;
        mt->cbFormat = sizeof *vih;
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
        return S_OK;
    }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        // The format type, length and pointer are all checked before the block is read as a
        // VIDEOINFOHEADER.
        if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24) ||
            !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) || mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
            return VFW_E_TYPE_NOT_ACCEPTED;
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        // Only size and depth are compared, as the drawing code depends on them. A type with
        // another frame interval connects too, but frames still come at kPreviewInterval.
        return vih->bmiHeader.biWidth == kPreviewWidth && vih->bmiHeader.biHeight == kPreviewHeight &&
                       vih->bmiHeader.biBitCount == 24
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        // Two buffers of 230400 bytes let one frame be drawn while the receiver still holds the
        // other.
        return SetAtLeast(alloc, request, 2, kPreviewWidth * kPreviewHeight * 3);
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IKsPin)) {
            *ppv = static_cast<IKsPin*>(this);
            AddRef();
            return S_OK;
        }
        return OutputPin::QueryExtra(riid, ppv);
    }
    void StreamLoop() override {
        REFERENCE_TIME next = -1;
        long frame = 0;
        while (!exit_) {
            if (!running_) {
                WaitForSingleObject(wake_, INFINITE);
                continue;
            }
            const REFERENCE_TIME now = Now() - runStart_;
            // A new run takes its first frame time from now, and -1 marks that no frame has been
            // planned yet. The frame number is kept, so the picture carries on after a pause.
            if (newRun_.exchange(false) || next < 0) next = now;
            if (now < next) {
                WaitForSingleObject(wake_, static_cast<DWORD>((next - now + 9999) / 10000));
                continue;
            }
            ComPtr<IMediaSample> sample;
            BYTE* data = nullptr;
            if (FAILED(GetDeliveryBuffer(sample.Out())) || FAILED(sample->GetPointer(&data))) {
                if (!exit_) Sleep(5);
                continue;
            }
            // Needs no check against the sample's size as in Send, because DecideBufferSize fails
            // unless a whole frame fits.
            const long size = kPreviewWidth * kPreviewHeight * 3;
            // A grey level sweep with a bright band moving down.
            const int band = (frame * 4) % kPreviewHeight;
            for (int y = 0; y < kPreviewHeight; ++y) {
                // The band is 15 rows high, 7 on either side of its centre, and moves 4 rows a
                // frame, so it passes through 240 rows in 60 frames, 2.4 s. The grey behind it
                // climbs from 40 to 139 in 100 frames and then starts over.
                const BYTE level = std::abs(y - band) < 8 ? 230 : static_cast<BYTE>(40 + (frame % 100));
                memset(data + static_cast<size_t>(y) * kPreviewWidth * 3, level, kPreviewWidth * 3);
            }
            sample->SetActualDataLength(size);
            REFERENCE_TIME stop = next + kPreviewInterval;
            sample->SetTime(&next, &stop);
            sample->SetSyncPoint(TRUE);
            // The result is not used: a refused frame is simply followed by the next one on
            // schedule.
            Deliver(sample.Get());
            ++frame;
            // Counted from the planned time and not from now, so small delays do not add up. A
            // loop that is 100 ms behind sends three frames without waiting and is then back on
            // schedule.
            next += kPreviewInterval;
        }
    }
};

// As a capture driver's filter looks to clients, with what this device
// has: no vendor property sets, no stored values, no picture controls, no
// pages of its own, and one 25 fps frame rate at 320x240 on either pin.
class Mpeg2Camera final : public fkit::BaseFilter,
                          public IAMFilterMiscFlags,
                          public IKsPropertySet,
                          public IPersistPropertyBag,
                          public IAMVideoControl,
                          public IAMVideoProcAmp,
                          public ISpecifyPropertyPages {
public:
    // The device table must have an entry for Camera, since its class id is read straight from the
    // result.
    Mpeg2Camera()
        : BaseFilter(rig::FindMpeg2Device(rig::Mpeg2DeviceId::Camera)->clsid), capture_(this), preview_(this) {}
    // Stops streaming while both pins, which are members, still exist.
    ~Mpeg2Camera() override { Stop(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

    // IKsPropertySet: the device answers no property set.
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_PROP_SET_UNSUPPORTED; }
    STDMETHODIMP Get(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD*) override { return E_PROP_SET_UNSUPPORTED; }
    STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD* support) override {
        if (support) *support = 0;
        return E_PROP_SET_UNSUPPORTED;
    }

    // IPersistPropertyBag: nothing of the moniker's is needed or kept.
    STDMETHODIMP GetClassID(CLSID* clsid) override { return BaseFilter::GetClassID(clsid); }
    STDMETHODIMP InitNew() override { return S_OK; }
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog*) override { return bag ? S_OK : E_POINTER; }
    STDMETHODIMP Save(IPropertyBag* bag, BOOL, BOOL) override { return bag ? S_OK : E_POINTER; }

    // IAMVideoControl: neither pin flips or triggers.
    STDMETHODIMP GetCaps(IPin* pin, long* flags) override {
        if (!pin || !flags) return E_POINTER;
        if (!IsOurPin(pin)) return E_INVALIDARG;
        *flags = 0;
        return S_OK;
    }
    STDMETHODIMP SetMode(IPin* pin, long mode) override {
        // Zero is the only mode, matching the empty capability flags from GetCaps.
        if (!pin) return E_POINTER;
        return IsOurPin(pin) && mode == 0 ? S_OK : E_INVALIDARG;
    }
    // Mode and capabilities are both always 0 and need the same checks, so one method answers for
    // both.
    STDMETHODIMP GetMode(IPin* pin, long* mode) override { return GetCaps(pin, mode); }
    STDMETHODIMP GetCurrentActualFrameRate(IPin*, LONGLONG*) override {
        return fkit::NotAvailable("MPEG-2 camera: actual frame rate");
    }
    STDMETHODIMP GetMaxAvailableFrameRate(IPin* pin, long index, SIZE dimensions, LONGLONG* rate) override {
        if (!pin || !rate) return E_POINTER;
        // The rate handed back is the time per frame in 100 ns units, 400000 for 25 fps. Any other
        // size or index is refused, and so are pins of other filters.
        if (!IsOurPin(pin) || index != 0 || dimensions.cx != kPreviewWidth || dimensions.cy != kPreviewHeight)
            return E_INVALIDARG;
        *rate = kPreviewInterval;
        return S_OK;
    }
    STDMETHODIMP GetFrameRateList(IPin* pin, long index, SIZE dimensions, long* count, LONGLONG** list) override {
        if (!pin || !count) return E_POINTER;
        LONGLONG rate = 0;
        // Does the checks on pin, index and size as well, so both methods accept the same
        // arguments.
        HRESULT hr = GetMaxAvailableFrameRate(pin, index, dimensions, &rate);
        if (FAILED(hr)) return hr;
        *count = 1;
        // A null list is allowed for callers that only want the count; otherwise the caller frees
        // the array with CoTaskMemFree.
        if (!list) return S_OK;
        *list = static_cast<LONGLONG*>(CoTaskMemAlloc(sizeof(LONGLONG)));
        if (!*list) return E_OUTOFMEMORY;
        **list = rate;
        return S_OK;
    }

    // IAMVideoProcAmp: the device has no picture controls.
    STDMETHODIMP GetRange(long, long*, long*, long*, long*, long*) override { return E_PROP_ID_UNSUPPORTED; }
    STDMETHODIMP Set(long, long, long) override { return E_PROP_ID_UNSUPPORTED; }
    STDMETHODIMP Get(long, long*, long*) override { return E_PROP_ID_UNSUPPORTED; }

    // ISpecifyPropertyPages: no pages.
    STDMETHODIMP GetPages(CAUUID* pages) override {
        if (!pages) return E_POINTER;
        pages->cElems = 0;
        pages->pElems = nullptr;
        return S_OK;
    }

    int OutputCount() const override { return 2; }
    // The pins are members, so the pointers are lent without a reference and last as long as the
    // filter. The index order is fixed: capture first, then preview.
    fkit::OutputPin* OutputAt(int i) const override {
        if (i == 0) return const_cast<StreamPin*>(&capture_);
        if (i == 1) return const_cast<PreviewPin*>(&preview_);
        return nullptr;
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IAMFilterMiscFlags))
            *ppv = static_cast<IAMFilterMiscFlags*>(this);
        else if (IsEqualIID(riid, IID_IKsPropertySet))
            *ppv = static_cast<IKsPropertySet*>(this);
        else if (IsEqualIID(riid, IID_IPersistPropertyBag))
            *ppv = static_cast<IPersistPropertyBag*>(this);
        else if (IsEqualIID(riid, IID_IAMVideoControl))
            *ppv = static_cast<IAMVideoControl*>(this);
        else if (IsEqualIID(riid, IID_IAMVideoProcAmp))
            *ppv = static_cast<IAMVideoProcAmp*>(this);
        else if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
            *ppv = static_cast<ISpecifyPropertyPages*>(this);
        else
            return BaseFilter::QueryExtra(riid, ppv);
        AddRef();
        return S_OK;
    }

private:
    bool IsOurPin(IPin* pin) const {
        // Both sides are compared as IPin pointers, because with several bases the address of that
        // part may differ from the address of the whole object.
        return pin == static_cast<const IPin*>(&capture_) || pin == static_cast<const IPin*>(&preview_);
    }

    StreamPin capture_;
    PreviewPin preview_;
};

}  // namespace

void SetModule(HINSTANCE module) { g_module = module; }

HRESULT CreateMpeg2Camera(REFIID riid, void** ppv) {
    // Loads the clip on first use, so a missing file shows up when the filter is created and not
    // only when the graph runs.
    if (!TheClip()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return fkit::QueryNew(new (std::nothrow) Mpeg2Camera(), riid, ppv);
}

}  // namespace rigmpeg2
