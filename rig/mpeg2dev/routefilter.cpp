/*
 * Builds filters whose pins exist to be found, matched and connected, while no media is processed:
 * inputs drop what they receive, and nothing here makes samples for the outputs. PlanFor turns a
 * device id into a list of pin plans, RouteFilter creates one pin per plan, and each pin answers
 * questions about types and mediums from its own copy. RegisterWithMapper separately announces one
 * of these devices to the system's filter mapper, and what it writes there repeats part of that
 * device's plan, so the two have to be changed together.
 */
#include "rig/mpeg2dev/routefilter.h"

#include <dshow.h>
#include <mmreg.h>

#include <memory>
#include <new>
#include <vector>

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/kspin.h"

namespace rigmpeg2 {

namespace {

using rig::Mpeg2DeviceId;

// Describes one pin. A null sub lets the pin take every subtype of its major type; any other value
// is both what the pin offers and the only subtype it takes.
struct PinPlan {
    const wchar_t* name;
    PIN_DIRECTION dir;
    GUID major;
    GUID sub;
    std::vector<REGPINMEDIUM> mediums;
};

struct FilterPlan {
    // The order matters: within each direction, pins get their index in the order they are listed
    // here.
    std::vector<PinPlan> pins;
    bool refuses = false;  // no pin takes or offers any connection
};

FilterPlan PlanFor(Mpeg2DeviceId id) {
    // Pins are meant to pair up by a medium they share: the output of PlainSpecialB and the video
    // input of EncoderBusB both carry busB, while an encoder on std has none in common with that
    // output.
    const REGPINMEDIUM std = fkit::StandardMedium(), busA = fkit::Medium(rig::kMediumBusA, 1),
                       busB = fkit::Medium(rig::kMediumBusB, 2);
    const GUID video = MEDIATYPE_Video, audio = MEDIATYPE_Audio, stream = MEDIATYPE_Stream;
    // Shared by the devices that give a finished program stream. It stays on the standard medium
    // even where the input sits on a bus.
    const PinPlan streamOut = {L"MPEG-2 Out", PINDIR_OUTPUT, stream, MEDIASUBTYPE_MPEG2_PROGRAM, {std}};
    switch (id) {
        case Mpeg2DeviceId::PlainStandard:
            return {{{L"Video", PINDIR_OUTPUT, video, MEDIASUBTYPE_RGB24, {std}}}};
        case Mpeg2DeviceId::PlainStandardSpecial:
            // The single pin lists two mediums, so it has one in common with inputs on std as well
            // as with inputs on busA.
            return {{{L"Video", PINDIR_OUTPUT, video, MEDIASUBTYPE_RGB24, {std, busA}}}};
        case Mpeg2DeviceId::PlainSpecialB:
            return {{{L"Video", PINDIR_OUTPUT, video, MEDIASUBTYPE_RGB24, {busB}}}};
        case Mpeg2DeviceId::PlainAvStandard:
            return {{{L"Video", PINDIR_OUTPUT, video, MEDIASUBTYPE_RGB24, {std}},
                     {L"Audio", PINDIR_OUTPUT, audio, MEDIASUBTYPE_PCM, {std}}}};
        case Mpeg2DeviceId::PlainAvSpecialA:
            return {{{L"Video", PINDIR_OUTPUT, video, MEDIASUBTYPE_RGB24, {busA}},
                     {L"Audio", PINDIR_OUTPUT, audio, MEDIASUBTYPE_PCM, {busA}}}};
        case Mpeg2DeviceId::EncoderStream:
            return {{{L"Video In", PINDIR_INPUT, video, GUID_NULL, {std}}, streamOut}};
        case Mpeg2DeviceId::EncoderBusA:
            return {{{L"Video In", PINDIR_INPUT, video, GUID_NULL, {busA}}, streamOut}};
        case Mpeg2DeviceId::EncoderBusB:
            return {{{L"Video In", PINDIR_INPUT, video, GUID_NULL, {busB}}, streamOut}};
        case Mpeg2DeviceId::EncoderAv:
            return {{{L"Video In", PINDIR_INPUT, video, GUID_NULL, {std}},
                     {L"Audio In", PINDIR_INPUT, audio, GUID_NULL, {std}},
                     streamOut}};
        case Mpeg2DeviceId::EncoderElementary:
            // Gives video and audio as separate streams, whose types and medium match the two
            // inputs of Multiplexer; a program stream takes both filters.
            return {{{L"Video In", PINDIR_INPUT, video, GUID_NULL, {std}},
                     {L"Video Out", PINDIR_OUTPUT, video, MEDIASUBTYPE_MPEG2_VIDEO, {std}},
                     {L"Audio Out", PINDIR_OUTPUT, audio, MEDIASUBTYPE_MPEG2_AUDIO, {std}}}};
        case Mpeg2DeviceId::EncoderRefusing:
            // The same pins as EncoderStream, but every connection fails, so a search that picks
            // this device by its mediums finds out only when it tries to connect.
            return {{{L"Video In", PINDIR_INPUT, video, GUID_NULL, {std}}, streamOut}, true};
        case Mpeg2DeviceId::AudioEncoder:
            return {{{L"Audio In", PINDIR_INPUT, audio, GUID_NULL, {std}},
                     {L"Audio Out", PINDIR_OUTPUT, audio, MEDIASUBTYPE_MPEG2_AUDIO, {std}}}};
        case Mpeg2DeviceId::EncoderVideoBusA:
            // Together with AudioEncoderBusA this takes both outputs of PlainAvSpecialA, one
            // filter for each, and hands on standard outputs that fit Multiplexer.
            return {{{L"Video In", PINDIR_INPUT, video, GUID_NULL, {busA}},
                     {L"Video Out", PINDIR_OUTPUT, video, MEDIASUBTYPE_MPEG2_VIDEO, {std}}}};
        case Mpeg2DeviceId::AudioEncoderBusA:
            return {{{L"Audio In", PINDIR_INPUT, audio, GUID_NULL, {busA}},
                     {L"Audio Out", PINDIR_OUTPUT, audio, MEDIASUBTYPE_MPEG2_AUDIO, {std}}}};
        case Mpeg2DeviceId::MultiplexerRefusing:
            return {{{L"Video In", PINDIR_INPUT, video, MEDIASUBTYPE_MPEG2_VIDEO, {std}}, streamOut}, true};
        case Mpeg2DeviceId::Multiplexer:
            return {{{L"Video In", PINDIR_INPUT, video, MEDIASUBTYPE_MPEG2_VIDEO, {std}},
                     {L"Audio In", PINDIR_INPUT, audio, MEDIASUBTYPE_MPEG2_AUDIO, {std}},
                     streamOut}};
        default:
            // An id without a plan, Camera among them, gives a filter with no pins rather than an
            // error.
            return {};
    }
}

// The full type an output pin offers.
HRESULT FillType(const PinPlan& plan, AM_MEDIA_TYPE* mt) {
    // Starts from a type without a format block; only RGB24 and PCM add one, and the other
    // subtypes keep FORMAT_None and a sample size of 1. An input whose plan has a null subtype
    // thus offers a partial type that names just the major type.
    ZeroMemory(mt, sizeof *mt);
    mt->majortype = plan.major;
    mt->subtype = plan.sub;
    mt->bFixedSizeSamples = TRUE;
    mt->lSampleSize = 1;
    mt->formattype = FORMAT_None;
    if (IsEqualGUID(plan.sub, MEDIASUBTYPE_RGB24)) {
        auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        // The format type and size are set only after the allocation, so on failure the caller
        // gets a type with no format block to free. On success the block belongs to the caller.
        if (!vih) return E_OUTOFMEMORY;
        ZeroMemory(vih, sizeof *vih);
        vih->AvgTimePerFrame = 400000;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = 320;
        vih->bmiHeader.biHeight = 240;
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = 24;
        // One frame is 230400 bytes, and the sample size below is taken from it.
        vih->bmiHeader.biSizeImage = 320 * 240 * 3;
        mt->lSampleSize = vih->bmiHeader.biSizeImage;
        mt->formattype = FORMAT_VideoInfo;
        mt->cbFormat = sizeof *vih;
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    } else if (IsEqualGUID(plan.sub, MEDIASUBTYPE_PCM)) {
        auto* wf = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        if (!wf) return E_OUTOFMEMORY;
        ZeroMemory(wf, sizeof *wf);
        wf->wFormatTag = WAVE_FORMAT_PCM;
        wf->nChannels = 2;
        wf->nSamplesPerSec = 48000;
        wf->wBitsPerSample = 16;
        // Two channels of 16 bits make 4 bytes per block, and 48000 blocks a second make 192000
        // bytes. Change these values together.
        wf->nBlockAlign = 4;
        wf->nAvgBytesPerSec = 192000;
        mt->lSampleSize = 4;
        mt->formattype = FORMAT_WaveFormatEx;
        mt->cbFormat = sizeof *wf;
        mt->pbFormat = reinterpret_cast<BYTE*>(wf);
    }
    return S_OK;
}

bool Accepts(const PinPlan& plan, bool refuses, const AM_MEDIA_TYPE* mt) {
    // Looks at major type and subtype only, so a matching type is taken whatever its format block
    // holds. A null subtype in the plan takes everything of that major type, but a null subtype
    // proposed to a pin with a definite one is refused.
    if (refuses || !mt || !IsEqualGUID(mt->majortype, plan.major)) return false;
    return IsEqualGUID(plan.sub, GUID_NULL) || IsEqualGUID(mt->subtype, plan.sub);
}

class RouteOutput final : public fkit::OutputPin, public fkit::KsMediums {
public:
    RouteOutput(fkit::BaseFilter* f, const PinPlan& plan, bool refuses)
        : OutputPin(f, plan.name, GUID_NULL), KsMediums(plan.mediums), plan_(plan), refuses_(refuses) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        // A refusing pin lists no types at all, so the enumeration ends at once, in line with
        // CheckMediaType, which turns down every type.
        if (index != 0 || refuses_) return S_FALSE;
        return FillType(plan_, mt);
    }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return Accepts(plan_, refuses_, mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        // Asks for at least one buffer of 4096 bytes so that the connection can be completed. What
        // was granted is not compared, because nothing here fills the buffers.
        ALLOCATOR_PROPERTIES want = request, got{};
        if (want.cBuffers < 1) want.cBuffers = 1;
        if (want.cbBuffer < 4096) want.cbBuffer = 4096;
        if (want.cbAlign < 1) want.cbAlign = 1;
        return alloc->SetProperties(&want, &got);
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IKsPin)) {
            *ppv = static_cast<IKsPin*>(this);
            // The pointer goes out with its own reference; the base class answers for the other
            // interfaces.
            AddRef();
            return S_OK;
        }
        return OutputPin::QueryExtra(riid, ppv);
    }

