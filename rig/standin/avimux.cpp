/*
 * A DirectShow filter that gathers video and audio samples into one AVI file. Each MuxInput
 * filters its samples by start time and passes them to AviMux::Write, which hands them to an
 * AviWriter; the writer's bytes leave through StreamOutput into the IStream of the pin connected
 * downstream. The writer is made on the first run, survives pauses, and is closed by a stop, a
 * write error or the downstream filter's FinishStream call. Settings are changed under the filter
 * lock while stopped; the writer and its progress are guarded by writeLock_.
 */
#include "rig/standin/avimux.h"

#include <dshow.h>
#include <mmreg.h>
#include <ocidl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>

#include "rig/avimux/aviwriter.h"
#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/streamcontrol.h"
#include "rig/filterkit/unknown.h"
#include "rig/standin/streamfinish.h"

namespace standin {

namespace {

// Tied to the writer's limit, so every input that can be connected also has a stream in the file.
constexpr int kInputs = static_cast<int>(avimux::AviWriter::kMaxStreams);

class AviMux;

// The writer's bytes go through the file writer's pin.
class StreamOutput final : public avimux::AviOutput {
public:
    explicit StreamOutput(ComPtr<IStream> stream) : stream_(stream) {}
    // Seek and write are two calls on a shared position, so they must not interleave with another
    // write. AviMux keeps them together by using the writer under writeLock_.
    int32_t WriteAt(uint64_t offset, const void* data, size_t size) override {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        HRESULT hr = stream_->Seek(at, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        const auto* p = static_cast<const BYTE*>(data);
        // IStream::Write takes a 32-bit count, so larger blocks go out in pieces of at most 1 GiB.
        while (size > 0) {
            ULONG part = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size), done = 0;
            hr = stream_->Write(p, part, &done);
            if (FAILED(hr)) return hr;
            // A stream may report success and still take fewer bytes. That is turned into an error
            // here, as the writer would otherwise go on over a gap.
            if (done != part) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
            p += part;
            size -= part;
        }
        return S_OK;
    }
    int32_t Truncate(uint64_t size) override {
        ULARGE_INTEGER s;
        s.QuadPart = size;
        return stream_->SetSize(s);
    }
    void Commit() { stream_->Commit(STGC_DEFAULT); }

private:
    ComPtr<IStream> stream_;
};

// The quality sink of a pin that sends no quality messages of its own: the
// sink is kept, and a message sent to the pin is not acted on.
class QualityPin : public IQualityControl {
public:
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return fkit::NotAvailable("AVI Mux pin quality notice"); }
    STDMETHODIMP SetSink(IQualityControl* sink) override {
        sink_ = sink;  // not owned, as the platform's pins keep it
        return S_OK;
    }

private:
    IQualityControl* sink_ = nullptr;
};

// Takes one video (VIDEOINFOHEADER) or audio (WAVEFORMATEX) stream and
// hands its samples to the multiplexer. Stream control picks the samples
// that reach the file by their start times.
class MuxInput final : public fkit::InputPin, public IAMStreamControl, public IPropertyBag, public QualityPin {
public:
    MuxInput(fkit::BaseFilter* f, AviMux* mux, const wchar_t* name) : InputPin(f, name), mux_(mux), control_(f) {}

    // Each interface base brings its own IUnknown methods. Sending them all to InputPin gives the
    // pin one identity and one reference count.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return InputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return InputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return InputPin::Release(); }
    // IAMStreamControl
    STDMETHODIMP StartAt(const REFERENCE_TIME* start, DWORD cookie) override { return control_.StartAt(start, cookie); }
    STDMETHODIMP StopAt(const REFERENCE_TIME* stop, BOOL sendExtra, DWORD cookie) override {
        return control_.StopAt(stop, sendExtra, cookie);
    }
    STDMETHODIMP GetInfo(AM_STREAM_INFO* info) override { return control_.GetInfo(info); }
    // IPropertyBag: the stream's own values (a name, say) are not kept.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (!name || !value) return E_POINTER;
        return E_INVALIDARG;  // nothing was ever written
    }
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        return fkit::NotAvailable("AVI Mux input property bag Write");
    }
    // OnRun later casts the format block without looking again, so its kind and minimum size are
    // settled here.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        if (!mt || !mt->pbFormat) return VFW_E_TYPE_NOT_ACCEPTED;
        bool ok = false;
        // The audio limit is 14 + 2 = 16 bytes, the plain PCM layout that ends before cbSize.
        // OnRun allows for this shorter form.
        if (IsEqualGUID(mt->majortype, MEDIATYPE_Video))
            ok = IsEqualGUID(mt->formattype, FORMAT_VideoInfo) && mt->cbFormat >= sizeof(VIDEOINFOHEADER);
        else if (IsEqualGUID(mt->majortype, MEDIATYPE_Audio))
            ok = IsEqualGUID(mt->formattype, FORMAT_WaveFormatEx) && mt->cbFormat >= sizeof(WAVEFORMAT) + 2;
        return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    const AM_MEDIA_TYPE* Type() const { return ConnectedType(); }

    // Set by AviMux::OnRun and read by AviMux::Write, both under writeLock_. A pin at -1 has no
    // stream in the file and its samples are refused.
    int stream_ = -1;  // the file's stream while the graph runs

