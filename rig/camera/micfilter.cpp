/*
 * Implements a capture filter that acts as a microphone and delivers a generated 16-bit PCM tone
 * in real time. AudioCapabilities is the single list of formats: the format table offers it, and
 * parsing accepts nothing outside it. On connection DecideBufferSize settles the buffer size,
 * PrepareStream takes a copy of the format, and StreamLoop paces and stamps the buffers from a
 * running sample position. The position drives the tone, the time stamps and the media times
 * alike, so they cannot drift apart.
 */
#include "rig/camera/micfilter.h"

#include <cmath>
#include <mmreg.h>

#include "rig/control/rigcontrol.h"

namespace rigcam {

// The order matters, because a position in this list is the capability index that
// AudioTable::Entry receives.
const std::vector<AudioFormat>& AudioCapabilities() {
    static const std::vector<AudioFormat> caps = {{44100, 2}, {44100, 1}, {48000, 2}, {48000, 1}};
    return caps;
}

HRESULT BuildAudioMediaType(const AudioFormat& f, AM_MEDIA_TYPE* mt) {
    // Zeroed before the allocation, so a failed call leaves an empty media type with nothing to
    // free.
    ZeroMemory(mt, sizeof *mt);
    // A media type's format block is released with CoTaskMemFree, so it has to come from the COM
    // task allocator.
    auto* wfx = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!wfx) return E_OUTOFMEMORY;
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = static_cast<WORD>(f.channels);
    wfx->nSamplesPerSec = static_cast<DWORD>(f.rate);
    wfx->wBitsPerSample = 16;
    // Two bytes per 16-bit sample and channel: 44100 Hz stereo gives a block of 4 and 176400 bytes
    // per second.
    wfx->nBlockAlign = static_cast<WORD>(f.channels * 2);
    wfx->nAvgBytesPerSec = wfx->nSamplesPerSec * wfx->nBlockAlign;
    wfx->cbSize = 0;
    mt->majortype = MEDIATYPE_Audio;
    mt->subtype = MEDIASUBTYPE_PCM;
    mt->bFixedSizeSamples = TRUE;
    mt->lSampleSize = wfx->nBlockAlign;
    mt->formattype = FORMAT_WaveFormatEx;
    mt->cbFormat = sizeof(WAVEFORMATEX);
    mt->pbFormat = reinterpret_cast<BYTE*>(wfx);
    return S_OK;
}

bool ParseAudioMediaType(const AM_MEDIA_TYPE* mt, AudioFormat* out) {
    if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Audio) || !IsEqualGUID(mt->subtype, MEDIASUBTYPE_PCM) ||
        !IsEqualGUID(mt->formattype, FORMAT_WaveFormatEx) || mt->cbFormat < sizeof(WAVEFORMAT) || !mt->pbFormat)
        return false;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    if (wfx->wFormatTag != WAVE_FORMAT_PCM || wfx->wBitsPerSample != 16) return false;
    // Rate and channel count must both equal a listed entry, so 22050 Hz mono is refused although
    // it is valid PCM. out may be null when only the verdict is wanted.
    for (const AudioFormat& f : AudioCapabilities()) {
        if (f.rate == static_cast<int>(wfx->nSamplesPerSec) && f.channels == wfx->nChannels) {
            if (out) *out = f;
            return true;
        }
    }
    return false;
}

namespace {

class AudioTable final : public fkit::FormatTable {
public:
    int Count() const override { return static_cast<int>(AudioCapabilities().size()); }
    int CapsSize() const override { return sizeof(AUDIO_STREAM_CONFIG_CAPS); }
    HRESULT Entry(int index, AM_MEDIA_TYPE* mt, BYTE* caps) const override {
        const AudioFormat& f = AudioCapabilities()[index];
        HRESULT hr = BuildAudioMediaType(f, mt);
        // With null caps only the media type is wanted, and it is already built.
        if (FAILED(hr) || !caps) return hr;
        auto* c = reinterpret_cast<AUDIO_STREAM_CONFIG_CAPS*>(caps);
        ZeroMemory(c, sizeof *c);
        c->guid = MEDIATYPE_Audio;
        // Minimum equals maximum here and for the fields below because an entry describes one
        // fixed format, not a range.
        c->MinimumChannels = c->MaximumChannels = static_cast<ULONG>(f.channels);
        c->ChannelsGranularity = 1;
        c->MinimumBitsPerSample = c->MaximumBitsPerSample = 16;
        c->BitsPerSampleGranularity = 16;
        c->MinimumSampleFrequency = c->MaximumSampleFrequency = static_cast<ULONG>(f.rate);
        c->SampleFrequencyGranularity = 1;
        return S_OK;
    }
    // The result is rebuilt from the matched table entry, so inconsistent derived fields in the
    // caller's type, such as the byte rate, are not carried over. A null out only checks the type.
    HRESULT Normalize(const AM_MEDIA_TYPE* mt, AM_MEDIA_TYPE* out) const override {
        AudioFormat f;
        if (!ParseAudioMediaType(mt, &f)) return VFW_E_INVALIDMEDIATYPE;
        return out ? BuildAudioMediaType(f, out) : S_OK;
    }
};

}  // namespace

