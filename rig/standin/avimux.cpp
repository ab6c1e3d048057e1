#include "rig/standin/avimux.h"

#include <dshow.h>
#include <mmreg.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "rig/avimux/aviwriter.h"
#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"

namespace standin {

namespace {

std::atomic<long> g_live{0};
constexpr int kInputs = static_cast<int>(avimux::AviWriter::kMaxStreams);

class AviMux;

void InputName(int index, wchar_t (&name)[16]) { swprintf(name, 16, L"Input %02d", index + 1); }

// The writer's bytes go through the file writer's pin.
class StreamOutput final : public avimux::AviOutput {
public:
    explicit StreamOutput(ComPtr<IStream> stream) : stream_(stream) {}
    int32_t WriteAt(uint64_t offset, const void* data, size_t size) override {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        HRESULT hr = stream_->Seek(at, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        const auto* p = static_cast<const BYTE*>(data);
        while (size > 0) {
            ULONG part = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size), done = 0;
            hr = stream_->Write(p, part, &done);
            if (FAILED(hr)) return hr;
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

class MuxInput final : public IPin, public IMemInputPin {
public:
    MuxInput(AviMux* f, int index) : f_(f) { InputName(index, name_); }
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
        size_t bytes = (lstrlenW(name_) + 1) * sizeof(wchar_t);
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (!*id) return E_OUTOFMEMORY;
        memcpy(*id, name_, bytes);
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override { return Acceptable(mt) ? S_OK : S_FALSE; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** e) override { return fkit::CreateEmptyMediaTypeEnumerator(e); }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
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

    static bool Acceptable(const AM_MEDIA_TYPE* mt) {
        if (!mt || !mt->pbFormat) return false;
        if (IsEqualGUID(mt->majortype, MEDIATYPE_Video))
            return IsEqualGUID(mt->formattype, FORMAT_VideoInfo) && mt->cbFormat >= sizeof(VIDEOINFOHEADER);
        if (IsEqualGUID(mt->majortype, MEDIATYPE_Audio))
            return IsEqualGUID(mt->formattype, FORMAT_WaveFormatEx) && mt->cbFormat >= sizeof(WAVEFORMAT) + 2;
        return false;
    }
    bool IsConnected() const { return peer_.Get() != nullptr; }
    const AM_MEDIA_TYPE* Type() const { return mt_.Get(); }

    int stream_ = -1;  // the file's stream while the graph runs

private:
    AviMux* f_;
    wchar_t name_[16];
    ComPtr<IPin> peer_;
    fkit::MediaType mt_;
};

class MuxOutput final : public fkit::OutputPin {
public:
    explicit MuxOutput(fkit::BaseFilter* f) : OutputPin(f, L"AVI Out", GUID_NULL) {}
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0) return S_FALSE;
        ZeroMemory(mt, sizeof *mt);
        mt->majortype = MEDIATYPE_Stream;
        mt->subtype = MEDIASUBTYPE_Avi;
        mt->bFixedSizeSamples = FALSE;
        mt->lSampleSize = 1;
        mt->formattype = GUID_NULL;
        return S_OK;
    }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return mt && IsEqualGUID(mt->majortype, MEDIATYPE_Stream) &&
                       (IsEqualGUID(mt->subtype, MEDIASUBTYPE_Avi) || IsEqualGUID(mt->subtype, GUID_NULL))
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        ALLOCATOR_PROPERTIES want = request, actual{};
        if (want.cBuffers < 1) want.cBuffers = 1;
        if (want.cbBuffer < 65536) want.cbBuffer = 65536;
        if (want.cbAlign < 1) want.cbAlign = 1;
        return alloc->SetProperties(&want, &actual);
    }
    // The file writer's pin as a stream, or null.
    ComPtr<IStream> PeerStream() {
        ComPtr<IPin> peer;
        ComPtr<IStream> stream;
        if (SUCCEEDED(ConnectedTo(peer.Out()))) peer->QueryInterface(IID_IStream, stream.OutVoid());
        return stream;
    }
};

// Snapshot of the pins a filter shows at one moment.
class PinList final : public fkit::SingleUnknown<IEnumPins> {
public:
    PinList(std::vector<ComPtr<IPin>> pins, ULONG pos)
        : SingleUnknown(IID_IEnumPins), pins_(std::move(pins)), pos_(pos) {
        ++fkit::g_objectCount;
    }
    ~PinList() override { --fkit::g_objectCount; }
    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
        if (!pins || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        while (n < count && pos_ < pins_.size()) {
            pins[n] = pins_[pos_++].Get();
            pins[n++]->AddRef();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        pos_ += count;
        if (pos_ > pins_.size()) {
            pos_ = static_cast<ULONG>(pins_.size());
            return S_FALSE;
        }
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        pos_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) PinList(pins_, pos_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::vector<ComPtr<IPin>> pins_;
    ULONG pos_;
};

class AviMux final : public fkit::BaseFilter, public IConfigAviMux, public IConfigInterleaving {
public:
    AviMux() : BaseFilter(CLSID_AviDest), out_(this) {
        for (int i = 0; i < kInputs; ++i) in_[i] = std::make_unique<MuxInput>(this, i);
        InitializeCriticalSection(&writeLock_);
        ++g_live;
    }
    ~AviMux() override {
        Stop();
        DeleteCriticalSection(&writeLock_);
        --g_live;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    // Connected inputs, one free input (while there is room), the output.
    STDMETHODIMP EnumPins(IEnumPins** e) override {
        if (!e) return E_POINTER;
        std::vector<ComPtr<IPin>> pins;
        {
            fkit::Lock lock(FilterLock());
            for (int i = 0; i < VisibleInputs(); ++i) pins.push_back(ComPtr<IPin>(in_[i].get()));
        }
        pins.push_back(ComPtr<IPin>(&out_));
        *e = new (std::nothrow) PinList(std::move(pins), 0);
        return *e ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override {
        if (!id || !pin) return E_POINTER;
        *pin = nullptr;
        fkit::Lock lock(FilterLock());
        for (int i = 0; i < VisibleInputs(); ++i) {
            wchar_t name[16];
            InputName(i, name);
            if (lstrcmpW(name, id) == 0) {
                *pin = in_[i].get();
                (*pin)->AddRef();
                return S_OK;
            }
        }
        return BaseFilter::FindPin(id, pin);
    }
    STDMETHODIMP Stop() override {
        fkit::Lock lock(FilterLock());
        HRESULT hr = BaseFilter::Stop();
        Finish();
        return hr;
    }

    // IConfigAviMux
    STDMETHODIMP SetMasterStream(LONG stream) override {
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

    int PinCount() const override { return 1; }
    fkit::OutputPin* PinAt(int i) const override { return i == 0 ? const_cast<MuxOutput*>(&out_) : nullptr; }

    // Called by an input pin on its streaming thread.
    HRESULT Write(MuxInput* pin, IMediaSample* sample);

protected:
    bool IsLiveSource() const override { return false; }
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IConfigAviMux)) {
            *ppv = static_cast<IConfigAviMux*>(this);
        } else if (IsEqualIID(riid, IID_IConfigInterleaving)) {
            *ppv = static_cast<IConfigInterleaving*>(this);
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

private:
    int VisibleInputs() const {
        int n = 0;
        while (n < kInputs && in_[n]->IsConnected()) ++n;
        return n < kInputs ? n + 1 : n;
    }
    void Finish();
    void Abort(HRESULT hr);

    MuxOutput out_;
    std::unique_ptr<MuxInput> in_[kInputs];
    LONG master_ = -1;
    bool compatibilityIndex_ = true;
    InterleavingMode mode_ = INTERLEAVE_CAPTURE;
    REFERENCE_TIME interleave_ = 10000000, preroll_ = 0;

    CRITICAL_SECTION writeLock_;  // the writer and its output; taken after the filter lock
    std::unique_ptr<StreamOutput> output_;
    std::unique_ptr<avimux::AviWriter> writer_;
    bool failed_ = false;
};

STDMETHODIMP MuxInput::QueryInterface(REFIID riid, void** ppv) {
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
STDMETHODIMP_(ULONG) MuxInput::AddRef() { return f_->AddRef(); }
STDMETHODIMP_(ULONG) MuxInput::Release() { return f_->Release(); }

STDMETHODIMP MuxInput::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (!connector || !mt) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    if (peer_) return VFW_E_ALREADY_CONNECTED;
    if (f_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!Acceptable(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = mt_.Set(mt);
    if (FAILED(hr)) return hr;
    peer_ = ComPtr<IPin>(connector);
    return S_OK;
}

STDMETHODIMP MuxInput::Disconnect() {
    fkit::Lock lock(f_->FilterLock());
    if (f_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!peer_) return S_FALSE;
    peer_.Reset();
    mt_.Clear();
    return S_OK;
}

STDMETHODIMP MuxInput::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    *pin = peer_.Get();
    if (!*pin) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
}

STDMETHODIMP MuxInput::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    if (!peer_) {
        ZeroMemory(mt, sizeof *mt);
        return VFW_E_NOT_CONNECTED;
    }
    return fkit::CopyMediaType(mt, mt_.Get());
}

STDMETHODIMP MuxInput::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = f_;
    f_->AddRef();
    info->dir = PINDIR_INPUT;
    lstrcpynW(info->achName, name_, MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP MuxInput::Receive(IMediaSample* sample) {
    if (!sample) return E_POINTER;
    return f_->Write(this, sample);
}

HRESULT AviMux::OnRun(REFERENCE_TIME) {
    fkit::Lock lock(writeLock_);
    if (writer_ || failed_) return S_OK;  // running again after a pause: same file
    ComPtr<IStream> stream = out_.PeerStream();
    if (!stream) return VFW_E_NOT_CONNECTED;
    auto output = std::make_unique<StreamOutput>(stream);
    avimux::AviWriterOptions options;
    options.compatibilityIndex = compatibilityIndex_;
    auto writer = std::make_unique<avimux::AviWriter>(output.get(), options);
    for (int i = 0; i < kInputs; ++i) {
        MuxInput& in = *in_[i];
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
            size_t bytes = mt->cbFormat >= sizeof(WAVEFORMATEX) ? sizeof(WAVEFORMATEX) + wfx->cbSize : mt->cbFormat;
            if (bytes > mt->cbFormat) bytes = mt->cbFormat;
            f.waveFormat.assign(mt->pbFormat, mt->pbFormat + bytes);
            in.stream_ = writer->AddAudioStream(f);
        }
    }
    if (writer->StreamCount() == 0) return VFW_E_NOT_CONNECTED;
    int32_t hr = writer->Start();
    if (hr != 0) {
        writer->Close();
        output->Commit();
        return hr;
    }
    output_ = std::move(output);
    writer_ = std::move(writer);
    return S_OK;
}

void AviMux::Abort(HRESULT hr) {
    // Reported once; the graph's owner decides what to do (the application stops).
    ComPtr<IMediaEventSink> sink;
    if (Graph() && SUCCEEDED(Graph()->QueryInterface(IID_IMediaEventSink, sink.OutVoid())))
        sink->Notify(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
}

HRESULT AviMux::Write(MuxInput* pin, IMediaSample* sample) {
    HRESULT failure = S_OK;
    {
        fkit::Lock lock(writeLock_);
        if (failed_) return S_FALSE;
        if (!writer_ || pin->stream_ < 0) return VFW_E_WRONG_STATE;
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data))) return E_POINTER;
        long size = sample->GetActualDataLength();
        // Every frame the rig's cameras make stands on its own.
        int32_t r = writer_->WriteChunk(pin->stream_, data, size > 0 ? static_cast<size_t>(size) : 0, true);
        if (r == 0) return S_OK;
        failed_ = true;
        failure = r == avimux::kErrorFileTooLarge ? HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) : r;
        // What was written so far stays a playable file.
        writer_->Close();
        output_->Commit();
    }
    Abort(failure);
    return S_FALSE;
}

void AviMux::Finish() {
    fkit::Lock lock(writeLock_);
    if (writer_) {
        writer_->Close();
        output_->Commit();
    }
    writer_.reset();
    output_.reset();
    failed_ = false;
}

}  // namespace

long LiveMuxes() { return g_live; }

HRESULT CreateAviMux(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return fkit::QueryNew(new (std::nothrow) AviMux(), riid, ppv);
}

}  // namespace standin