private:
    // A copy, because the plan the constructor gets is a temporary that ends soon after the filter
    // is built.
    PinPlan plan_;
    bool refuses_;
};

class RouteInput final : public fkit::InputPin, public fkit::KsMediums {
public:
    RouteInput(fkit::BaseFilter* f, const PinPlan& plan, bool refuses)
        : InputPin(f, plan.name), KsMediums(plan.mediums), plan_(plan), refuses_(refuses) {}
    // Sent to InputPin for the same reason as in RouteOutput: several bases bring in IUnknown, and
    // the pin needs a single reference count.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return InputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return InputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return InputPin::Release(); }
    // Offered types let the finders tell what the pin carries.
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0 || refuses_) return S_FALSE;
        return FillType(plan_, mt);
    }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return Accepts(plan_, refuses_, mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IKsPin)) {
            *ppv = static_cast<IKsPin*>(this);
            AddRef();
            return S_OK;
        }
        return InputPin::QueryExtra(riid, ppv);
    }
    // Drops the sample but reports success, so that the sender keeps going.
    HRESULT OnReceive(IMediaSample*) override { return S_OK; }

private:
    PinPlan plan_;
    bool refuses_;
};

class RouteFilter final : public fkit::BaseFilter {
public:
    RouteFilter(REFCLSID clsid, const FilterPlan& plan) : BaseFilter(clsid) {
        for (const PinPlan& p : plan.pins) {
            // Each pin gets a pointer to this filter and the plan's common refuses flag, so a
            // device refuses on all of its pins or on none.
            if (p.dir == PINDIR_INPUT)
                ins_.emplace_back(new RouteInput(this, p, plan.refuses));
            else
                outs_.emplace_back(new RouteOutput(this, p, plan.refuses));
        }
    }
    // Stops the filter before the vectors below destroy the pins.
    ~RouteFilter() override { Stop(); }
    int InputCount() const override { return static_cast<int>(ins_.size()); }
    fkit::InputPin* InputAt(int i) const override {
        // An index outside the range gives null. The pointer is lent without a reference, and the
        // filter stays the owner.
        return i >= 0 && i < InputCount() ? ins_[static_cast<size_t>(i)].get() : nullptr;
    }
    int OutputCount() const override { return static_cast<int>(outs_.size()); }
    fkit::OutputPin* OutputAt(int i) const override {
        return i >= 0 && i < OutputCount() ? outs_[static_cast<size_t>(i)].get() : nullptr;
    }

private:
    // Held by pointer so that a pin keeps its address while the vector grows.
    std::vector<std::unique_ptr<RouteInput>> ins_;
    std::vector<std::unique_ptr<RouteOutput>> outs_;
};

}  // namespace