const fkit::FormatTable& AudioFormatTable() {
    static const AudioTable table;
    return table;
}

// dst must have room for frames * channels shorts, as every channel gets the same value. fmod
// keeps only the fraction of a cycle: at 44100 Hz, position 44100 is exactly 440 cycles, so the
// phase is 0 again and the sine's argument stays small however long the stream runs.
void FillTone(const AudioFormat& f, long long pos, int frames, short* dst) {
    for (int i = 0; i < frames; ++i) {
        // The phase comes from the absolute position, so buffers join seamlessly.
        double phase = std::fmod(static_cast<double>(pos + i) * 440.0 / f.rate, 1.0) * 2.0 * 3.14159265358979;
        short v = static_cast<short>(std::sin(phase) * 8000.0);
        for (int c = 0; c < f.channels; ++c) *dst++ = v;
    }
}

MicPin::MicPin(MicFilter* filter)
    : StreamConfigPin(filter, L"Capture", PIN_CATEGORY_CAPTURE, AudioFormatTable()), control_(filter) {}

// Called here because StreamLoop uses members of this class, which no longer exist once the base
// destructor runs.
MicPin::~MicPin() { Inactive(); }

HRESULT MicPin::QueryExtra(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IAMBufferNegotiation)) {
        *ppv = static_cast<IAMBufferNegotiation*>(this);
    } else if (IsEqualIID(riid, IID_IAMStreamControl)) {
        *ppv = static_cast<IAMStreamControl*>(this);
    } else {
        return StreamConfigPin::QueryExtra(riid, ppv);
    }
    // Reached only when one of the two interfaces above was handed out; the base call returns on
    // its own path.
    AddRef();
    return S_OK;
}

// If there is no current type or it does not parse, the default-constructed AudioFormat is
// returned.
AudioFormat MicPin::CurrentFormat() {
    AudioFormat f;
    fkit::MediaType mt;
    if (SUCCEEDED(CurrentType(&mt))) ParseAudioMediaType(mt.Get(), &f);
    return f;
}

HRESULT MicPin::DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) {
    const AudioFormat f = CurrentFormat();
    int block = f.channels * 2;
    ALLOCATOR_PROPERTIES want = request;
    // 100 ms buffers unless the application asked for its own size.
    long bytes = suggested_.cbBuffer > 0 ? suggested_.cbBuffer : f.rate / 10 * block;
    // Rounds down to whole frames, so a suggested 1001 bytes becomes 1000 in stereo. The next line
    // makes sure at least one frame is left.
    bytes -= bytes % block;
    if (bytes < block) bytes = block;
    // The downstream pin's request is a lower bound: the larger of the two wins, for the size and
    // for the count.
    want.cbBuffer = want.cbBuffer > bytes ? want.cbBuffer : bytes;
    long count = suggested_.cBuffers > 0 ? suggested_.cBuffers : 8;
    want.cBuffers = want.cBuffers > count ? want.cBuffers : count;
    if (want.cbAlign < 1) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual_);
    if (FAILED(hr)) return hr;
    // Keeps the size chosen here, not the possibly larger one granted, so a bigger allocator
    // buffer does not lengthen the interval between deliveries.
    bufferBytes_ = bytes;
    // An allocator may succeed and still grant less than was asked, and StreamLoop would then
    // write past the end of a sample.
    return actual_.cbBuffer >= bytes ? S_OK : E_FAIL;
}

void MicPin::PrepareStream() { streamFormat_ = CurrentFormat(); }

