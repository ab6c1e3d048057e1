#include "rig/standin/capbuilder.h"

#include <dshow.h>
#include <ks.h>
#include <ksmedia.h>
// IKsPin is declared only for users of the streaming base classes.
#define __STREAMS__
#include <ksproxy.h>

#include <deque>
#include <new>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "rig/filterkit/unknown.h"

namespace standin {

namespace {

// Wine keeps its capture graph builder in qcap.dll, whose class object
// hands out a builder for the platform's class id whatever the registry
// says. The module stays loaded for the life of the process: builders it
// made may outlive any one of ours.
HMODULE PlatformModule() {
    static HMODULE module = [] {
        wchar_t dir[MAX_PATH];
        UINT n = GetSystemDirectoryW(dir, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return static_cast<HMODULE>(nullptr);
        std::wstring path = std::wstring(dir, n) + L"\\qcap.dll";
        return LoadLibraryW(path.c_str());
    }();
    return module;
}

// The category of an output pin (AMPROPSETID_Pin); GUID_NULL when it has none.
GUID PinCategory(IPin* pin) {
    GUID category = GUID_NULL;
    ComPtr<IKsPropertySet> ks;
    DWORD got = 0;
    if (SUCCEEDED(pin->QueryInterface(IID_IKsPropertySet, ks.OutVoid())) &&
        SUCCEEDED(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &got)) &&
        got == sizeof category)
        return category;
    return GUID_NULL;
}

bool PinCarries(IPin* pin, const GUID& major) {
    AM_MEDIA_TYPE mt{};
    if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
        bool same = IsEqualGUID(mt.majortype, major);
        if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
        if (mt.pUnk) mt.pUnk->Release();
        return same;
    }
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(pin->EnumMediaTypes(types.Out()))) return false;
    AM_MEDIA_TYPE* p = nullptr;
    bool found = false;
    while (!found && types->Next(1, &p, nullptr) == S_OK) {
        found = IsEqualGUID(p->majortype, major);
        if (p->pbFormat) CoTaskMemFree(p->pbFormat);
        if (p->pUnk) p->pUnk->Release();
        CoTaskMemFree(p);
    }
    return found;
}

// ---------------------------------------------------------------- supporting filters
// A capture device with analog inputs needs the crossbars in front of it; as
// the platform's builder does, an interface search first adds them, matching
// each unconnected input pin's medium with an output pin of a filter of the
// crossbar category, and goes on upstream from every filter it added.

// KSMEDIUMSETID_Standard: no particular connection wanted.
const GUID kStandardMedium = {0x4747b320, 0x62ce, 0x11cf, {0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00}};
const GUID kCrossbarCategory = {0xa799a801, 0xa46d, 0x11d0, {0xa1, 0x8c, 0x00, 0xa0, 0x24, 0x01, 0xdc, 0xd4}};

std::vector<KSPIN_MEDIUM> PinMediums(IPin* pin) {
    std::vector<KSPIN_MEDIUM> mediums;
    ComPtr<IKsPin> ks;
    KSMULTIPLE_ITEM* list = nullptr;
    if (FAILED(pin->QueryInterface(IID_IKsPin, ks.OutVoid())) || FAILED(ks->KsQueryMediums(&list)) || !list)
        return mediums;
    const auto* m = reinterpret_cast<const KSPIN_MEDIUM*>(list + 1);
    for (ULONG i = 0; i < list->Count; ++i)
        if (!IsEqualGUID(m[i].Set, kStandardMedium) && !IsEqualGUID(m[i].Set, GUID_NULL)) mediums.push_back(m[i]);
    CoTaskMemFree(list);
    return mediums;
}

bool SharesMedium(const std::vector<KSPIN_MEDIUM>& a, const std::vector<KSPIN_MEDIUM>& b) {
    for (const auto& x : a)
        for (const auto& y : b)
            if (IsEqualGUID(x.Set, y.Set) && x.Id == y.Id) return true;
    return false;
}