protected:
    // Each cast selects the base whose method table the caller expects; the bases lie at different
    // addresses, so a plain copy of this would be wrong.
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IAMStreamControl))
            *ppv = static_cast<IAMStreamControl*>(this);
        else if (IsEqualIID(riid, IID_IPropertyBag))
            *ppv = static_cast<IPropertyBag*>(this);
        else if (IsEqualIID(riid, IID_IQualityControl))
            *ppv = static_cast<IQualityControl*>(this);
        else
            return InputPin::QueryExtra(riid, ppv);
        // Reached only for the interfaces named above. The fallback returns earlier and leaves the
        // counting to the base class.
        AddRef();
        return S_OK;
    }
    HRESULT OnConnect(const AM_MEDIA_TYPE* mt) override;
    void OnDisconnect() override;
    HRESULT OnReceive(IMediaSample* sample) override;

private:
    // A plain pointer back to the filter, which owns its pins; a counted one would form a cycle.
    AviMux* mux_;
    fkit::StreamControl control_;
};

// The file as a byte stream. No pin category (no IKsPropertySet), as the
// platform's multiplexer has none.
class MuxOutput final : public fkit::OutputPin, public QualityPin, public IStreamFinish {
public:
    MuxOutput(fkit::BaseFilter* f, AviMux* mux) : OutputPin(f, L"AVI Out", GUID_NULL), mux_(mux) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }
    // IStreamFinish: the file writer is about to close the file.
    void STDMETHODCALLTYPE FinishStream() override;

    // Offers one type, a plain byte stream in which every byte counts as a sample of size 1.
    // S_FALSE for any other index ends the enumeration.
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0) return S_FALSE;
        ZeroMemory(mt, sizeof *mt);
        mt->majortype = MEDIATYPE_Stream;
        mt->subtype = MEDIASUBTYPE_Avi;
        mt->bFixedSizeSamples = TRUE;
        mt->lSampleSize = 1;
        mt->formattype = GUID_NULL;
        return S_OK;
    }
    // A null subtype is accepted as "not specified", so a peer that only asks for a stream can
    // connect.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return mt && IsEqualGUID(mt->majortype, MEDIATYPE_Stream) &&
                       (IsEqualGUID(mt->subtype, MEDIASUBTYPE_Avi) || IsEqualGUID(mt->subtype, GUID_NULL))
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Raises small or zero requests to one buffer of 64 KiB with an alignment of 1. The file's
    // bytes do not use these buffers; they go through the peer's IStream.
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        ALLOCATOR_PROPERTIES want = request, actual{};
        if (want.cBuffers < 1) want.cBuffers = 1;
        if (want.cbBuffer < 65536) want.cbBuffer = 65536;
        if (want.cbAlign < 1) want.cbAlign = 1;
        return alloc->SetProperties(&want, &actual);
    }
    // The file writer's pin as a stream, or null.
    ComPtr<IStream> PeerStream() {
        // With no peer, or a peer that has no IStream, the result stays null and OnRun fails with
        // VFW_E_NOT_CONNECTED.
        ComPtr<IPin> peer = Peer();
        ComPtr<IStream> stream;
        if (peer) peer->QueryInterface(IID_IStream, stream.OutVoid());
        return stream;
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        // Refused before the base class is asked, so nothing it might offer can get through.
        if (IsEqualIID(riid, IID_IKsPropertySet)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        if (IsEqualIID(riid, IID_IQualityControl))
            *ppv = static_cast<IQualityControl*>(this);
        else if (IsEqualIID(riid, kIID_IStreamFinish))
            *ppv = static_cast<IStreamFinish*>(this);
        else
            return OutputPin::QueryExtra(riid, ppv);
        AddRef();
        return S_OK;
    }

private:
    AviMux* mux_;
};

