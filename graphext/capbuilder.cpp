// The capture graph builder wrapper: forwarding to the platform builder and
// the two MPEG-2 paths.
#include "graphext/capbuilder.h"

#include <dvdmedia.h>
#include <ks.h>
#include <ksmedia.h>
// The header declares IKsPin only for code built on the old streaming base
// classes, which mark themselves this way.
#define __STREAMS__
#include <ksproxy.h>
#undef __STREAMS__
#include <mmreg.h>

#include <cstring>

// The type that sends SetOutputFileName down the dump-file path; it is compared there and nowhere
// else in the builder.
const GUID MEDIASUBTYPE_Mpeg2File = {0x7DC2C665, 0x4033, 0x4CAF, {0x92, 0x73, 0xF7, 0xD7, 0x97, 0xFB, 0x24, 0x5C}};
const CLSID CLSID_FileDump = {0x36A5F770, 0xFE4C, 0x11CE, {0xA8, 0xED, 0x00, 0xAA, 0x00, 0x2F, 0xEA, 0xB5}};

namespace {

// The two device categories that are searched when the source has no ready MPEG-2 stream: encoders
// first, then multiplexers for an encoder that cannot reach the sink by itself.
const GUID kEncoderCategory = {0x19689BF6, 0xC384, 0x48FD, {0xAD, 0x51, 0x90, 0xE5, 0x8C, 0x79, 0xF7, 0x0B}};
const GUID kMultiplexerCategory = {0x236C9559, 0xADCE, 0x4736, {0xBF, 0x72, 0xBA, 0xB3, 0x4E, 0x39, 0x21, 0x96}};
const GUID kStandardMediumSet = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// An MPEG-2 sequence header for 720 x 480, 4:3, frame-rate code 4, with a
// loaded intra quantiser matrix, followed by a sequence extension.
const BYTE kSequenceHeader[86] = {
    0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0x09, 0xC4, 0x23, 0x81, 0x10, 0x11, 0x11, 0x12, 0x12, 0x12,
    0x13, 0x13, 0x13, 0x13, 0x14, 0x14, 0x14, 0x14, 0x14, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x16, 0x16, 0x16,
    0x16, 0x16, 0x16, 0x16, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x18, 0x18, 0x18, 0x19, 0x18, 0x18,
    0x18, 0x19, 0x1A, 0x1A, 0x1A, 0x1A, 0x19, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1C, 0x1C, 0x1C, 0x1C, 0x1E, 0x1E,
    0x1E, 0x1F, 0x1F, 0x21, 0x00, 0x00, 0x01, 0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00};

const size_t kVideoFormatBytes = 218;
// The fixed part of the structure takes 132 bytes and the sequence header 86, together 218.
// CreateDemuxPin sizes its buffer by this sum, so a header of another length must change the
// constant too.
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + sizeof kSequenceHeader == kVideoFormatBytes,
              "the video format block is 218 bytes");
static_assert(sizeof(MPEG1WAVEFORMAT) == 40, "the audio format block is 40 bytes");

// A medium is special when it names a set of its own, neither none nor the
// standard one.
bool IsSpecialMedium(const REGPINMEDIUM& m) {
    // The answer picks the search: a special medium leads to a filter on the same bus, anything
    // else to trying the encoders one after another.
    return !IsEqualGUID(m.clsMedium, GUID_NULL) && !IsEqualGUID(m.clsMedium, kStandardMediumSet);
}

// Only fetches the direction and tells whether that worked; the comparison is the caller's. After
// false, dir may hold nothing and must not be read.
bool DirectionIs(IPin* pin, PIN_DIRECTION* dir) { return pin && SUCCEEDED(pin->QueryDirection(dir)); }

// A null pin, or one that cannot tell its direction, counts as neither output nor input, so the
// searches pass over it.
bool IsOutput(IPin* pin) {
    PIN_DIRECTION dir;
    return DirectionIs(pin, &dir) && dir != PINDIR_INPUT;
}

bool IsInput(IPin* pin) {
    PIN_DIRECTION dir;
    return DirectionIs(pin, &dir) && dir != PINDIR_OUTPUT;
}

// The first pin of the filter that passes the test; E_FAIL when none does.
template <class Test>
HRESULT FirstPin(IBaseFilter* filter, IPin** ppPin, Test test) {
    // The output pointer is cleared before anything else can fail, so a caller finds null after
    // every failure but this one.
    if (!ppPin) return E_POINTER;
    *ppPin = nullptr;
    if (!filter) return E_POINTER;
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(pins.Out());
    if (FAILED(hr)) return hr;
    if (!pins) return E_FAIL;
    pins->Reset();
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Out(), nullptr) == S_OK) {
        // The test only borrows the pin. The one that passes is detached, which makes its
        // reference the caller's to release.
        if (test(pin.Get())) {
            *ppPin = pin.Detach();
            return S_OK;
        }
    }
    return E_FAIL;
}

