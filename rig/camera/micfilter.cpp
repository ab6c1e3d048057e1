#include "rig/camera/micfilter.h"

#include <cmath>
#include <mmreg.h>

#include "rig/control/rigcontrol.h"

namespace rigcam {

const std::vector<AudioFormat>& AudioCapabilities() {
    static const std::vector<AudioFormat> caps = {{44100, 2}, {44100, 1}, {48000, 2}, {48000, 1}};
    return caps;
}

HRESULT BuildAudioMediaType(const AudioFormat& f, AM_MEDIA_TYPE* mt) {
    ZeroMemory(mt, sizeof *mt);
    auto* wfx = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!wfx) return E_OUTOFMEMORY;
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = static_cast<WORD>(f.channels);
    wfx->nSamplesPerSec = static_cast<DWORD>(f.rate);
    wfx->wBitsPerSample = 16;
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
    for (const AudioFormat& f : AudioCapabilities()) {
        if (f.rate == static_cast<int>(wfx->nSamplesPerSec) && f.channels == wfx->nChannels) {
            if (out) *out = f;
            return true;
        }
    }
    return false;
}

void FillTone(const AudioFormat& f, long long pos, int frames, short* dst) {
    for (int i = 0; i < frames; ++i) {
        // The phase comes from the absolute position, so buffers join seamlessly.
        double phase = std::fmod(static_cast<double>(pos + i) * 440.0 / f.rate, 1.0) * 2.0 * 3.14159265358979;
        short v = static_cast<short>(std::sin(phase) * 8000.0);
        for (int c = 0; c < f.channels; ++c) *dst++ = v;
    }
}

MicPin::MicPin(MicFilter* filter) : StreamingPin(filter, L"Capture", PIN_CATEGORY_CAPTURE), control_(filter) {}

MicPin::~MicPin() { Inactive(); }

HRESULT MicPin::QueryExtra(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IAMStreamConfig)) {
        *ppv = static_cast<IAMStreamConfig*>(this);
    } else if (IsEqualIID(riid, IID_IAMBufferNegotiation)) {
        *ppv = static_cast<IAMBufferNegotiation*>(this);
    } else if (IsEqualIID(riid, IID_IAMStreamControl)) {
        *ppv = static_cast<IAMStreamControl*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

AudioFormat MicPin::CurrentFormat() {
    AudioFormat f;
    if (IsConnected() && ParseAudioMediaType(ConnectedType(), &f)) return f;
    return format_;
}

HRESULT MicPin::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
    if (index != 0) return S_FALSE;
    return BuildAudioMediaType(CurrentFormat(), mt);
}

HRESULT MicPin::CheckMediaType(const AM_MEDIA_TYPE* mt) {
    return ParseAudioMediaType(mt, nullptr) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT MicPin::DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) {
    AudioFormat f;
    if (!ParseAudioMediaType(ConnectedType(), &f)) f = format_;
    int block = f.channels * 2;
    ALLOCATOR_PROPERTIES want = request;
    // 100 ms buffers unless the application asked for its own size.
    long bytes = suggested_.cbBuffer > 0 ? suggested_.cbBuffer : f.rate / 10 * block;
    bytes -= bytes % block;
    if (bytes < block) bytes = block;
    want.cbBuffer = want.cbBuffer > bytes ? want.cbBuffer : bytes;
    long count = suggested_.cBuffers > 0 ? suggested_.cBuffers : 8;
    want.cBuffers = want.cBuffers > count ? want.cBuffers : count;
    if (want.cbAlign < 1) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual_);
    if (FAILED(hr)) return hr;
    bufferBytes_ = bytes;
    return actual_.cbBuffer >= bytes ? S_OK : E_FAIL;
}