// The multiplexer itself. Samples arrive on the inputs' streaming threads while the application
// calls the configuration and position methods, hence the two locks. Where both are needed, the
// filter lock is taken first.
class AviMux final : public fkit::BaseFilter,
                     public IConfigAviMux,
                     public IConfigInterleaving,
                     public IMediaSeeking,
                     public IPersistMediaPropertyBag,
                     public ISpecifyPropertyPages {
public:
    AviMux() : BaseFilter(CLSID_AviDest), out_(this, this) {
        // All pins exist from the start, named "Input 01" onwards. InputCount decides how many of
        // them are visible.
        for (int i = 0; i < kInputs; ++i) {
            wchar_t name[16];
            swprintf(name, 16, L"Input %02d", i + 1);
            in_[i] = std::make_unique<MuxInput>(this, this, name);
        }
        InitializeCriticalSection(&writeLock_);
    }
    ~AviMux() override {
        // Stopping closes a file that is still open. It has to happen here, while OnStop still
        // resolves to this class and writeLock_ still exists, since Finish takes that lock.
        Stop();
        DeleteCriticalSection(&writeLock_);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }
    STDMETHODIMP GetClassID(CLSID* clsid) override { return BaseFilter::GetClassID(clsid); }

    // IMediaSeeking: how far the file has come, in media time: the latest
    // stop time of a sample written (the start of the file is 0). The file
    // cannot be sought.
    STDMETHODIMP GetCapabilities(DWORD* caps) override {
        if (!caps) return E_POINTER;
        *caps = kSeekingCaps;
        return S_OK;
    }
    STDMETHODIMP CheckCapabilities(DWORD* caps) override {
        if (!caps) return E_POINTER;
        // The caller's mask is kept because *caps is overwritten with the part that is supported.
        // Asking for duration and absolute seeking leaves duration and gives S_FALSE; a mask with
        // no supported flag gives E_FAIL.
        const DWORD asked = *caps;
        *caps &= kSeekingCaps;
        return *caps == asked ? S_OK : (*caps ? S_FALSE : E_FAIL);
    }
    STDMETHODIMP IsFormatSupported(const GUID* format) override {
        if (!format) return E_POINTER;
        return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
    }
    STDMETHODIMP QueryPreferredFormat(GUID* format) override {
        if (!format) return E_POINTER;
        *format = TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }
    STDMETHODIMP GetTimeFormat(GUID* format) override { return QueryPreferredFormat(format); }
    STDMETHODIMP IsUsingTimeFormat(const GUID* format) override { return IsFormatSupported(format); }
    STDMETHODIMP SetTimeFormat(const GUID* format) override {
        if (!format) return E_POINTER;
        return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : E_INVALIDARG;
    }
    // A file being written ends where it has got to, so duration, stop position and current
    // position are one number.
    STDMETHODIMP GetDuration(LONGLONG* duration) override { return GetCurrentPosition(duration); }
    STDMETHODIMP GetStopPosition(LONGLONG* stop) override { return GetCurrentPosition(stop); }
    STDMETHODIMP GetCurrentPosition(LONGLONG* current) override {
        if (!current) return E_POINTER;
        // Streaming threads advance written_ under this lock, so a query waits for a chunk that is
        // being written.
        fkit::Lock lock(writeLock_);
        *current = written_;
        return S_OK;
    }
    STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                   const GUID* sourceFormat) override {
        if (!target) return E_POINTER;
        // A null format stands for the current one, which here is media time. With both sides in
        // media time the conversion is a copy.
        const bool media = (!targetFormat || IsEqualGUID(*targetFormat, TIME_FORMAT_MEDIA_TIME)) &&
                           (!sourceFormat || IsEqualGUID(*sourceFormat, TIME_FORMAT_MEDIA_TIME));
        if (!media) return E_INVALIDARG;
        *target = source;
        return S_OK;
    }
    STDMETHODIMP SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override {
        return fkit::NotAvailable("AVI Mux IMediaSeeking::SetPositions");
    }
    STDMETHODIMP GetPositions(LONGLONG* current, LONGLONG* stop) override {
        if (!current || !stop) return E_POINTER;
        // Read once and copied, so both values agree even if a sample is written meanwhile.
        GetCurrentPosition(current);
        *stop = *current;
        return S_OK;
    }
    STDMETHODIMP GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
        if (!earliest || !latest) return E_POINTER;
        *earliest = 0;
        return GetCurrentPosition(latest);
    }
    STDMETHODIMP SetRate(double) override { return fkit::NotAvailable("AVI Mux IMediaSeeking::SetRate"); }
    STDMETHODIMP GetRate(double* rate) override {
        if (!rate) return E_POINTER;
        *rate = 1.0;
        return S_OK;
    }
    STDMETHODIMP GetPreroll(LONGLONG* preroll) override {
        if (!preroll) return E_POINTER;
        *preroll = 0;
        return S_OK;
    }

    // IPersistMediaPropertyBag: the file's descriptive values are not kept.
    STDMETHODIMP InitNew() override { return S_OK; }
    STDMETHODIMP Load(IMediaPropertyBag*, IErrorLog*) override {
        return fkit::NotAvailable("AVI Mux IPersistMediaPropertyBag::Load");
    }
    STDMETHODIMP Save(IMediaPropertyBag*, BOOL, BOOL) override {
        return fkit::NotAvailable("AVI Mux IPersistMediaPropertyBag::Save");
    }

    // ISpecifyPropertyPages: the rig's multiplexer has no pages.
    STDMETHODIMP GetPages(CAUUID* pages) override {
        if (!pages) return E_POINTER;
        pages->cElems = 0;
        pages->pElems = nullptr;
        return S_OK;
    }

    // IConfigAviMux
    STDMETHODIMP SetMasterStream(LONG stream) override {
        // The lock is held over both the state test and the store, as in the other setters.
        fkit::Lock lock(FilterLock());
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        if (stream < -1) return E_INVALIDARG;
        master_ = stream;
        return S_OK;
    }
    STDMETHODIMP GetMasterStream(LONG* stream) override {
        if (!stream) return E_POINTER;
        *stream = master_;
        return S_OK;
    }
    STDMETHODIMP SetOutputCompatibilityIndex(BOOL on) override {
        fkit::Lock lock(FilterLock());
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        // Read by OnRun when it creates a writer, so the setting applies to the next file.
        compatibilityIndex_ = on != FALSE;
        return S_OK;
    }
    STDMETHODIMP GetOutputCompatibilityIndex(BOOL* on) override {
        if (!on) return E_POINTER;
        *on = compatibilityIndex_ ? TRUE : FALSE;
        return S_OK;
    }
    // IConfigInterleaving
    STDMETHODIMP put_Mode(InterleavingMode mode) override {
        // The range test relies on the interleaving modes being consecutive values.
        if (mode < INTERLEAVE_NONE || mode > INTERLEAVE_NONE_BUFFERED) return E_INVALIDARG;
        fkit::Lock lock(FilterLock());
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        mode_ = mode;
        return S_OK;
    }
    STDMETHODIMP get_Mode(InterleavingMode* mode) override {
        if (!mode) return E_POINTER;
        *mode = mode_;
        return S_OK;
    }
    STDMETHODIMP put_Interleaving(const REFERENCE_TIME* interleave, const REFERENCE_TIME* preroll) override {
        fkit::Lock lock(FilterLock());
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        // A null pointer leaves that value as it is, so either one can be set alone.
        if (interleave) interleave_ = *interleave;
        if (preroll) preroll_ = *preroll;
        return S_OK;
    }
    STDMETHODIMP get_Interleaving(REFERENCE_TIME* interleave, REFERENCE_TIME* preroll) override {
        if (!interleave || !preroll) return E_POINTER;
        *interleave = interleave_;
        *preroll = preroll_;
        return S_OK;
    }

    // Every input up to the last connected one, then one free input while
    // there is room: a new input appears each time one is connected.
    int InputCount() const override {
        // Counts back from the end, so a gap stays listed: with only the third input connected the
        // result is 4. With none connected it is 1, and with all connected there is no spare.
        int n = kInputs;
        while (n > 0 && !in_[n - 1]->IsConnected()) --n;
        return n < kInputs ? n + 1 : n;
    }
    fkit::InputPin* InputAt(int i) const override { return i >= 0 && i < kInputs ? in_[i].get() : nullptr; }
    int OutputCount() const override { return 1; }
    // out_ is a direct member and so is const in this method, unlike the inputs behind unique_ptr;
    // the cast evens that out.
    fkit::OutputPin* OutputAt(int i) const override { return i == 0 ? const_cast<MuxOutput*>(&out_) : nullptr; }
    bool ListsOutputsFirst() const override { return true; }

    // Called by an input pin when its connection comes or goes (filter lock held).
    void InputsChanged() { PinsChanged(); }
    // Called by an input pin on its streaming thread.
    HRESULT Write(MuxInput* pin, IMediaSample* sample);
    // Writes the end of the file; what arrives later is refused.
    void Finish();