// Runs test on each media type the pin offers until one passes.
template <class Test>
bool AnyMediaType(IPin* pin, Test test) {
    if (!pin) return false;
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(pin->EnumMediaTypes(types.Out())) || !types) return false;
    if (FAILED(types->Reset())) return false;
    AM_MEDIA_TYPE* mt = nullptr;
    while (types->Next(1, &mt, nullptr) == S_OK) {
        if (!mt) continue;
        // The answer is kept in a variable because the media type has to be freed before
        // returning, on a hit as on a miss. A test must therefore not keep pointers into the type.
        const bool hit = test(*mt);
        // The enumerator hands over ownership of the type: format block, attached object and the
        // structure itself. The structure goes last, since the other two are reached through it.
        if (mt->cbFormat && mt->pbFormat) CoTaskMemFree(mt->pbFormat);
        if (mt->pUnk) mt->pUnk->Release();
        CoTaskMemFree(mt);
        mt = nullptr;
        if (hit) return true;
    }
    return false;
}

HRESULT OpenCategory(REFGUID category, IEnumMoniker** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    ComPtr<ICreateDevEnum> devices;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum, devices.OutVoid());
    if (FAILED(hr)) return hr;
    // An empty category is no error here: the call answers S_FALSE and leaves the enumerator null.
    // Callers that test only FAILED go on with a null pointer, which the functions consuming the
    // list turn into a failure.
    return devices->CreateClassEnumerator(category, ppEnum, 0);
}

}  // namespace

// 0xE0 and 0xC0 are the first video and the first audio stream number of an MPEG program stream;
// CreateDemuxPin maps its pins to them. A constructor cannot return a failed creation, so it shows
// later as a null pInnerBuilder. COM must be initialised on the thread beforehand.
ISampleCaptureGraphBuilder::ISampleCaptureGraphBuilder() : nVideoStreamId(0xE0), nAudioStreamId(0xC0) {
    CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_ALL, IID_ICaptureGraphBuilder2,
                     pInnerBuilder.OutVoid());
}

// Only references are dropped here. No filter is taken out of the graph, so whatever was added
// stays there as long as the graph holds it.
ISampleCaptureGraphBuilder::~ISampleCaptureGraphBuilder() {
    // Reverse order of declaration.
    pGraph.Reset();
    pInnerBuilder.Reset();
    pMpeg2Sink.Reset();
    pEncoder.Reset();
    pMultiplexer.Reset();
}

// This and the other plain forwarders pass arguments and result through unchanged. Each answers
// E_UNEXPECTED when the constructor got no platform builder.
HRESULT ISampleCaptureGraphBuilder::AllocCapFile(LPCOLESTR lpwstr, DWORDLONG dwlSize) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->AllocCapFile(lpwstr, dwlSize);
}

// StartRecord reads a failure from here, E_UNEXPECTED included, as "the capture cannot be held"
// and pauses the graph instead of running it.
HRESULT ISampleCaptureGraphBuilder::ControlStream(const GUID* pCategory, const GUID* pType, IBaseFilter* pFilter,
                                                  REFERENCE_TIME* pstart, REFERENCE_TIME* pstop, WORD wStartCookie,
                                                  WORD wStopCookie) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->ControlStream(pCategory, pType, pFilter, pstart, pstop, wStartCookie, wStopCookie);
}

HRESULT ISampleCaptureGraphBuilder::CopyCaptureFile(LPOLESTR lpwstrOld, LPOLESTR lpwstrNew, int fAllowEscAbort,
                                                    IAMCopyCaptureFileProgress* pCallback) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->CopyCaptureFile(lpwstrOld, lpwstrNew, fAllowEscAbort, pCallback);
}

HRESULT ISampleCaptureGraphBuilder::FindInterface(const GUID* pCategory, const GUID* pType, IBaseFilter* pf,
                                                  REFIID riid, void** ppint) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->FindInterface(pCategory, pType, pf, riid, ppint);
}

HRESULT ISampleCaptureGraphBuilder::FindPin(IUnknown* pSource, PIN_DIRECTION pindir, const GUID* pCategory,
                                            const GUID* pType, BOOL fUnconnected, int num, IPin** ppPin) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->FindPin(pSource, pindir, pCategory, pType, fUnconnected, num, ppPin);
}

HRESULT ISampleCaptureGraphBuilder::GetFiltergraph(IGraphBuilder** ppfg) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->GetFiltergraph(ppfg);
}

// pGraph is not touched here. EnsureGraph reads the graph back from the platform builder at the
// first need and then keeps that pointer.
HRESULT ISampleCaptureGraphBuilder::SetFiltergraph(IGraphBuilder* pfg) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->SetFiltergraph(pfg);
}

// The joining and routing methods use pGraph without checking it, so RenderStream and
// SetOutputFileName call this before reaching them.
HRESULT ISampleCaptureGraphBuilder::EnsureGraph() {
    if (pGraph) return S_OK;
    const HRESULT hr = GetFiltergraph(pGraph.Out());
    if (FAILED(hr)) {
        pGraph.Reset();
        return hr;
    }
    // A builder that reports success but has no graph yet is a failure for the callers, which
    // would otherwise use a null pointer.
    return pGraph ? S_OK : E_UNEXPECTED;
}