std::vector<ComPtr<IPin>> Pins(IBaseFilter* filter, PIN_DIRECTION want) {
    std::vector<ComPtr<IPin>> out;
    ComPtr<IEnumPins> pins;
    if (!filter || FAILED(filter->EnumPins(pins.Out()))) return out;
    IPin* p = nullptr;
    while (pins->Next(1, &p, nullptr) == S_OK) {
        auto pin = ComPtr<IPin>::Adopt(p);
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) out.push_back(pin);
    }
    return out;
}

ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION want) {
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Out()))) return {};
    IPin* p = nullptr;
    while (pins->Next(1, &p, nullptr) == S_OK) {
        auto pin = ComPtr<IPin>::Adopt(p);
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) return pin;
    }
    return {};
}

bool IsConnected(IPin* pin) {
    ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(peer.Out())) && peer;
}

std::wstring FriendlyName(IMoniker* moniker) {
    ComPtr<IPropertyBag> bag;
    std::wstring name = L"Crossbar";
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) return name;
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal) name = v.bstrVal;
    VariantClear(&v);
    return name;
}

void AddSupportingFilters(IGraphBuilder* graph, IBaseFilter* filter, int depth) {
    if (!graph || depth > 4) return;
    for (const ComPtr<IPin>& input : Pins(filter, PINDIR_INPUT)) {
        if (IsConnected(input.Get())) continue;
        const std::vector<KSPIN_MEDIUM> wanted = PinMediums(input.Get());
        if (wanted.empty()) continue;
        ComPtr<ICreateDevEnum> devices;
        ComPtr<IEnumMoniker> monikers;
        if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC, IID_ICreateDevEnum,
                                    devices.OutVoid())) ||
            devices->CreateClassEnumerator(kCrossbarCategory, monikers.Out(), 0) != S_OK || !monikers)
            continue;
        IMoniker* m = nullptr;
        bool joined = false;
        while (!joined && monikers->Next(1, &m, nullptr) == S_OK) {
            auto moniker = ComPtr<IMoniker>::Adopt(m);
            ComPtr<IBaseFilter> candidate;
            if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, candidate.OutVoid()))) continue;
            for (const ComPtr<IPin>& output : Pins(candidate.Get(), PINDIR_OUTPUT)) {
                if (!SharesMedium(wanted, PinMediums(output.Get()))) continue;
                if (FAILED(graph->AddFilter(candidate.Get(), FriendlyName(moniker.Get()).c_str()))) break;
                if (FAILED(graph->ConnectDirect(output.Get(), input.Get(), nullptr))) {
                    graph->RemoveFilter(candidate.Get());
                    break;
                }
                joined = true;
                AddSupportingFilters(graph, candidate.Get(), depth + 1);
                break;
            }
        }
    }
}

// Upstream of `from` (not `from` itself), nearest first: each input pin,
// the output pin it is connected to, that pin's filter, and then on from
// that filter's input pins. E_FAIL when nothing offers riid.
HRESULT FindUpstream(IBaseFilter* from, REFIID riid, void** out) {
    *out = nullptr;
    std::deque<ComPtr<IBaseFilter>> queue{ComPtr<IBaseFilter>(from)};
    for (int visited = 0; !queue.empty() && visited < 64; ++visited) {
        ComPtr<IBaseFilter> filter = queue.front();
        queue.pop_front();
        for (const ComPtr<IPin>& input : Pins(filter.Get(), PINDIR_INPUT)) {
            if (SUCCEEDED(input->QueryInterface(riid, out))) return S_OK;
            ComPtr<IPin> peer;
            if (FAILED(input->ConnectedTo(peer.Out())) || !peer) continue;
            if (SUCCEEDED(peer->QueryInterface(riid, out))) return S_OK;
            PIN_INFO info{};
            if (FAILED(peer->QueryPinInfo(&info))) continue;
            auto upstream = ComPtr<IBaseFilter>::Adopt(info.pFilter);
            if (!upstream) continue;
            if (SUCCEEDED(upstream->QueryInterface(riid, out))) return S_OK;
            queue.push_back(upstream);
        }
    }
    *out = nullptr;
    return E_FAIL;
}

// Output pins of the filter with the category (any when null) that carry
// the major type (any when null or GUID_NULL).
std::vector<ComPtr<IPin>> OutputsOf(IBaseFilter* filter, const GUID* category, const GUID* type) {
    std::vector<ComPtr<IPin>> found;
    for (const ComPtr<IPin>& pin : Pins(filter, PINDIR_OUTPUT)) {
        if (category && !IsEqualGUID(*category, PinCategory(pin.Get()))) continue;
        if (type && !IsEqualGUID(*type, GUID_NULL) && !PinCarries(pin.Get(), *type)) continue;
        found.push_back(pin);
    }
    return found;
}

