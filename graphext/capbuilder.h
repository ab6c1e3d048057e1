// The capture graph builder the application talks to. It owns the
// platform's builder and passes every ordinary request through unchanged;
// only an MPEG-2 stream (RenderStream with MEDIATYPE_Stream) and an MPEG-2
// capture file (SetOutputFileName with MEDIASUBTYPE_Mpeg2File) take their
// own paths. A plain object, created with new and deleted by its one owner.
#pragma once
#include <windows.h>
#include <dshow.h>
#include <strmif.h>

#include "base/comptr.h"

// {7DC2C665-4033-4CAF-9273-F7D797FB245C}
extern const GUID MEDIASUBTYPE_Mpeg2File;
// {36A5F770-FE4C-11CE-A8ED-00AA002FEAB5}: an outside filter that writes its
// input to a file.
extern const CLSID CLSID_FileDump;

// The operations take the first slots of the object's table in alphabetical
// order, so the destructor is not virtual; nothing derives from the class,
// so deleting it through its own pointer always runs the whole destructor.
class ISampleCaptureGraphBuilder final {
public:
    ISampleCaptureGraphBuilder();
    ~ISampleCaptureGraphBuilder();
    ISampleCaptureGraphBuilder(const ISampleCaptureGraphBuilder&) = delete;
    ISampleCaptureGraphBuilder& operator=(const ISampleCaptureGraphBuilder&) = delete;

    // False when the platform builder could not be created; such an object
    // must not be used.
    bool HasInnerBuilder() const { return static_cast<bool>(pInnerBuilder); }

    virtual HRESULT AllocCapFile(LPCOLESTR lpwstr, DWORDLONG dwlSize);
    virtual HRESULT ControlStream(const GUID* pCategory, const GUID* pType, IBaseFilter* pFilter,
                                  REFERENCE_TIME* pstart, REFERENCE_TIME* pstop, WORD wStartCookie, WORD wStopCookie);
    virtual HRESULT CopyCaptureFile(LPOLESTR lpwstrOld, LPOLESTR lpwstrNew, int fAllowEscAbort,
                                    IAMCopyCaptureFileProgress* pCallback);
    virtual HRESULT FindInterface(const GUID* pCategory, const GUID* pType, IBaseFilter* pf, REFIID riid, void** ppint);
    virtual HRESULT FindPin(IUnknown* pSource, PIN_DIRECTION pindir, const GUID* pCategory, const GUID* pType,
                            BOOL fUnconnected, int num, IPin** ppPin);
    virtual HRESULT GetFiltergraph(IGraphBuilder** ppfg);
    virtual HRESULT RenderStream(const GUID* pCategory, const GUID* pType, IUnknown* pSource, IBaseFilter* pfCompressor,
                                 IBaseFilter* pfRenderer);
    virtual HRESULT SetFiltergraph(IGraphBuilder* pfg);
    virtual HRESULT SetOutputFileName(const GUID* pType, LPCOLESTR lpstrFile, IBaseFilter** ppf,
                                      IFileSinkFilter** ppSink);

    // Drops the auxiliary filters of the last MPEG-2 route so the next build
    // starts clean; keeps the platform builder and the graph.
    void ReleaseFilters();

    // Read access for tests and the MPEG-2 routing.
    IBaseFilter* Mpeg2Sink() const { return pMpeg2Sink.Get(); }
    IBaseFilter* Encoder() const { return pEncoder.Get(); }
    IBaseFilter* Multiplexer() const { return pMultiplexer.Get(); }
    DWORD VideoStreamId() const { return nVideoStreamId; }
    DWORD AudioStreamId() const { return nAudioStreamId; }

private:
    // Routing of an MPEG-2 stream into pMpeg2Sink and the demultiplexer's
    // outputs.
    HRESULT ConnectSourceToMpeg2Sink(IBaseFilter* pSource);
    HRESULT PrepareDemuxOutputs(IBaseFilter* pDemux);
    HRESULT EnsureMpeg2Sink();
    HRESULT EnsureGraph();
    HRESULT CreateDemuxPin(IMpeg2Demultiplexer* demux, bool video);

    static bool OffersMpeg2Stream(IPin* pin);
    static bool PinOffersMajorType(IPin* pin, REFGUID major);
    static bool PinCarriesVideo(IPin* pin) { return PinOffersMajorType(pin, MEDIATYPE_Video); }
    static bool PinCarriesAudio(IPin* pin) { return PinOffersMajorType(pin, MEDIATYPE_Audio); }
    static HRESULT ReadPinMedium(IPin* pin, REGPINMEDIUM* medium);
    static HRESULT OpenEncoderCategory(IEnumMoniker** ppEnum);
    static HRESULT OpenMultiplexerCategory(IEnumMoniker** ppEnum);
    static HRESULT OpenFiltersByMedium(const REGPINMEDIUM& medium, IEnumMoniker** ppEnum);
    static HRESULT FindMpeg2StreamPin(IBaseFilter* filter, IPin** ppPin);
    static HRESULT LocateVideoPin(IBaseFilter* filter, IPin** ppPin);
    static HRESULT LocateAudioPin(IBaseFilter* filter, IPin** ppPin);
    // major: what the pin must carry, MEDIATYPE_Video for a video encoder,
    // MEDIATYPE_Audio for an audio encoder.
    static HRESULT FindPinOnMedium(IBaseFilter* filter, const REGPINMEDIUM& medium, PIN_DIRECTION dir, REFGUID major,
                                   IPin** ppPin);
    static HRESULT PickFilterByMedium(IEnumMoniker* pEnum, const REGPINMEDIUM& medium, REFGUID major,
                                      IBaseFilter** ppFilter);

    HRESULT JoinFilters(IBaseFilter* up, IBaseFilter* down);
    // removeOnFailure: whether a filter that takes no connection leaves the
    // graph (it stays when it already carries another route).
    HRESULT JoinPinToFilter(IPin* pin, IBaseFilter* filter, bool removeOnFailure = true);
    HRESULT JoinThroughMultiplexer(IBaseFilter* up, IEnumMoniker* pEnum);
    HRESULT JoinEncoderToSink(IBaseFilter* encoder, const REGPINMEDIUM& medium);
    HRESULT TryEncoderList(IPin* videoPin, IEnumMoniker* pEnum);
    HRESULT TryEncoderByMedium(IPin* videoPin, const REGPINMEDIUM& medium, IEnumMoniker* pEnum);
    HRESULT RouteVideoThroughEncoder(IPin* videoPin);
    HRESULT RouteAudioThroughEncoder(IPin* audioPin, IBaseFilter* down);
    HRESULT AudioEncoderSteps(IPin* audioPin, IBaseFilter* down, const REGPINMEDIUM& medium, IEnumMoniker* pEnum);
    void RemoveFromGraph(IBaseFilter* filter);

    ComPtr<IBaseFilter> pMultiplexer;
    ComPtr<IBaseFilter> pEncoder;
    ComPtr<IBaseFilter> pMpeg2Sink;
    ComPtr<ICaptureGraphBuilder2> pInnerBuilder;
    ComPtr<IGraphBuilder> pGraph;
    DWORD nVideoStreamId;
    DWORD nAudioStreamId;
};