protected:
    bool IsLiveSource() const override { return false; }
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IConfigAviMux)) {
            *ppv = static_cast<IConfigAviMux*>(this);
        } else if (IsEqualIID(riid, IID_IConfigInterleaving)) {
            *ppv = static_cast<IConfigInterleaving*>(this);
        } else if (IsEqualIID(riid, IID_IMediaSeeking)) {
            *ppv = static_cast<IMediaSeeking*>(this);
        } else if (IsEqualIID(riid, IID_IPersistMediaPropertyBag)) {
            *ppv = static_cast<IPersistMediaPropertyBag*>(this);
        } else if (IsEqualIID(riid, IID_ISpecifyPropertyPages)) {
            *ppv = static_cast<ISpecifyPropertyPages*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The file starts when the graph first runs; every filter is paused by then,
    // so the file writer has its file open.
    HRESULT OnRun(REFERENCE_TIME) override;
    // Whatever stops the multiplexer finishes the file.
    void OnStop() override {
        // The flag is cleared after Finish, not before, because Finish may set it according to the
        // state it sees. Left set, it would keep the next run from starting a file.
        Finish();
        finished_ = false;
    }

private:
    // Only flags for reading positions. With no seeking flag, callers can tell that SetPositions
    // is not on offer.
    static constexpr DWORD kSeekingCaps =
        AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

    MuxOutput out_;
    std::unique_ptr<MuxInput> in_[kInputs];
    LONG master_ = -1;
    bool compatibilityIndex_ = true;
    InterleavingMode mode_ = INTERLEAVE_CAPTURE;
    // In units of 100 nanoseconds, so the default interleave is one second.
    REFERENCE_TIME interleave_ = 10000000, preroll_ = 0;

    CRITICAL_SECTION writeLock_;  // the writer and its output; taken after the filter lock
    // Declared before writer_, which holds a bare pointer to it. Members are destroyed in reverse
    // order, so the writer goes first.
    std::unique_ptr<StreamOutput> output_;
    std::unique_ptr<avimux::AviWriter> writer_;
    // Set by the first failed write. From then on Write turns samples away and OnRun starts no new
    // file, until Finish clears it.
    bool failed_ = false;
    bool finished_ = false;       // the file was ended before the filter stopped
    REFERENCE_TIME written_ = 0;  // the latest stop time written
};

