/*
 * Walks upstream from a pin through connected crossbars and lists each chain that ends at a
 * non-audio input, so that a caller can pick an input by number. The constructor runs the whole
 * search: FindRoutes recurses one crossbar per level with its hops on the stack, and SaveRoute
 * copies each finished chain into pRoutes. After that the list no longer changes, so an index
 * keeps its meaning for the life of the object. RouteVideoInput replays the stored hops through
 * the crossbar references that the destructor later releases.
 */
#include "graphext/crossbar.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/comptr.h"
#include "base/trace.h"

namespace {

// The value FindRoutes gives when the chain of crossbars ends at a pin.
const HRESULT kChainEnds = 1;
// Connector types from this one on are audio.
const long kFirstAudioType = 4096;

// Pin number `index` of a filter, counting in enumeration order (a crossbar
// lists its inputs first, then its outputs).
ComPtr<IPin> PinAt(IBaseFilter* filter, long index) {
    ComPtr<IEnumPins> pins;
    if (!filter || filter->EnumPins(pins.Out()) != S_OK || !pins) return {};
    ComPtr<IPin> pin;
    for (long i = 0; pins->Next(1, pin.Out(), nullptr) == S_OK; ++i)
        if (i == index) return pin;
    return {};
}

// The position of pin among a filter's pins, or -1.
long PinIndex(IBaseFilter* filter, IPin* wanted) {
    // Compares plain IPin pointers, so wanted must be the same interface pointer that the
    // enumeration yields.
    ComPtr<IEnumPins> pins;
    if (!filter || filter->EnumPins(pins.Out()) != S_OK || !pins) return -1;
    ComPtr<IPin> pin;
    for (long i = 0; pins->Next(1, pin.Out(), nullptr) == S_OK; ++i)
        if (pin.Get() == wanted) return i;
    return -1;
}

}  // namespace

const char* CrossbarPinTypeName(long type) {
    switch (type) {
        case PhysConn_Video_Tuner:
            return "Video Tuner";
        case PhysConn_Video_Composite:
            return "Video Composite";
        case PhysConn_Video_SVideo:
            return "Video SVideo";
        case PhysConn_Video_RGB:
            return "Video RGB";
        case PhysConn_Video_YRYBY:
            return "Video YRYBY";
        case PhysConn_Video_SerialDigital:
            return "Video SerialDigital";
        case PhysConn_Video_ParallelDigital:
            return "Video ParallelDigital";
        case PhysConn_Video_SCSI:
            return "Video SCSI";
        case PhysConn_Video_AUX:
            return "Video AUX";
        case PhysConn_Video_1394:
            return "Video 1394";
        case PhysConn_Video_USB:
            return "Video USB";
        case PhysConn_Video_VideoDecoder:
            return "Video Decoder";
        case PhysConn_Video_VideoEncoder:
            return "Video Encoder";
        case PhysConn_Audio_Tuner:
            return "Audio Tuner";
        case PhysConn_Audio_Line:
            return "Audio Line";
        case PhysConn_Audio_Mic:
            return "Audio Mic";
        case PhysConn_Audio_AESDigital:
            return "Audio AESDigital";
        case PhysConn_Audio_SPDIFDigital:
            return "Audio SPDIFDigital";
        case PhysConn_Audio_SCSI:
            return "Audio SCSI";
        case PhysConn_Audio_AUX:
            return "Audio AUX";
        case PhysConn_Audio_1394:
            return "Audio 1394";
        case PhysConn_Audio_USB:
            return "Audio USB";
        case PhysConn_Audio_AudioDecoder:
            return "Audio Decoder";
        default:
            return "Unknown";
    }
}

CrossbarRouter::CrossbarRouter(IPin* pStartPin_, HRESULT* phr)
    : pStartPin(pStartPin_), rootHop{}, pRoutes(nullptr), nCurrentInput(0) {
    pRoutes = new (std::nothrow) std::vector<std::vector<RouteHop>>();
    HRESULT hr = pRoutes ? FindRoutes(pStartPin, &rootHop, 0) : E_OUTOFMEMORY;
    if (phr) *phr = hr;
}

CrossbarRouter::~CrossbarRouter() {
    if (!pRoutes) return;
    for (auto& route : *pRoutes)
        for (RouteHop& hop : route)
            if (hop.pCrossbar) hop.pCrossbar->Release();
    delete pRoutes;
}