HRESULT ISampleCaptureGraphBuilder::RenderStream(const GUID* pCategory, const GUID* pType, IUnknown* pSource,
                                                 IBaseFilter* pfCompressor, IBaseFilter* pfRenderer) {
    // Only the stream type takes the MPEG-2 path; a null type and all others go to the platform
    // builder as they are.
    if (!pType || !IsEqualGUID(*pType, MEDIATYPE_Stream)) {
        if (!pInnerBuilder) return E_UNEXPECTED;
        return pInnerBuilder->RenderStream(pCategory, pType, pSource, pfCompressor, pfRenderer);
    }
    HRESULT hr = EnsureGraph();
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> source;
    // The MPEG-2 path walks the pins of a whole filter, so a source that is only a pin is refused.
    if (!pSource || pSource->QueryInterface(IID_IBaseFilter, source.OutVoid()) != S_OK || !source) return E_INVALIDARG;
    hr = ConnectSourceToMpeg2Sink(source.Get());
    // The given renderer is not connected itself: its presence only means "stop at the sink".
    // BuildRecordGraph passes the dump filter that SetOutputFileName already stored as pMpeg2Sink.
    // Category and compressor are not used on this path.
    if (pfRenderer || FAILED(hr)) return hr;
    // Without a renderer the sink has to be a demultiplexer, as its two elementary streams are
    // rendered next. A sink without that interface fails here with the QueryInterface result.
    hr = PrepareDemuxOutputs(pMpeg2Sink.Get());
    if (FAILED(hr)) return hr;
    // The call back into this method goes no deeper than one level, because the video and audio
    // types are forwarded to the platform builder.
    hr = RenderStream(nullptr, &MEDIATYPE_Video, pMpeg2Sink.Get(), nullptr, nullptr);
    if (FAILED(hr)) return hr;
    hr = RenderStream(nullptr, &MEDIATYPE_Audio, pMpeg2Sink.Get(), nullptr, nullptr);
    if (FAILED(hr)) return hr;
    return S_OK;
}

HRESULT ISampleCaptureGraphBuilder::SetOutputFileName(const GUID* pType, LPCOLESTR lpstrFile, IBaseFilter** ppf,
                                                      IFileSinkFilter** ppSink) {
    if (!pType || !lpstrFile || !ppf || !ppSink) return E_INVALIDARG;
    if (!IsEqualGUID(*pType, MEDIASUBTYPE_Mpeg2File)) {
        if (!pInnerBuilder) return E_UNEXPECTED;
        return pInnerBuilder->SetOutputFileName(pType, lpstrFile, ppf, ppSink);
    }
    // For a recording this has to run before RenderStream; with no sink stored, EnsureMpeg2Sink
    // would create a demultiplexer instead of writing to a file. Only ppSink is filled on this
    // path, so BuildRecordGraph asks the file sink for its filter interface.
    HRESULT hr = EnsureGraph();
    if (FAILED(hr)) return hr;
    ComPtr<IFileSinkFilter> sink;
    hr = CoCreateInstance(CLSID_FileDump, nullptr, CLSCTX_ALL, IID_IFileSinkFilter, sink.OutVoid());
    if (FAILED(hr)) return hr;
    if (!sink) return E_UNEXPECTED;
    // The name is set before the filter enters the graph, so a refused name leaves nothing to
    // undo.
    hr = sink->SetFileName(lpstrFile, nullptr);
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> dump;
    hr = sink->QueryInterface(IID_IBaseFilter, dump.OutVoid());
    if (FAILED(hr)) return hr;
    pMpeg2Sink = dump;
    hr = pGraph->AddFilter(pMpeg2Sink.Get(), L"Dump");
    if (FAILED(hr)) {
        // A sink that never entered the graph is forgotten, or the next EnsureMpeg2Sink would take
        // it for one to be used again.
        pMpeg2Sink.Reset();
        return hr;
    }
    *ppSink = sink.Detach();
    return S_OK;
}

// Forgets the filters without removing them from the graph. The next MPEG-2 connection then starts
// with a new sink instead of the old one.
void ISampleCaptureGraphBuilder::ReleaseFilters() {
    pMultiplexer.Reset();
    pEncoder.Reset();
    pMpeg2Sink.Reset();
}

// Removing a filter also breaks its connections, which frees the upstream pin for the next
// candidate. Null arguments do nothing, so failure paths can call this without checks.
void ISampleCaptureGraphBuilder::RemoveFromGraph(IBaseFilter* filter) {
    if (pGraph && filter) pGraph->RemoveFilter(filter);
}