// The platform's class id of the Smart Tee.
const CLSID kSmartTee = {0xcc58e280, 0x8aa1, 0x11d1, {0xb3, 0xf1, 0x00, 0xaa, 0x00, 0x37, 0x61, 0xc5}};

ComPtr<IBaseFilter> FilterOf(IPin* pin) {
    PIN_INFO info{};
    if (!pin || FAILED(pin->QueryPinInfo(&info))) return {};
    return ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

// The Smart Tee the output pin feeds, or null.
ComPtr<IBaseFilter> TeeBehind(IPin* output) {
    ComPtr<IPin> peer;
    if (FAILED(output->ConnectedTo(peer.Out())) || !peer) return {};
    ComPtr<IBaseFilter> filter = FilterOf(peer.Get());
    CLSID clsid{};
    if (!filter || FAILED(filter->GetClassID(&clsid)) || !IsEqualCLSID(clsid, kSmartTee)) return {};
    return filter;
}

// A Smart Tee's outputs by place: the capture pin is output 0, the preview
// pin output 1.
ComPtr<IPin> TeeOutput(IBaseFilter* tee, size_t index) {
    std::vector<ComPtr<IPin>> outs = Pins(tee, PINDIR_OUTPUT);
    return index < outs.size() ? outs[index] : ComPtr<IPin>();
}

// What a graph held before a build, so a failed build can be taken back:
// the filters, and each output pin's peer.
class GraphSnapshot {
public:
    explicit GraphSnapshot(IGraphBuilder* graph) : graph_(graph) {
        for (const ComPtr<IBaseFilter>& f : Filters()) {
            filters_.push_back(f);
            for (const ComPtr<IPin>& out : Pins(f.Get(), PINDIR_OUTPUT)) {
                ComPtr<IPin> peer;
                if (SUCCEEDED(out->ConnectedTo(peer.Out())) && peer) links_.push_back({out, peer});
            }
        }
    }
    // Undoes every connection and filter the build added.
    void Restore() {
        std::vector<ComPtr<IBaseFilter>> now = Filters();
        for (const ComPtr<IBaseFilter>& f : now) {
            for (const ComPtr<IPin>& out : Pins(f.Get(), PINDIR_OUTPUT)) {
                ComPtr<IPin> peer;
                if (FAILED(out->ConnectedTo(peer.Out())) || !peer || Had(out.Get(), peer.Get())) continue;
                graph_->Disconnect(peer.Get());
                graph_->Disconnect(out.Get());
            }
        }
        for (const ComPtr<IBaseFilter>& f : now)
            if (!Held(f.Get())) graph_->RemoveFilter(f.Get());
    }

private:
    std::vector<ComPtr<IBaseFilter>> Filters() {
        std::vector<ComPtr<IBaseFilter>> out;
        ComPtr<IEnumFilters> all;
        if (FAILED(graph_->EnumFilters(all.Out()))) return out;
        IBaseFilter* f = nullptr;
        while (all->Next(1, &f, nullptr) == S_OK) out.push_back(ComPtr<IBaseFilter>::Adopt(f));
        return out;
    }
    bool Held(IBaseFilter* f) const {
        for (const auto& h : filters_)
            if (h.Get() == f) return true;
        return false;
    }
    bool Had(IPin* out, IPin* in) const {
        for (const auto& l : links_)
            if (l.first.Get() == out && l.second.Get() == in) return true;
        return false;
    }

    IGraphBuilder* graph_;
    std::vector<ComPtr<IBaseFilter>> filters_;
    std::vector<std::pair<ComPtr<IPin>, ComPtr<IPin>>> links_;
};

// Connects the output pin to the first free input pin of the filter that
// takes it, with the graph's help (a decompressor may come between).
HRESULT ConnectToFilter(IGraphBuilder* graph, IPin* output, IBaseFilter* filter) {
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    for (const ComPtr<IPin>& input : Pins(filter, PINDIR_INPUT)) {
        if (IsConnected(input.Get())) continue;
        HRESULT hr = graph->Connect(output, input.Get());
        if (SUCCEEDED(hr)) return S_OK;
        last = hr;
    }
    return last;
}

class CaptureBuilder final : public fkit::SingleUnknown<ICaptureGraphBuilder2> {
public:
    explicit CaptureBuilder(ComPtr<ICaptureGraphBuilder2> inner)
        : SingleUnknown(IID_ICaptureGraphBuilder2), inner_(inner) {}

    STDMETHODIMP SetFiltergraph(IGraphBuilder* graph) override { return inner_->SetFiltergraph(graph); }
    STDMETHODIMP GetFiltergraph(IGraphBuilder** graph) override { return inner_->GetFiltergraph(graph); }
    STDMETHODIMP SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** mux,
                                   IFileSinkFilter** sink) override;
    STDMETHODIMP FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                               void** out) override;
    STDMETHODIMP RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* compressor,
                              IBaseFilter* renderer) override;
    STDMETHODIMP ControlStream(const GUID* category, const GUID* type, IBaseFilter* filter, REFERENCE_TIME* start,
                               REFERENCE_TIME* stop, WORD startCookie, WORD stopCookie) override;
    STDMETHODIMP AllocCapFile(LPCOLESTR file, DWORDLONG size) override { return inner_->AllocCapFile(file, size); }
    STDMETHODIMP CopyCaptureFile(LPOLESTR oldFile, LPOLESTR newFile, int allowEscAbort,
                                 IAMCopyCaptureFileProgress* callback) override {
        return inner_->CopyCaptureFile(oldFile, newFile, allowEscAbort, callback);
    }
    STDMETHODIMP FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type, BOOL unconnected,
                         int num, IPin** pin) override {
        return inner_->FindPin(source, dir, category, type, unconnected, num, pin);
    }