HRESULT MuxInput::OnConnect(const AM_MEDIA_TYPE*) {
    // A connection uses up the free input or changes the last connected one, so the visible pin
    // list may differ.
    mux_->InputsChanged();
    return S_OK;
}

void MuxInput::OnDisconnect() { mux_->InputsChanged(); }

HRESULT MuxInput::OnReceive(IMediaSample* sample) {
    REFERENCE_TIME start = 0, stop = 0;
    // A sample without times cannot be compared with the start and stop settings and goes straight
    // to the file. A sample left out still returns S_OK, so the upstream filter keeps sending.
    if (SUCCEEDED(sample->GetTime(&start, &stop)) && !control_.Allows(start)) return S_OK;
    return mux_->Write(this, sample);
}

// May come while the multiplexer is still running; Finish then blocks further writing until the
// stop.
void MuxOutput::FinishStream() { mux_->Finish(); }

HRESULT AviMux::OnRun(REFERENCE_TIME) {
    fkit::Lock lock(writeLock_);
    if (writer_ || failed_ || finished_) return S_OK;  // running again after a pause: same file
    // Reset only for a new file, after the test above, so that resuming from a pause keeps the
    // reported position.
    written_ = 0;
    ComPtr<IStream> stream = out_.PeerStream();
    if (!stream) return VFW_E_NOT_CONNECTED;
    // Output and writer are built in locals and moved to the members only once Start has
    // succeeded. Write therefore finds either a started writer or none, and an early return leaves
    // the filter without one.
    auto output = std::make_unique<StreamOutput>(stream);
    avimux::AviWriterOptions options;
    options.compatibilityIndex = compatibilityIndex_;
    auto writer = std::make_unique<avimux::AviWriter>(output.get(), options);
    for (int i = 0; i < kInputs; ++i) {
        MuxInput& in = *in_[i];
        // Clears the number from an earlier run, which would otherwise point an unconnected pin at
        // some other input's stream.
        in.stream_ = -1;
        if (!in.IsConnected()) continue;
        const AM_MEDIA_TYPE* mt = in.Type();
        if (IsEqualGUID(mt->majortype, MEDIATYPE_Video)) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            avimux::VideoStreamFormat f;
            memcpy(f.bitmapInfo, &vih->bmiHeader, sizeof f.bitmapInfo);
            f.avgTimePerFrame = vih->AvgTimePerFrame;
            in.stream_ = writer->AddVideoStream(f);
        } else {
            avimux::AudioStreamFormat f;
            const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
            // A full header is followed by cbSize extra bytes; the 16-byte form has no such field
            // and is taken whole.
            size_t bytes = mt->cbFormat >= sizeof(WAVEFORMATEX) ? sizeof(WAVEFORMATEX) + wfx->cbSize : mt->cbFormat;
            // Guards against a cbSize that claims more than the block holds: 18 bytes with a
            // cbSize of 32 would ask for 50 and is cut to 18.
            if (bytes > mt->cbFormat) bytes = mt->cbFormat;
            f.waveFormat.assign(mt->pbFormat, mt->pbFormat + bytes);
            in.stream_ = writer->AddAudioStream(f);
        }
    }
    if (writer->StreamCount() == 0) return VFW_E_NOT_CONNECTED;
    int32_t hr = writer->Start();
    if (hr != 0) {
        // Start may already have written something, so the file is closed and committed before the
        // error goes back. The members stay empty, and a later run tries again.
        writer->Close();
        output->Commit();
        return hr;
    }
    output_ = std::move(output);
    writer_ = std::move(writer);
    return S_OK;
}