// Tries two routes in order: a pin that already offers MPEG-2 goes straight to the sink; otherwise
// the video goes through an encoder, and a multiplexer if needed, with the audio following.
HRESULT ISampleCaptureGraphBuilder::ConnectSourceToMpeg2Sink(IBaseFilter* pSource) {
    if (!pSource) return E_FAIL;
    HRESULT hr = EnsureMpeg2Sink();
    if (FAILED(hr)) return hr;

    ComPtr<IPin> streamPin;
    if (SUCCEEDED(FindMpeg2StreamPin(pSource, streamPin.Out()))) {
        // A source with a ready stream pin gets no second chance: if the sink refuses that pin,
        // the encoder route is not tried.
        if (SUCCEEDED(JoinPinToFilter(streamPin.Get(), pMpeg2Sink.Get()))) return S_OK;
        RemoveFromGraph(pMpeg2Sink.Get());
        return E_FAIL;
    }

    ComPtr<IPin> videoPin;
    hr = LocateVideoPin(pSource, videoPin.Out());
    if (FAILED(hr)) {
        // The sink leaves the graph but stays in pMpeg2Sink, where EnsureMpeg2Sink finds it and
        // adds it again on the next attempt.
        RemoveFromGraph(pMpeg2Sink.Get());
        return hr;
    }
    // Must come before the audio: it sets pEncoder, and pMultiplexer when one was needed, and both
    // are used below.
    hr = RouteVideoThroughEncoder(videoPin.Get());
    if (FAILED(hr)) {
        RemoveFromGraph(pMpeg2Sink.Get());
        return hr;
    }

    ComPtr<IPin> audioPin;
    if (FAILED(LocateAudioPin(pSource, audioPin.Out()))) return S_OK;  // video only
    // The encoder that took the video may take the audio as well. It carries
    // the video route, so an audio pin it refuses must not take it out of
    // the graph.
    if (SUCCEEDED(JoinPinToFilter(audioPin.Get(), pEncoder.Get(), false))) return S_OK;
    // The result is dropped on purpose of the flow: audio is optional and the video route already
    // stands. With no multiplexer stored the call returns E_INVALIDARG at once and the stream
    // stays video only.
    RouteAudioThroughEncoder(audioPin.Get(), pMultiplexer.Get());
    return S_OK;
}

// The sink of an earlier build is used again; one that a failed build took
// out of the graph goes back in first, or nothing could connect to it.
HRESULT ISampleCaptureGraphBuilder::EnsureMpeg2Sink() {
    if (pMpeg2Sink) {
        FILTER_INFO info = {};
        // A filter that cannot tell its graph is taken to be in it already.
        if (FAILED(pMpeg2Sink->QueryFilterInfo(&info))) return S_OK;
        if (info.pGraph) {
            // QueryFilterInfo adds a reference to the graph it reports; without this release the
            // graph would never be freed.
            info.pGraph->Release();
            return S_OK;
        }
        ComPtr<IMpeg2Demultiplexer> demux;
        // The test only picks the display name, as the stored sink may be a demultiplexer or the
        // dump filter.
        const bool isDemux = SUCCEEDED(pMpeg2Sink->QueryInterface(IID_IMpeg2Demultiplexer, demux.OutVoid()));
        return pGraph->AddFilter(pMpeg2Sink.Get(), isDemux ? L"MPEG2 Demux" : L"Dump");
    }
    // Reached when no output file was set: the stream is then to be split for rendering rather
    // than written.
    HRESULT hr = CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_ALL, IID_IBaseFilter, pMpeg2Sink.OutVoid());
    if (FAILED(hr)) {
        pMpeg2Sink.Reset();
        return hr;
    }
    return pGraph->AddFilter(pMpeg2Sink.Get(), L"MPEG2 Demux");
}

bool ISampleCaptureGraphBuilder::OffersMpeg2Stream(IPin* pin) {
    return AnyMediaType(pin, [](const AM_MEDIA_TYPE& mt) {
        // Major type and subtype are checked independently, so stream with a program subtype
        // passes as well as video with MPEG-2 video. Uncompressed video fails on the subtype.
        const bool major = IsEqualGUID(mt.majortype, MEDIATYPE_Video) || IsEqualGUID(mt.majortype, MEDIATYPE_Stream);
        const bool sub =
            IsEqualGUID(mt.subtype, MEDIASUBTYPE_MPEG2_VIDEO) || IsEqualGUID(mt.subtype, MEDIASUBTYPE_MPEG2_PROGRAM);
        return major && sub;
    });
}

bool ISampleCaptureGraphBuilder::PinOffersMajorType(IPin* pin, REFGUID major) {
    // The subtype plays no part, so compressed and uncompressed formats of the same major type
    // both count.
    return AnyMediaType(pin, [&](const AM_MEDIA_TYPE& mt) { return IsEqualGUID(mt.majortype, major) != 0; });
}

// S_OK with an all-zero medium means the pin names no special one, which is a usable answer. A
// failure, such as a pin without IKsPin, leaves the output unwritten and ends the routing methods
// that asked.
HRESULT ISampleCaptureGraphBuilder::ReadPinMedium(IPin* pin, REGPINMEDIUM* medium) {
    if (!pin || !medium) return E_POINTER;
    ComPtr<IKsPin> ks;
    HRESULT hr = pin->QueryInterface(IID_IKsPin, ks.OutVoid());
    if (FAILED(hr)) return hr;
    KSMULTIPLE_ITEM* list = nullptr;
    hr = ks->KsQueryMediums(&list);
    if (FAILED(hr)) return hr;
    ZeroMemory(medium, sizeof *medium);
    if (list) {
        // The list is a KSMULTIPLE_ITEM header followed by its mediums.
        const ULONG count = list->Size >= sizeof *list ? list->Count : 0;
        // The count is held against the space really returned: with an 8-byte header and 24 bytes
        // per medium, a Size of 56 has room for (56 - 8) / 24 = 2, even if Count says 3. A Size
        // below the header gives 0, as the unsigned subtraction would wrap.
        const ULONG room = list->Size >= sizeof *list ? (list->Size - sizeof *list) / sizeof(REGPINMEDIUM) : 0;
        const REGPINMEDIUM* items = reinterpret_cast<const REGPINMEDIUM*>(list + 1);
        for (ULONG i = 0; i < count && i < room; ++i) {
            if (IsSpecialMedium(items[i])) {
                *medium = items[i];
                break;
            }
        }
        CoTaskMemFree(list);
    }
    return S_OK;
}