private:
    HRESULT Render(IGraphBuilder* graph, const GUID* category, const GUID* type, IUnknown* source,
                   IBaseFilter* compressor, IBaseFilter* renderer);

    ComPtr<ICaptureGraphBuilder2> inner_;
};

// As the platform's: the crossbars a device needs are added first. Upstream
// only: the pins and filters upstream, nearest first. With a pin category
// (and type), a filter without such a pin answers E_NOINTERFACE; otherwise
// the platform's own search (the filter, the pin, downstream) and then the
// filters upstream. Nothing found: E_FAIL.
STDMETHODIMP CaptureBuilder::FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                                           void** out) {
    if (!filter || !out) return E_POINTER;
    *out = nullptr;
    ComPtr<IGraphBuilder> graph;
    if (SUCCEEDED(inner_->GetFiltergraph(graph.Out())) && graph) AddSupportingFilters(graph.Get(), filter, 0);
    if (category && IsEqualGUID(*category, LOOK_UPSTREAM_ONLY)) return FindUpstream(filter, riid, out);
    const bool downstreamOnly = category && IsEqualGUID(*category, LOOK_DOWNSTREAM_ONLY);
    if (category && !downstreamOnly && OutputsOf(filter, category, type).empty()) return E_NOINTERFACE;
    HRESULT hr = inner_->FindInterface(category, type, filter, riid, out);
    if (SUCCEEDED(hr)) return hr;
    *out = nullptr;
    if (downstreamOnly) return E_FAIL;
    return SUCCEEDED(FindUpstream(filter, riid, out)) ? S_OK : E_FAIL;
}

// The stream's pin on the source filter: the first free output pin of the
// category carrying the type, so each further call renders the next one. A
// filter without a preview pin previews its capture pin through a Smart
// Tee, which also goes in front of a capture pin rendered on its own so the
// preview can follow. A failed call takes back whatever it added.
STDMETHODIMP CaptureBuilder::RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                                          IBaseFilter* compressor, IBaseFilter* renderer) {
    if (!source) return E_POINTER;
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = inner_->GetFiltergraph(graph.Out());
    if (FAILED(hr)) return hr;
    if (!graph) return E_UNEXPECTED;
    GraphSnapshot before(graph.Get());
    hr = Render(graph.Get(), category, type, source, compressor, renderer);
    if (FAILED(hr)) before.Restore();
    return hr;
}