HRESULT CrossbarRouter::FindRoutes(IPin* pPin, RouteHop* pHop, int depth) {
    // With no crossbar at the start pin the search has failed; further up, the same finding means
    // that the input just followed is a physical one.
    const HRESULT notFound = depth > 0 ? kChainEnds : E_FAIL;
    ComPtr<IPin> peer;
    if (!pPin || pPin->ConnectedTo(peer.Out()) != S_OK || !peer) return notFound;
    PIN_INFO info{};
    if (peer->QueryPinInfo(&info) != S_OK) return notFound;
    // QueryPinInfo hands over a counted reference to the filter, so it is adopted rather than
    // counted again.
    ComPtr<IBaseFilter> filter = ComPtr<IBaseFilter>::Adopt(info.pFilter);
    ComPtr<IAMCrossbar> crossbar;
    if (!filter || filter->QueryInterface(IID_IAMCrossbar, crossbar.OutVoid()) != S_OK || !crossbar) return notFound;

    long outputs = 0, inputs = 0;
    if (crossbar->get_PinCounts(&outputs, &inputs) != S_OK) return E_FAIL;
    // Outputs follow the inputs in pin order: with 3 inputs, pin 4 is output 1. An input pin, or
    // -1 for a pin not found, comes out negative and is rejected below.
    const long output = PinIndex(filter.Get(), peer.Get()) - inputs;
    if (output < 0 || output >= outputs) return E_FAIL;
    long relatedOutput = -1, outputType = 0;
    crossbar->get_CrossbarPinInfo(FALSE, output, &relatedOutput, &outputType);

    // Depth first, so the list follows the nearest crossbar's inputs. If its input 0 leads to a
    // crossbar with two usable inputs and its input 1 is physical, those two become routes 0 and
    // 1, and input 1 becomes route 2.
    for (long i = 0; i < inputs; ++i) {
        long relatedInput = -1, inputType = 0;
        crossbar->get_CrossbarPinInfo(TRUE, i, &relatedInput, &inputType);
        if (inputType >= kFirstAudioType || crossbar->CanRoute(output, i) != S_OK) continue;
        pHop->pCrossbar = crossbar.Get();  // held by this frame while the search runs below
        pHop->nInputIndex = i;
        pHop->nOutputIndex = output;
        pHop->nRelatedInput = relatedInput;
        pHop->nRelatedOutput = relatedOutput;
        pHop->nInputType = inputType;
        pHop->nOutputType = outputType;
        pHop->nDepth = depth;
        // The child lives only for this pass. Its pDownstream link is what SaveRoute follows back
        // to the capture filter, and pUpstream is cleared before the child goes.
        RouteHop child{};
        child.pDownstream = pHop;
        pHop->pUpstream = &child;
        ComPtr<IPin> inputPin = PinAt(filter.Get(), i);
        // S_OK means the deeper level has dealt with its own routes; E_FAIL drops only what lies
        // behind this input.
        const HRESULT hr = FindRoutes(inputPin.Get(), &child, depth + 1);
        pHop->pUpstream = nullptr;
        // The input leads to no further crossbar: this hop is a physical input.
        if (hr == kChainEnds && FAILED(SaveRoute(pHop))) return E_OUTOFMEMORY;
    }
    // Reports that a crossbar was found and searched, even if none of its inputs gave a route.
    return S_OK;
}

HRESULT CrossbarRouter::SaveRoute(const RouteHop* pHop) {
    std::vector<RouteHop> route;
    try {
        // A hop at depth 1 makes two entries: the physical input's crossbar first, then the one
        // next to the capture filter.
        route.resize(static_cast<size_t>(pHop->nDepth) + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    const RouteHop* from = pHop;
    for (size_t k = 0; k < route.size() && from; ++k, from = from->pDownstream) {
        // The copy outlives the search frames that hold the crossbars, so each stored hop takes a
        // reference of its own.
        route[k] = *from;
        if (route[k].pCrossbar) route[k].pCrossbar->AddRef();
    }
    // The copied links still point at hops on the stack; they are redirected to neighbours within
    // the array.
    for (size_t k = 0; k < route.size(); ++k) {
        route[k].pUpstream = k > 0 ? &route[k - 1] : nullptr;
        route[k].pDownstream = k + 1 < route.size() ? &route[k + 1] : nullptr;
    }
    try {
        pRoutes->push_back(std::move(route));  // the hops keep their place: the links stay good
    } catch (...) {
        // A push_back that fails to allocate leaves route unmoved, so its references can still be
        // released here.
        for (RouteHop& hop : route)
            if (hop.pCrossbar) hop.pCrossbar->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Counts routes, not connectors: an input reachable along two paths is listed twice.
HRESULT CrossbarRouter::CountVideoInputs(LONG* pCount) {
    if (!pCount || !pRoutes) return E_POINTER;
    *pCount = static_cast<LONG>(pRoutes->size());
    return S_OK;
}

HRESULT CrossbarRouter::GetVideoInputType(LONG index, LONG* pType) {
    if (!pType || !pRoutes) return E_POINTER;
    // A stored route has at least one hop, so front() is valid, and it is the physical input.
    const std::vector<RouteHop>* route = Route(index);
    if (!route) return E_FAIL;
    *pType = route->front().nInputType;
    return S_OK;
}

HRESULT CrossbarRouter::GetVideoInputName(LONG index, char* pName, LONG nSize) {
    const std::vector<RouteHop>* route = Route(index);
    if (!route || !pName || nSize <= 0) return E_FAIL;
    // Cuts the name to nSize - 1 characters plus the terminator: a size of 6 turns "Video Tuner"
    // into "Video". Inputs of the same type share a name, so only the index tells them apart.
    lstrcpynA(pName, CrossbarPinTypeName(route->front().nInputType), nSize);
    return S_OK;
}

HRESULT CrossbarRouter::RouteVideoInput(LONG index) {
    const std::vector<RouteHop>* route = Route(index);
    if (!route) return E_FAIL;
    HRESULT hr = E_FAIL;
    for (const RouteHop& hop : *route) {
        // Runs from the physical input towards the capture filter, so the result returned is that
        // of the crossbar nearest the filter.
        hr = hop.pCrossbar->Route(hop.nOutputIndex, hop.nInputIndex);
        // The related audio follows the video; how that goes is not examined.
        if (hop.nRelatedOutput != -1 && hop.nRelatedInput != -1)
            hop.pCrossbar->Route(hop.nRelatedOutput, hop.nRelatedInput);
    }
    nCurrentInput = index;
    return hr;
}

const std::vector<CrossbarRouter::RouteHop>* CrossbarRouter::Route(LONG index) const {
    // A null pRoutes means the constructor could not allocate the list; an index outside it is
    // refused the same way.
    if (!pRoutes || index < 0 || index >= static_cast<LONG>(pRoutes->size())) return nullptr;
    return &(*pRoutes)[static_cast<size_t>(index)];
}