HRESULT ISampleCaptureGraphBuilder::OpenEncoderCategory(IEnumMoniker** ppEnum) {
    return OpenCategory(kEncoderCategory, ppEnum);
}

HRESULT ISampleCaptureGraphBuilder::OpenMultiplexerCategory(IEnumMoniker** ppEnum) {
    return OpenCategory(kMultiplexerCategory, ppEnum);
}

HRESULT ISampleCaptureGraphBuilder::OpenFiltersByMedium(const REGPINMEDIUM& medium, IEnumMoniker** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    ComPtr<IFilterMapper2> mapper;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, mapper.OutVoid());
    if (FAILED(hr)) return hr;
    // Asks for filters with an input on this medium and at least one output. Merit 0 shuts none
    // out for a low rank, and no category is given, so encoders registered outside the encoder
    // category are found too.
    return mapper->EnumMatchingFilters(ppEnum, 0, FALSE, 0, TRUE, 0, nullptr, &medium, nullptr, FALSE, TRUE, 0, nullptr,
                                       nullptr, nullptr);
}

HRESULT ISampleCaptureGraphBuilder::FindMpeg2StreamPin(IBaseFilter* filter, IPin** ppPin) {
    return FirstPin(filter, ppPin, [](IPin* pin) { return IsOutput(pin) && OffersMpeg2Stream(pin); });
}

HRESULT ISampleCaptureGraphBuilder::LocateVideoPin(IBaseFilter* filter, IPin** ppPin) {
    return FirstPin(filter, ppPin, [](IPin* pin) { return PinCarriesVideo(pin); });
}

// A failure here is not an error for ConnectSourceToMpeg2Sink, unlike a missing video pin, which
// ends the attempt.
HRESULT ISampleCaptureGraphBuilder::LocateAudioPin(IBaseFilter* filter, IPin** ppPin) {
    return FirstPin(filter, ppPin, [](IPin* pin) { return PinCarriesAudio(pin); });
}

// Flags are not compared: a medium is the same bus whatever its flags say.
// The pin must carry what the search is for: an audio encoder searched by
// its bus has an audio input, never a video one.
HRESULT ISampleCaptureGraphBuilder::FindPinOnMedium(IBaseFilter* filter, const REGPINMEDIUM& medium, PIN_DIRECTION dir,
                                                    REFGUID major, IPin** ppPin) {
    return FirstPin(filter, ppPin, [&](IPin* pin) {
        PIN_DIRECTION d;
        REGPINMEDIUM m;
        // The order matters: d and m are uninitialised until their calls succeed, so the
        // comparisons must stay behind them.
        return DirectionIs(pin, &d) && d == dir && SUCCEEDED(ReadPinMedium(pin, &m)) &&
               PinOffersMajorType(pin, major) && IsEqualGUID(m.clsMedium, medium.clsMedium) && m.dw1 == medium.dw1;
    });
}

HRESULT ISampleCaptureGraphBuilder::PickFilterByMedium(IEnumMoniker* pEnum, const REGPINMEDIUM& medium, REFGUID major,
                                                       IBaseFilter** ppFilter) {
    if (!ppFilter) return E_POINTER;
    *ppFilter = nullptr;
    // Ordinary mediums are refused because pins without a special one read as zero and would match
    // each other by accident. A null enumerator, as from an empty category, ends here too.
    if (!pEnum || !IsSpecialMedium(medium)) return E_INVALIDARG;
    ComPtr<IMoniker> moniker;
    // The search goes on from where the enumerator stands and does not rewind it. The filter
    // returned is the first match and is not yet in the graph; adding it is the caller's step.
    while (pEnum->Next(1, moniker.Out(), nullptr) == S_OK) {
        ComPtr<IBaseFilter> filter;
        if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid())) || !filter) continue;
        ComPtr<IPin> pin;
        if (SUCCEEDED(FindPinOnMedium(filter.Get(), medium, PINDIR_INPUT, major, pin.Out()))) {
            *ppFilter = filter.Detach();
            return S_OK;
        }
    }
    return E_FAIL;
}