HRESULT CaptureBuilder::Render(IGraphBuilder* graph, const GUID* category, const GUID* type, IUnknown* source,
                               IBaseFilter* compressor, IBaseFilter* renderer) {
    HRESULT result = S_OK;
    ComPtr<IPin> start;
    ComPtr<IBaseFilter> filter;
    if (SUCCEEDED(source->QueryInterface(IID_IPin, start.OutVoid()))) {
        PIN_DIRECTION dir;
        if (FAILED(start->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return E_INVALIDARG;
        if (IsConnected(start.Get())) return VFW_E_ALREADY_CONNECTED;
    } else if (FAILED(source->QueryInterface(IID_IBaseFilter, filter.OutVoid()))) {
        return E_INVALIDARG;
    } else {
        const bool preview = category && IsEqualGUID(*category, PIN_CATEGORY_PREVIEW);
        const bool hasPreviewPin = !OutputsOf(filter.Get(), &PIN_CATEGORY_PREVIEW, nullptr).empty();
        const GUID* pinCategory = preview && !hasPreviewPin ? &PIN_CATEGORY_CAPTURE : category;
        const std::vector<ComPtr<IPin>> ofCategory = OutputsOf(filter.Get(), pinCategory, nullptr);
        if (ofCategory.empty()) return E_INVALIDARG;
        const std::vector<ComPtr<IPin>> typed = OutputsOf(filter.Get(), pinCategory, type);
        // A type no pin of the stream carries: nothing to render, and no error.
        if (typed.empty()) return S_OK;
        const bool throughTee = !hasPreviewPin && pinCategory && IsEqualGUID(*pinCategory, PIN_CATEGORY_CAPTURE);
        for (const ComPtr<IPin>& pin : typed) {
            if (!throughTee) {
                if (!IsConnected(pin.Get())) {
                    start = pin;
                    break;
                }
                continue;
            }
            ComPtr<IBaseFilter> tee = TeeBehind(pin.Get());
            if (!tee && !IsConnected(pin.Get())) {
                HRESULT hr = CoCreateInstance(kSmartTee, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, tee.OutVoid());
                if (FAILED(hr)) return hr;
                hr = graph->AddFilter(tee.Get(), L"Smart Tee");
                if (FAILED(hr)) return hr;
                ComPtr<IPin> teeIn = FirstPin(tee.Get(), PINDIR_INPUT);
                hr = teeIn ? graph->ConnectDirect(pin.Get(), teeIn.Get(), nullptr) : VFW_E_NOT_FOUND;
                if (FAILED(hr)) return hr;
            }
            if (!tee) continue;
            ComPtr<IPin> teeOut = TeeOutput(tee.Get(), preview ? 1 : 0);
            if (teeOut && !IsConnected(teeOut.Get())) {
                start = teeOut;
                break;
            }
        }
        if (!start) return E_INVALIDARG;
        if (preview && !hasPreviewPin) result = VFW_S_NOPREVIEWPIN;
    }
    HRESULT hr = S_OK;
    if (compressor) {
        hr = ConnectToFilter(graph, start.Get(), compressor);
        if (FAILED(hr)) return hr;
        start.Reset();
        for (const ComPtr<IPin>& out : Pins(compressor, PINDIR_OUTPUT))
            if (!IsConnected(out.Get())) {
                start = out;
                break;
            }
        if (!start) return renderer ? E_INVALIDARG : result;
    }
    hr = renderer ? ConnectToFilter(graph, start.Get(), renderer) : graph->Render(start.Get());
    return FAILED(hr) ? hr : result;
}

// The AVI multiplexer and a file writer behind it, both in the graph and
// connected, the file name set; on any failure neither stays in the graph.
STDMETHODIMP CaptureBuilder::SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** muxOut,
                                               IFileSinkFilter** sinkOut) {
    if (!type || !file || !muxOut) return E_POINTER;
    if (!IsEqualGUID(*type, MEDIASUBTYPE_Avi)) return inner_->SetOutputFileName(type, file, muxOut, sinkOut);
    *muxOut = nullptr;
    if (sinkOut) *sinkOut = nullptr;
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = inner_->GetFiltergraph(graph.Out());
    if (FAILED(hr)) return hr;
    if (!graph) return E_UNEXPECTED;
    ComPtr<IBaseFilter> mux, writer;
    hr = CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.OutVoid());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.OutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IFileSinkFilter> sink;
    hr = writer->QueryInterface(IID_IFileSinkFilter, sink.OutVoid());
    if (FAILED(hr)) return hr;
    hr = sink->SetFileName(file, nullptr);
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(mux.Get(), L"Mux");
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(writer.Get(), L"File Writer");
    if (FAILED(hr)) {
        graph->RemoveFilter(mux.Get());
        return hr;
    }
    ComPtr<IPin> out = FirstPin(mux.Get(), PINDIR_OUTPUT), in = FirstPin(writer.Get(), PINDIR_INPUT);
    hr = (out && in) ? graph->ConnectDirect(out.Get(), in.Get(), nullptr) : VFW_E_NOT_FOUND;
    if (FAILED(hr)) {
        graph->RemoveFilter(writer.Get());
        graph->RemoveFilter(mux.Get());
        return hr;
    }
    *muxOut = mux.Detach();
    if (sinkOut) *sinkOut = sink.Detach();
    return S_OK;
}