// Called by all inputs, each possibly on its own thread. The lock lets one chunk in at a time, so
// chunks land in the file in order of arrival.
HRESULT AviMux::Write(MuxInput* pin, IMediaSample* sample) {
    // Carries the error out of the inner block. The lock is released there before the event is
    // sent, because whoever handles it may stop the graph, and that path needs the same lock in
    // Finish.
    HRESULT failure = S_OK;
    {
        fkit::Lock lock(writeLock_);
        // S_FALSE tells the upstream filter to stop delivering, without raising a second error.
        if (failed_) return S_FALSE;
        // There is no writer before the first run or after Finish, and a pin may have no stream in
        // the file.
        if (!writer_ || pin->stream_ < 0) return VFW_E_WRONG_STATE;
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data))) return E_POINTER;
        // The length is signed; a negative one is written as an empty chunk.
        long size = sample->GetActualDataLength();
        // Every frame the rig's cameras make stands on its own.
        int32_t r = writer_->WriteChunk(pin->stream_, data, size > 0 ? static_cast<size_t>(size) : 0, true);
        if (r == 0) {
            REFERENCE_TIME start = 0, stop = 0;
            // Streams interleave, so a late audio sample may end before the last video one. The
            // maximum keeps the reported position from stepping back.
            if (SUCCEEDED(sample->GetTime(&start, &stop))) written_ = std::max(written_, stop);
            return S_OK;
        }
        failed_ = true;
        // The writer's own size-limit code becomes a Windows error; other results are passed on as
        // HRESULTs.
        failure = r == avimux::kErrorFileTooLarge ? HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) : r;
        // What was written so far stays a playable file.
        writer_->Close();
        // writer_ stays in place after this, so Finish will call Close and Commit once more when
        // the graph stops.
        output_->Commit();
    }
    // Reported once; the graph's owner decides what to do (the application stops).
    NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(failure), 0);
    return S_FALSE;
}

// Can be called more than once and without a writer; it then only updates the flags.
void AviMux::Finish() {
    fkit::Lock lock(writeLock_);
    if (writer_) {
        // Close writes the end of the file through output_, so the commit has to follow it.
        writer_->Close();
        output_->Commit();
    }
    // The writer goes first, since it points at the output.
    writer_.reset();
    output_.reset();
    // Ended while still running (the file writer stopped first): nothing
    // more is written until the filter stops; then the next run starts anew.
    finished_ = State() != State_Stopped;
    // The failure belongs to the file just ended. If the filter is still running, finished_ now
    // does the blocking, in OnRun as well.
    failed_ = false;
}

}  // namespace

HRESULT CreateAviMux(const void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // If the object itself cannot be allocated, QueryNew receives null; no exception is thrown for
    // that allocation.
    return fkit::QueryNew(new (std::nothrow) AviMux(), riid, ppv);
}

}  // namespace standin