// Offers each output of the upstream filter to the inputs downstream until one accepts. A single
// connection is enough for success; an encoder with separate video and audio outputs can get both
// into a multiplexer in one call.
HRESULT ISampleCaptureGraphBuilder::JoinFilters(IBaseFilter* up, IBaseFilter* down) {
    if (!up || !down) return E_INVALIDARG;
    ComPtr<IEnumPins> outs, ins;
    HRESULT hr = up->EnumPins(outs.Out());
    if (FAILED(hr)) return hr;
    hr = down->EnumPins(ins.Out());
    if (FAILED(hr)) return hr;
    if (!outs || !ins) return E_FAIL;
    bool joined = false;
    ComPtr<IPin> out;
    while (outs->Next(1, out.Out(), nullptr) == S_OK) {
        if (!IsOutput(out.Get())) continue;
        ComPtr<IPin> in;
        while (ins->Next(1, in.Out(), nullptr) == S_OK) {
            if (!IsInput(in.Get())) continue;
            // A direct connection puts no converter between the pins, and both filters must
            // already be in the graph.
            if (SUCCEEDED(pGraph->ConnectDirect(out.Get(), in.Get(), nullptr))) {
                joined = true;
                break;
            }
        }
        // Rewinds the inputs for the next output. Otherwise, after a match on the first input, the
        // second output would be offered only the inputs from the second on.
        hr = ins->Reset();
        if (FAILED(hr)) return hr;
    }
    return joined ? S_OK : E_FAIL;
}

HRESULT ISampleCaptureGraphBuilder::JoinPinToFilter(IPin* pin, IBaseFilter* filter, bool removeOnFailure) {
    if (!pin || !filter) return E_INVALIDARG;
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir == PINDIR_INPUT) return E_FAIL;
    ComPtr<IEnumPins> ins;
    HRESULT hr = filter->EnumPins(ins.Out());
    if (FAILED(hr)) return hr;
    if (!ins) return E_FAIL;
    ComPtr<IPin> in;
    while (ins->Next(1, in.Out(), nullptr) == S_OK) {
        if (!IsInput(in.Get())) continue;
        if (SUCCEEDED(pGraph->ConnectDirect(pin, in.Get(), nullptr))) return S_OK;
    }
    // Removal also cuts connections the filter already had, hence the switch. The earlier returns
    // for bad arguments, a wrong direction or a failed enumeration leave the filter in the graph
    // whatever the switch says.
    if (removeOnFailure) RemoveFromGraph(filter);
    return E_FAIL;
}

HRESULT ISampleCaptureGraphBuilder::JoinThroughMultiplexer(IBaseFilter* up, IEnumMoniker* pEnum) {
    if (!up || !pEnum) return E_INVALIDARG;
    ComPtr<IMoniker> moniker;
    while (pEnum->Next(1, moniker.Out(), nullptr) == S_OK) {
        ComPtr<IBaseFilter> mux;
        if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, mux.OutVoid())) || !mux) continue;
        // The multiplexer has to be in the graph before its pins can be connected, so each
        // candidate is added first and taken out again if the upstream filter does not fit.
        if (FAILED(pGraph->AddFilter(mux.Get(), nullptr))) continue;
        if (FAILED(JoinFilters(up, mux.Get()))) {
            RemoveFromGraph(mux.Get());
            continue;
        }
        // A multiplexer that took the upstream filter but cannot reach the
        // sink stays where it is; the next one is tried beside it.
        if (SUCCEEDED(JoinFilters(mux.Get(), pMpeg2Sink.Get()))) {
            // Remembered because the audio encoder is joined to this same multiplexer later.
            pMultiplexer = mux;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT ISampleCaptureGraphBuilder::JoinEncoderToSink(IBaseFilter* encoder, const REGPINMEDIUM& medium) {
    // An encoder that delivers a stream the sink accepts needs no multiplexer, and pMultiplexer is
    // then not set here.
    if (SUCCEEDED(JoinFilters(encoder, pMpeg2Sink.Get()))) return S_OK;
    ComPtr<IEnumMoniker> muxes;
    HRESULT hr = OpenMultiplexerCategory(muxes.Out());
    if (FAILED(hr)) return hr;
    // When none fits, the result depends on the medium: E_FAIL for the zero one TryEncoderList
    // passes, E_NOTIMPL for a real one. The callers treat both as failure.
    if (SUCCEEDED(JoinThroughMultiplexer(encoder, muxes.Get()))) return S_OK;
    // Multiplexers are not searched by medium.
    return IsEqualGUID(medium.clsMedium, GUID_NULL) ? E_FAIL : E_NOTIMPL;
}

// Used when the medium gives no hint: each encoder is added, offered the video pin and joined to
// the sink. pEncoder is set only once the whole route stands.
HRESULT ISampleCaptureGraphBuilder::TryEncoderList(IPin* videoPin, IEnumMoniker* pEnum) {
    if (!videoPin || !pEnum) return E_INVALIDARG;
    const REGPINMEDIUM zero = {};
    ComPtr<IMoniker> moniker;
    while (pEnum->Next(1, moniker.Out(), nullptr) == S_OK) {
        ComPtr<IBaseFilter> encoder;
        if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, encoder.OutVoid())) || !encoder) continue;
        if (FAILED(pGraph->AddFilter(encoder.Get(), L"Encoder"))) continue;
        if (FAILED(JoinPinToFilter(videoPin, encoder.Get()))) {
            RemoveFromGraph(encoder.Get());
            continue;
        }
        if (SUCCEEDED(JoinEncoderToSink(encoder.Get(), zero))) {
            pEncoder = encoder;
            return S_OK;
        }
        // This encoder holds the video pin; taking it out frees the pin for the next one in the
        // list.
        RemoveFromGraph(encoder.Get());
    }
    return E_FAIL;
}