// Stream control of every output pin of the category (and major type, when
// given) on the given filter, or on every filter of the graph. When one of
// those pins has no stream control, nothing is changed and the call fails,
// so a caller never ends up with some streams held and others flowing.
STDMETHODIMP CaptureBuilder::ControlStream(const GUID* category, const GUID* type, IBaseFilter* filter,
                                           REFERENCE_TIME* start, REFERENCE_TIME* stop, WORD startCookie,
                                           WORD stopCookie) {
    std::vector<ComPtr<IBaseFilter>> filters;
    if (filter) {
        filters.push_back(ComPtr<IBaseFilter>(filter));
    } else {
        ComPtr<IGraphBuilder> graph;
        HRESULT hr = inner_->GetFiltergraph(graph.Out());
        if (FAILED(hr)) return hr;
        ComPtr<IEnumFilters> all;
        if (!graph || FAILED(graph->EnumFilters(all.Out()))) return E_FAIL;
        IBaseFilter* f = nullptr;
        while (all->Next(1, &f, nullptr) == S_OK) filters.push_back(ComPtr<IBaseFilter>::Adopt(f));
    }
    std::vector<ComPtr<IAMStreamControl>> controls;
    for (const auto& f : filters) {
        ComPtr<IEnumPins> pins;
        if (FAILED(f->EnumPins(pins.Out()))) continue;
        IPin* p = nullptr;
        while (pins->Next(1, &p, nullptr) == S_OK) {
            auto pin = ComPtr<IPin>::Adopt(p);
            PIN_DIRECTION dir;
            if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
            if (category && !IsEqualGUID(*category, PinCategory(pin.Get()))) continue;
            if (type && !IsEqualGUID(*type, GUID_NULL) && !PinCarries(pin.Get(), *type)) continue;
            // A capture pin that feeds a Smart Tee is controlled at the tee's
            // capture pin, so holding the capture leaves the preview running.
            ComPtr<IPin> controlled = pin;
            if (category && IsEqualGUID(*category, PIN_CATEGORY_CAPTURE))
                if (ComPtr<IBaseFilter> tee = TeeBehind(pin.Get()))
                    if (ComPtr<IPin> teeCapture = TeeOutput(tee.Get(), 0)) controlled = teeCapture;
            ComPtr<IAMStreamControl> control;
            if (FAILED(controlled->QueryInterface(IID_IAMStreamControl, control.OutVoid()))) {
                // A pin that nobody reads from does not matter.
                ComPtr<IPin> peer;
                if (SUCCEEDED(controlled->ConnectedTo(peer.Out()))) return E_NOINTERFACE;
                continue;
            }
            controls.push_back(control);
        }
    }
    if (controls.empty()) return E_NOINTERFACE;
    HRESULT result = S_OK;
    for (const auto& c : controls) {
        HRESULT hr = c->StartAt(start, startCookie);
        if (SUCCEEDED(hr)) hr = c->StopAt(stop, FALSE, stopCookie);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

}  // namespace

HRESULT CreatePlatformCaptureGraphBuilder(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HMODULE module = PlatformModule();
    if (!module) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    if (!get) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    ComPtr<IClassFactory> factory;
    HRESULT hr = get(CLSID_CaptureGraphBuilder2, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, riid, ppv);
}

HRESULT CreateCaptureGraphBuilder(const void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<ICaptureGraphBuilder2> inner;
    HRESULT hr = CreatePlatformCaptureGraphBuilder(IID_ICaptureGraphBuilder2, inner.OutVoid());
    if (FAILED(hr)) return hr;
    return fkit::QueryNew(new (std::nothrow) CaptureBuilder(inner), riid, ppv);
}

}  // namespace standin