HRESULT MicPin::Active() {
    if (!IsConnected()) return S_OK;
    HRESULT hr = OutputPin::Active();
    if (FAILED(hr)) return hr;
    streamFormat_ = CurrentFormat();
    return StartStreamThread();
}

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
        if (newRun_.exchange(false)) origin = now - position * 10000000LL / f.rate;
        // A buffer is ready once the last of its samples was "recorded".
        REFERENCE_TIME ready = origin + (position + frames) * 10000000LL / f.rate;
        if (now < ready) {
            WaitForSingleObject(wake_, static_cast<DWORD>((ready - now + 9999) / 10000));
            continue;
        }
        // A held stream records on but hands nothing on.
        if (!control_.Allows(position * 10000000LL / f.rate)) {
            position += frames;
            continue;
        }
        fkit::ComPtr<IMediaSample> sample;
        if (FAILED(GetDeliveryBuffer(sample.Out()))) continue;
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data))) continue;
        FillTone(f, position, frames, reinterpret_cast<short*>(data));
        sample->SetActualDataLength(frames * block);
        REFERENCE_TIME start = position * 10000000LL / f.rate;
        REFERENCE_TIME stop = (position + frames) * 10000000LL / f.rate;
        sample->SetTime(&start, &stop);
        LONGLONG ms = position, me = position + frames;
        sample->SetMediaTime(&ms, &me);
        sample->SetSyncPoint(TRUE);
        sample->SetDiscontinuity(position == 0);
        Deliver(sample.Get());
        position += frames;
    }
}

STDMETHODIMP MicPin::SetFormat(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    fkit::Lock lock(Filter()->FilterLock());
    if (Filter()->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    AudioFormat f;
    if (!ParseAudioMediaType(pmt, &f)) return VFW_E_INVALIDMEDIATYPE;
    if (IsConnected()) {
        fkit::MediaType mt;
        HRESULT hr = BuildAudioMediaType(f, &mt);
        if (FAILED(hr)) return hr;
        if (!fkit::SameType(mt.Get(), ConnectedType())) {
            hr = Reconnect(mt.Get());
            if (FAILED(hr)) return hr;
        }
    }
    format_ = f;
    return S_OK;
}

STDMETHODIMP MicPin::GetFormat(AM_MEDIA_TYPE** ppmt) {
    if (!ppmt) return E_POINTER;
    fkit::Lock lock(Filter()->FilterLock());
    fkit::MediaType mt;
    HRESULT hr = BuildAudioMediaType(CurrentFormat(), &mt);
    if (FAILED(hr)) return hr;
    *ppmt = fkit::CreateMediaTypeCopy(mt.Get());
    return *ppmt ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP MicPin::GetNumberOfCapabilities(int* count, int* size) {
    if (!count || !size) return E_POINTER;
    *count = static_cast<int>(AudioCapabilities().size());
    *size = sizeof(AUDIO_STREAM_CONFIG_CAPS);
    return S_OK;
}

STDMETHODIMP MicPin::GetStreamCaps(int index, AM_MEDIA_TYPE** ppmt, BYTE* caps) {
    if (!ppmt || !caps) return E_POINTER;
    const auto& all = AudioCapabilities();
    if (index < 0 || index >= static_cast<int>(all.size())) return S_FALSE;
    fkit::MediaType mt;
    HRESULT hr = BuildAudioMediaType(all[index], &mt);
    if (FAILED(hr)) return hr;
    *ppmt = fkit::CreateMediaTypeCopy(mt.Get());
    if (!*ppmt) return E_OUTOFMEMORY;
    auto* c = reinterpret_cast<AUDIO_STREAM_CONFIG_CAPS*>(caps);
    ZeroMemory(c, sizeof *c);
    c->guid = MEDIATYPE_Audio;
    c->MinimumChannels = c->MaximumChannels = static_cast<ULONG>(all[index].channels);
    c->ChannelsGranularity = 1;
    c->MinimumBitsPerSample = c->MaximumBitsPerSample = 16;
    c->BitsPerSampleGranularity = 16;
    c->MinimumSampleFrequency = c->MaximumSampleFrequency = static_cast<ULONG>(all[index].rate);
    c->SampleFrequencyGranularity = 1;
    return S_OK;
}

STDMETHODIMP MicPin::SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    fkit::Lock lock(Filter()->FilterLock());
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    suggested_ = *props;
    return S_OK;
}

STDMETHODIMP MicPin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    fkit::Lock lock(Filter()->FilterLock());
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    *props = actual_;
    return S_OK;
}

MicFilter::MicFilter() : BaseFilter(rig::Microphone().clsid) { pin_ = std::make_unique<MicPin>(this); }

MicFilter::~MicFilter() {
    Stop();
    pin_.reset();
}

}  // namespace rigcam