HRESULT ISampleCaptureGraphBuilder::TryEncoderByMedium(IPin* videoPin, const REGPINMEDIUM& medium,
                                                       IEnumMoniker* pEnum) {
    ComPtr<IBaseFilter> encoder;
    // Only the first filter on the bus is tried. If it cannot be joined, the method fails without
    // going on through the list, and RouteVideoThroughEncoder turns to its second search.
    HRESULT hr = PickFilterByMedium(pEnum, medium, MEDIATYPE_Video, encoder.Out());
    if (FAILED(hr)) return hr;
    hr = pGraph->AddFilter(encoder.Get(), L"Encoder");
    if (FAILED(hr)) return hr;
    hr = JoinPinToFilter(videoPin, encoder.Get());
    if (FAILED(hr)) {
        RemoveFromGraph(encoder.Get());
        return hr;
    }
    hr = JoinEncoderToSink(encoder.Get(), medium);
    if (FAILED(hr)) {
        RemoveFromGraph(encoder.Get());
        return hr;
    }
    pEncoder = encoder;
    return S_OK;
}

HRESULT ISampleCaptureGraphBuilder::RouteVideoThroughEncoder(IPin* videoPin) {
    if (!videoPin) return E_INVALIDARG;
    REGPINMEDIUM medium;
    HRESULT hr = ReadPinMedium(videoPin, &medium);
    if (FAILED(hr)) return hr;
    ComPtr<IEnumMoniker> encoders;
    hr = OpenEncoderCategory(encoders.Out());
    if (FAILED(hr)) return hr;
    if (!IsSpecialMedium(medium)) return TryEncoderList(videoPin, encoders.Get());
    // Registered encoders come first; only when that fails is the filter mapper asked for anything
    // on the same bus.
    if (SUCCEEDED(TryEncoderByMedium(videoPin, medium, encoders.Get()))) return S_OK;
    encoders.Reset();
    hr = OpenFiltersByMedium(medium, encoders.Out());
    if (FAILED(hr)) return hr;
    return TryEncoderByMedium(videoPin, medium, encoders.Get());
}

// Pick, add, take the audio pin, reach the downstream filter; the first
// failing step's result.
HRESULT ISampleCaptureGraphBuilder::AudioEncoderSteps(IPin* audioPin, IBaseFilter* down, const REGPINMEDIUM& medium,
                                                      IEnumMoniker* pEnum) {
    ComPtr<IBaseFilter> encoder;
    // The audio major type keeps the search from picking a filter by a video input on the same
    // bus.
    HRESULT hr = PickFilterByMedium(pEnum, medium, MEDIATYPE_Audio, encoder.Out());
    if (FAILED(hr)) return hr;
    hr = pGraph->AddFilter(encoder.Get(), L"Audio Encoder");
    if (FAILED(hr)) return hr;
    hr = JoinPinToFilter(audioPin, encoder.Get());
    if (FAILED(hr)) return hr;
    // The encoder is not stored in a member as the video encoder is; once this method returns, the
    // graph's own reference keeps it alive.
    return JoinFilters(encoder.Get(), down);
}

HRESULT ISampleCaptureGraphBuilder::RouteAudioThroughEncoder(IPin* audioPin, IBaseFilter* down) {
    if (!audioPin || !down) return E_INVALIDARG;
    REGPINMEDIUM medium;
    HRESULT hr = ReadPinMedium(audioPin, &medium);
    if (FAILED(hr)) return hr;
    ComPtr<IEnumMoniker> encoders;
    hr = OpenEncoderCategory(encoders.Out());
    if (FAILED(hr)) return hr;

    if (!IsSpecialMedium(medium)) {
        // An empty category gives a null enumerator, which the loop below could not use.
        if (!encoders) return E_FAIL;
        ComPtr<IMoniker> moniker;
        while (encoders->Next(1, moniker.Out(), nullptr) == S_OK) {
            ComPtr<IBaseFilter> encoder;
            if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, encoder.OutVoid())) || !encoder)
                continue;
            if (FAILED(pGraph->AddFilter(encoder.Get(), L"Audio Encoder"))) continue;
            // The downstream join is tried only after the encoder took the audio pin. Removing the
            // encoder on either failure frees that pin for the next candidate.
            if (FAILED(JoinPinToFilter(audioPin, encoder.Get())) || FAILED(JoinFilters(encoder.Get(), down))) {
                RemoveFromGraph(encoder.Get());
                continue;
            }
            return S_OK;
        }
        return E_FAIL;
    }

    // An encoder of the first attempt that got as far as the graph stays there.
    if (SUCCEEDED(AudioEncoderSteps(audioPin, down, medium, encoders.Get()))) return S_OK;
    encoders.Reset();
    hr = OpenFiltersByMedium(medium, encoders.Out());
    if (FAILED(hr)) return hr;
    // The second search reports plain E_FAIL whatever step went wrong.
    return SUCCEEDED(AudioEncoderSteps(audioPin, down, medium, encoders.Get())) ? S_OK : E_FAIL;
}