void MicPin::StreamLoop() {
    const AudioFormat f = streamFormat_;
    const int block = f.channels * 2;
    const int frames = static_cast<int>(bufferBytes_ / block);
    long long position = 0;     // samples delivered since the stream began
    REFERENCE_TIME origin = 0;  // reference time of sample 0
    while (!exit_) {
        if (!running_) {
            WaitForSingleObject(wake_, INFINITE);
            continue;
        }
        REFERENCE_TIME now = Now();
        // After a new run, sample times continue from position instead of restarting at zero. With
        // 44100 samples already delivered at 44100 Hz, origin lies one second before now. The
        // exchange reads and clears the flag in one step.
        if (newRun_.exchange(false)) origin = now - position * 10000000LL / f.rate;
        // A buffer is ready once the last of its samples was "recorded".
        REFERENCE_TIME ready = origin + (position + frames) * 10000000LL / f.rate;
        if (now < ready) {
            // Converts 100 ns units to milliseconds and rounds up; rounding down would give a wait
            // of 0 for the last fraction and spin. If wake_ ends the wait early, the loop tests
            // everything again.
            WaitForSingleObject(wake_, static_cast<DWORD>((ready - now + 9999) / 10000));
            continue;
        }
        // A held stream records on but hands nothing on.
        if (!control_.Allows(position * 10000000LL / f.rate)) {
            // Advancing the position lets time pass while held, so later buffers carry their true
            // times.
            position += frames;
            continue;
        }
        fkit::ComPtr<IMediaSample> sample;
        if (FAILED(GetDeliveryBuffer(sample.Out()))) {
            // A downstream filter that stopped first decommits the allocator;
            // wait for this filter's own stop instead of spinning.
            WaitForSingleObject(wake_, static_cast<DWORD>(frames * 1000LL / f.rate) + 1);
            continue;
        }
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data))) continue;
        FillTone(f, position, frames, reinterpret_cast<short*>(data));
        sample->SetActualDataLength(frames * block);
        REFERENCE_TIME start = position * 10000000LL / f.rate;
        // Both stamps are computed from the sample position, not by adding durations, so rounding
        // errors do not build up and this stop equals the next buffer's start. At 44100 Hz,
        // position 4410 with 4410 frames runs from 1000000 to 2000000.
        REFERENCE_TIME stop = (position + frames) * 10000000LL / f.rate;
        sample->SetTime(&start, &stop);
        // Media times count samples, not time units.
        LONGLONG ms = position, me = position + frames;
        sample->SetMediaTime(&ms, &me);
        sample->SetSyncPoint(TRUE);
        sample->SetDiscontinuity(position == 0);
        Deliver(sample.Get());
        position += frames;
    }
}

STDMETHODIMP MicPin::SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    fkit::Lock lock(Filter()->FilterLock());
    // DecideBufferSize reads the suggestion while connecting, so one made later would have no
    // effect on the existing connection.
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    suggested_ = *props;
    return S_OK;
}

STDMETHODIMP MicPin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    fkit::Lock lock(Filter()->FilterLock());
    // actual_ is what the allocator granted in DecideBufferSize, so it describes a live connection
    // only.
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    *props = actual_;
    return S_OK;
}

MicFilter::MicFilter() : BaseFilter(rig::Microphone().clsid) { pin_ = std::make_unique<MicPin>(this); }

MicFilter::~MicFilter() {
    // Streaming is stopped first, and the pin is destroyed while the filter still exists, because
    // the pin holds a pointer back to it.
    Stop();
    pin_.reset();
}

HRESULT MicFilter::QueryExtra(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IAMFilterMiscFlags))
        *ppv = static_cast<IAMFilterMiscFlags*>(this);
    else if (IsEqualIID(riid, IID_IPersistPropertyBag))
        *ppv = static_cast<IPersistPropertyBag*>(this);
    else
        return BaseFilter::QueryExtra(riid, ppv);
    AddRef();
    return S_OK;
}

// A wave input id, when the bag has one, must name this device.
STDMETHODIMP MicFilter::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    // The type set before Read tells the bag which type is wanted. A bag without the value is
    // accepted below.
    v.vt = VT_I4;
    if (FAILED(bag->Read(L"WaveInId", &v, log))) return S_OK;
    HRESULT hr = S_OK;
    // The bag may still return another type, so the value is converted in place; text holding a
    // number works as well.
    if (FAILED(VariantChangeType(&v, &v, 0, VT_I4)) || static_cast<DWORD>(v.lVal) != rig::kMicrophoneWaveInId)
        hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Releases whatever the variant holds, such as a string whose conversion failed.
    VariantClear(&v);
    return hr;
}

STDMETHODIMP MicFilter::Save(IPropertyBag* bag, BOOL, BOOL) {
    if (!bag) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = static_cast<LONG>(rig::kMicrophoneWaveInId);
    return bag->Write(L"WaveInId", &v);
}

}  // namespace rigcam
