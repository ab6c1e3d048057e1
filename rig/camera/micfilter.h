// The virtual microphone: an audio capture source with one PCM capture pin
// (44.1 and 48 kHz, 16-bit, mono and stereo) that delivers a tone whose time
// stamps follow the sample count.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/streamconfig.h"
#include "rig/filterkit/streamcontrol.h"

namespace rigcam {

struct AudioFormat {
    int rate = 44100;
    int channels = 2;
};

const std::vector<AudioFormat>& AudioCapabilities();
HRESULT BuildAudioMediaType(const AudioFormat& f, AM_MEDIA_TYPE* mt);
bool ParseAudioMediaType(const AM_MEDIA_TYPE* mt, AudioFormat* out);
// The capabilities as the filter kit's IAMStreamConfig reads them.
const fkit::FormatTable& AudioFormatTable();
// Fills frames of 16-bit PCM with a 440 Hz tone starting at sample position `pos`.
void FillTone(const AudioFormat& f, long long pos, int frames, short* dst);

class MicFilter;

class MicPin : public fkit::StreamConfigPin, public IAMBufferNegotiation, public IAMStreamControl {
public:
    explicit MicPin(MicFilter* filter);
    ~MicPin() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }

    STDMETHODIMP SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* props) override;
    STDMETHODIMP GetAllocatorProperties(ALLOCATOR_PROPERTIES* props) override;
    STDMETHODIMP StartAt(const REFERENCE_TIME* start, DWORD cookie) override { return control_.StartAt(start, cookie); }
    STDMETHODIMP StopAt(const REFERENCE_TIME* stop, BOOL sendExtra, DWORD cookie) override {
        return control_.StopAt(stop, sendExtra, cookie);
    }
    STDMETHODIMP GetInfo(AM_STREAM_INFO* info) override { return control_.GetInfo(info); }

    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override;

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;

private:
    void PrepareStream() override;
    void StreamLoop() override;
    AudioFormat CurrentFormat();  // under the filter lock

    ALLOCATOR_PROPERTIES suggested_{};
    ALLOCATOR_PROPERTIES actual_{};
    AudioFormat streamFormat_;
    long bufferBytes_ = 0;
    fkit::StreamControl control_;
};

// As an audio capture driver's filter: a source (IAMFilterMiscFlags) that
// takes its moniker's values (IPersistPropertyBag; "WaveInId" names the
// device).
class MicFilter : public fkit::BaseFilter, public IAMFilterMiscFlags, public IPersistPropertyBag {
public:
    MicFilter();
    ~MicFilter() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }
    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }
    // IPersist (of both IBaseFilter and IPersistPropertyBag)
    STDMETHODIMP GetClassID(CLSID* clsid) override { return BaseFilter::GetClassID(clsid); }
    // IPersistPropertyBag
    STDMETHODIMP InitNew() override { return S_OK; }
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

    int OutputCount() const override { return 1; }
    fkit::OutputPin* OutputAt(int i) const override { return i == 0 ? pin_.get() : nullptr; }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;

private:
    std::unique_ptr<MicPin> pin_;
};

}  // namespace rigcam