// Both pins must exist before RenderStream renders the two elementary streams. The video pin comes
// first, and its failure leaves the audio pin uncreated.
HRESULT ISampleCaptureGraphBuilder::PrepareDemuxOutputs(IBaseFilter* pDemux) {
    if (!pDemux) return E_INVALIDARG;
    ComPtr<IMpeg2Demultiplexer> demux;
    HRESULT hr = pDemux->QueryInterface(IID_IMpeg2Demultiplexer, demux.OutVoid());
    if (FAILED(hr)) return hr;
    hr = CreateDemuxPin(demux.Get(), true);
    if (FAILED(hr)) return hr;
    return CreateDemuxPin(demux.Get(), false);
}

HRESULT ISampleCaptureGraphBuilder::CreateDemuxPin(IMpeg2Demultiplexer* demux, bool video) {
    // Sized for the larger, video block; the audio format uses only its first 40 bytes. It lives
    // on the stack, so mt is valid only inside this call.
    BYTE format[kVideoFormatBytes] = {};
    AM_MEDIA_TYPE mt = {};
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    mt.pUnk = nullptr;
    mt.pbFormat = format;
    if (video) {
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        mt.formattype = FORMAT_MPEG2Video;
        mt.cbFormat = kVideoFormatBytes;
        MPEG2VIDEOINFO info = {};
        VIDEOINFOHEADER2& h = info.hdr;
        SetRect(&h.rcSource, 0, 0, 720, 480);
        h.dwBitRate = 4000000;
        // Counted in 100 ns units: 10,000,000 / 333,667 is about 29.97 frames a second.
        h.AvgTimePerFrame = 333667;
        h.dwPictAspectRatioX = 4;
        h.dwPictAspectRatioY = 3;
        h.bmiHeader.biSize = 40;
        h.bmiHeader.biWidth = 720;
        h.bmiHeader.biHeight = 480;
        h.bmiHeader.biXPelsPerMeter = 2000;
        h.bmiHeader.biYPelsPerMeter = 53031;
        info.dwStartTimeCode = 0x0006F498;
        info.cbSequenceHeader = sizeof kSequenceHeader;
        info.dwProfile = 2;  // main profile
        info.dwLevel = 2;    // main level
        info.dwFlags = 0;
        // Copied in two parts because the structure declares only the first element of the
        // sequence header. The fixed 132 bytes go first, then the 86 header bytes directly behind
        // them.
        std::memcpy(format, &info, offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
        std::memcpy(format + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), kSequenceHeader, sizeof kSequenceHeader);
    } else {
        mt.majortype = MEDIATYPE_Audio;
        mt.subtype = MEDIASUBTYPE_MPEG2_AUDIO;
        mt.formattype = FORMAT_WaveFormatEx;
        mt.cbFormat = sizeof(MPEG1WAVEFORMAT);
        MPEG1WAVEFORMAT wave = {};
        wave.wfx.wFormatTag = WAVE_FORMAT_MPEG;
        wave.wfx.nChannels = 2;
        wave.wfx.nSamplesPerSec = 48000;
        // The audio numbers depend on each other: 256,000 bits a second are 32,000 bytes, and a
        // Layer II frame takes 144 * 256,000 / 48,000 = 768 bytes. Changing the bit rate or the
        // sampling rate means recomputing them.
        wave.wfx.nAvgBytesPerSec = 32000;
        wave.wfx.nBlockAlign = 768;
        wave.wfx.wBitsPerSample = 0;
        // The bytes beyond the plain 18-byte WAVEFORMATEX: 40 - 18 = 22.
        wave.wfx.cbSize = 22;
        wave.fwHeadLayer = ACM_MPEG_LAYER2;
        wave.dwHeadBitrate = 256000;
        wave.fwHeadMode = ACM_MPEG_STEREO;
        wave.fwHeadModeExt = 1;
        wave.wHeadEmphasis = 1;
        wave.fwHeadFlags = 0x001C;
        wave.dwPTSLow = 0;
        wave.dwPTSHigh = 0;
        std::memcpy(format, &wave, sizeof wave);
    }
    ComPtr<IPin> pin;
    HRESULT hr = demux->CreateOutputPin(&mt, const_cast<LPWSTR>(video ? L"MpegVideo" : L"MpegAudio"), pin.Out());
    if (FAILED(hr)) return hr;
    if (!pin) return E_UNEXPECTED;
    ComPtr<IMPEG2StreamIdMap> map;
    hr = pin->QueryInterface(IID_IMPEG2StreamIdMap, map.OutVoid());
    if (FAILED(hr)) return hr;
    // A new output pin delivers nothing until a stream number is mapped to it. The number must
    // match the one in the incoming program stream, or the pin stays silent.
    return map->MapStreamId(video ? nVideoStreamId : nAudioStreamId, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0);
}
