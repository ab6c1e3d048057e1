// The capture graph builder wrapper: forwarding to the platform builder and
// the two MPEG-2 paths.
#include "graphext/capbuilder.h"

const GUID MEDIASUBTYPE_Mpeg2File = {0x7DC2C665, 0x4033, 0x4CAF, {0x92, 0x73, 0xF7, 0xD7, 0x97, 0xFB, 0x24, 0x5C}};
const CLSID CLSID_FileDump = {0x36A5F770, 0xFE4C, 0x11CE, {0xA8, 0xED, 0x00, 0xAA, 0x00, 0x2F, 0xEA, 0xB5}};

ISampleCaptureGraphBuilder::ISampleCaptureGraphBuilder() : nVideoStreamId(0xE0), nAudioStreamId(0xC0) {
    CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_ALL, IID_ICaptureGraphBuilder2,
                     pInnerBuilder.OutVoid());
}

ISampleCaptureGraphBuilder::~ISampleCaptureGraphBuilder() {
    // Reverse order of declaration.
    pGraph.Reset();
    pInnerBuilder.Reset();
    pMpeg2Sink.Reset();
    pEncoder.Reset();
    pMultiplexer.Reset();
}

HRESULT ISampleCaptureGraphBuilder::AllocCapFile(LPCOLESTR lpwstr, DWORDLONG dwlSize) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->AllocCapFile(lpwstr, dwlSize);
}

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

HRESULT ISampleCaptureGraphBuilder::SetFiltergraph(IGraphBuilder* pfg) {
    if (!pInnerBuilder) return E_UNEXPECTED;
    return pInnerBuilder->SetFiltergraph(pfg);
}

HRESULT ISampleCaptureGraphBuilder::EnsureGraph() {
    if (pGraph) return S_OK;
    const HRESULT hr = GetFiltergraph(pGraph.Out());
    if (FAILED(hr)) {
        pGraph.Reset();
        return hr;
    }
    return pGraph ? S_OK : E_UNEXPECTED;
}

HRESULT ISampleCaptureGraphBuilder::RenderStream(const GUID* pCategory, const GUID* pType, IUnknown* pSource,
                                                 IBaseFilter* pfCompressor, IBaseFilter* pfRenderer) {
    if (!pType || !IsEqualGUID(*pType, MEDIATYPE_Stream)) {
        if (!pInnerBuilder) return E_UNEXPECTED;
        return pInnerBuilder->RenderStream(pCategory, pType, pSource, pfCompressor, pfRenderer);
    }
    HRESULT hr = EnsureGraph();
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> source;
    if (!pSource || pSource->QueryInterface(IID_IBaseFilter, source.OutVoid()) != S_OK || !source) return E_INVALIDARG;
    hr = ConnectSourceToMpeg2Sink(source.Get());
    if (pfRenderer || FAILED(hr)) return hr;
    hr = PrepareDemuxOutputs(pMpeg2Sink.Get());
    if (FAILED(hr)) return hr;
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
    HRESULT hr = EnsureGraph();
    if (FAILED(hr)) return hr;
    ComPtr<IFileSinkFilter> sink;
    hr = CoCreateInstance(CLSID_FileDump, nullptr, CLSCTX_ALL, IID_IFileSinkFilter, sink.OutVoid());
    if (FAILED(hr)) return hr;
    if (!sink) return E_UNEXPECTED;
    hr = sink->SetFileName(lpstrFile, nullptr);
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> dump;
    hr = sink->QueryInterface(IID_IBaseFilter, dump.OutVoid());
    if (FAILED(hr)) return hr;
    pMpeg2Sink = dump;
    hr = pGraph->AddFilter(pMpeg2Sink.Get(), L"Dump");
    if (FAILED(hr)) {
        pMpeg2Sink.Reset();
        return hr;
    }
    *ppSink = sink.Detach();
    return S_OK;
}

void ISampleCaptureGraphBuilder::ReleaseFilters() {
    pMultiplexer.Reset();
    pEncoder.Reset();
    pMpeg2Sink.Reset();
}

// The MPEG-2 routing (encoder, multiplexer and demultiplexer set-up) is not
// part of this build yet; its callers report the failure unchanged.
HRESULT ISampleCaptureGraphBuilder::ConnectSourceToMpeg2Sink(IBaseFilter*) { return E_NOTIMPL; }

HRESULT ISampleCaptureGraphBuilder::PrepareDemuxOutputs(IBaseFilter*) { return E_NOTIMPL; }