HRESULT CreateRouteFilter(Mpeg2DeviceId id, REFIID riid, void** ppv) {
    const rig::Mpeg2Device* device = rig::FindMpeg2Device(id);
    // Checked before the device is used for its class id; the plan itself is looked up by id and
    // needs no table entry.
    if (!device) return CLASS_E_CLASSNOTAVAILABLE;
    return fkit::QueryNew(new (std::nothrow) RouteFilter(device->clsid, PlanFor(id)), riid, ppv);
}

HRESULT RegisterWithMapper(bool add) {
    // Only this device goes into the mapper, so a search there by busB has an entry to find.
    const rig::Mpeg2Device* device = rig::FindMpeg2Device(Mpeg2DeviceId::EncoderBusB);
    // This fails if the thread already uses the multithreaded model, but COM works there as well,
    // so the result decides only whether CoUninitialize is called. S_FALSE, for a thread already
    // set up the same way, counts as success and needs that call too.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fkit::ComPtr<IFilterMapper2> mapper;
    HRESULT hr =
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, mapper.OutVoid());
    if (SUCCEEDED(hr)) {
        if (add) {
            REGPINMEDIUM busB = fkit::Medium(rig::kMediumBusB, 2);
            // The filter description points to the pins, and they point to these types and the
            // medium, so all of them have to stay in scope until RegisterFilter returns.
            REGPINTYPES inType = {&MEDIATYPE_Video, &GUID_NULL};
            REGPINTYPES outType = {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM};
            // Zeroed, so fields that are not set below read as absent; the output pin is thus
            // announced without a medium, and only the input can be found by one.
            REGFILTERPINS2 pins[2] = {};
            pins[0].dwFlags = 0;
            pins[0].cInstances = 1;
            pins[0].nMediaTypes = 1;
            pins[0].lpMediaType = &inType;
            pins[0].nMediums = 1;
            pins[0].lpMedium = &busB;
            pins[1].dwFlags = REG_PINFLAG_B_OUTPUT;
            pins[1].cInstances = 1;
            pins[1].nMediaTypes = 1;
            pins[1].lpMediaType = &outType;
            REGFILTER2 rf{};
            // Version 2 selects the REGFILTERPINS2 form of the description, the one that can carry
            // mediums.
            rf.dwVersion = 2;
            rf.dwMerit = MERIT_DO_NOT_USE;  // never picked by intelligent connect
            rf.cPins2 = 2;
            rf.rgPins2 = pins;
            hr = mapper->RegisterFilter(device->clsid, device->friendlyName, nullptr, &CLSID_LegacyAmFilterCategory,
                                        nullptr, &rf);
        } else {
            // Must name the same category, instance and class id as the registration above, or the
            // entry stays behind.
            hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, device->clsid);
        }
    }
    if (SUCCEEDED(init)) CoUninitialize();
    // DllRegisterServer passes this result on, while DllUnregisterServer ignores it and removes
    // the rest regardless.
    return hr;
}

}  // namespace rigmpeg2
