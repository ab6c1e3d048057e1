/*
 * Lists capture devices, builds preview and still graphs around one of them, and records what
 * arrives. A moniker from ListDevices goes to Graph::Create, which must succeed before
 * BuildPreview or BuildStill adds branches to the camera; Run and Release follow. Samples reach
 * GrabberCounter through the grabber's callback, where a lock guards the stored copy while the
 * test thread reads it. The calling thread needs COM initialised.
 */
#include "rig/graphcheck/graphkit.h"

#include <cstring>

#include "rig/filterkit/mediatype.h"

namespace rigcheck {

const CLSID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kEnhancedVideoRenderer = {0xfa10746c, 0x9b63, 0x4b6c, {0xbc, 0x49, 0xfc, 0x30, 0x0e, 0xa5, 0xf2, 0x56}};

std::string Narrow(const std::wstring& w) {
    // A zero length makes WideCharToMultiByte fail, so an empty string is answered here. Otherwise
    // the first call measures and the second converts: a single "é" needs two bytes. The explicit
    // length keeps a terminator out of the count.
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

namespace {
// A missing property or one that is not a string gives an empty result. The text is copied before
// VariantClear frees the BSTR.
std::wstring ReadBagString(IPropertyBag* bag, const wchar_t* name) {
    VARIANT v;
    VariantInit(&v);
    std::wstring out;
    if (SUCCEEDED(bag->Read(name, &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal) out = v.bstrVal;
    VariantClear(&v);
    return out;
}
}  // namespace

std::vector<Device> ListDevices(REFCLSID category) {
    std::vector<Device> out;
    ComPtr<ICreateDevEnum> devEnum;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devEnum.OutVoid())))
        return out;
    ComPtr<IEnumMoniker> monikers;
    // An empty category answers S_FALSE with no enumerator, which a SUCCEEDED test would let
    // through to the loop below.
    if (devEnum->CreateClassEnumerator(category, monikers.Out(), 0) != S_OK) return out;
    ComPtr<IMoniker> m;
    while (monikers->Next(1, m.Out(), nullptr) == S_OK) {
        Device d;
        ComPtr<IPropertyBag> bag;
        // A device whose property bag can't be opened is still listed, with empty name and path.
        if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) {
            d.friendlyName = ReadBagString(bag.Get(), L"FriendlyName");
            d.devicePath = ReadBagString(bag.Get(), L"DevicePath");
        }
        LPOLESTR name = nullptr;
        if (SUCCEEDED(m->GetDisplayName(nullptr, nullptr, &name)) && name) {
            d.displayName = name;
            // GetDisplayName allocates the string with the COM task allocator, and the caller has
            // to free it.
            CoTaskMemFree(name);
        }
        d.moniker = m;
        out.push_back(d);
    }
    return out;
}

Device FindDevice(REFCLSID category, const std::wstring& friendlyName) {
    // When several devices share the name, the first one listed wins. Without a match the empty
    // Device's null moniker makes BindFilter answer E_POINTER.
    for (auto& d : ListDevices(category))
        if (d.friendlyName == friendlyName) return d;
    return {};
}

HRESULT BindFilter(IMoniker* moniker, IBaseFilter** out) {
    if (!moniker) return E_POINTER;
    return moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(out));
}

GrabberCounter::GrabberCounter() { InitializeCriticalSection(&lock_); }
GrabberCounter::~GrabberCounter() { DeleteCriticalSection(&lock_); }

STDMETHODIMP GrabberCounter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // No reference is taken, since AddRef and Release are fixed answers and nothing here deletes
    // the object. Whoever owns the counter must keep it alive for as long as a grabber may call
    // it.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
        *ppv = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP GrabberCounter::SampleCB(double, IMediaSample* sample) {
    if (!sample) return S_OK;
    BYTE* p = nullptr;
    if (SUCCEEDED(sample->GetPointer(&p))) {
        long n = sample->GetActualDataLength();
        LONGLONG ms = -1, me = -1;
        // A sample without a media time answers with an error, and -1 then stands for "none".
        if (sample->GetMediaTime(&ms, &me) != S_OK) ms = -1;
        REFERENCE_TIME s = -1, e = -1;
        // GetTime also succeeds, with a code other than S_OK, when only the start time is set;
        // that start is still worth keeping, hence FAILED here.
        if (FAILED(sample->GetTime(&s, &e))) s = -1;
        // One lock covers all three values, so they come from the same sample. Each getter locks
        // by itself, so two getter calls in a row may describe different samples.
        EnterCriticalSection(&lock_);
        last_.assign(p, p + n);
        lastMediaTime_ = ms;
        lastStart_ = s;
        LeaveCriticalSection(&lock_);
    }
    // Raised after the copy is stored, so a waiter that sees the new count also finds that
    // sample's data or later data. A sample whose pointer can't be had is counted too, but leaves
    // the stored copy as it was.
    ++count_;
    return S_OK;
}

std::vector<BYTE> GrabberCounter::LastData() {
    EnterCriticalSection(&lock_);
    std::vector<BYTE> d = last_;
    LeaveCriticalSection(&lock_);
    return d;
}

LONGLONG GrabberCounter::LastMediaTime() {
    EnterCriticalSection(&lock_);
    LONGLONG v = lastMediaTime_;
    LeaveCriticalSection(&lock_);
    return v;
}

REFERENCE_TIME GrabberCounter::LastStart() {
    EnterCriticalSection(&lock_);
    REFERENCE_TIME v = lastStart_;
    LeaveCriticalSection(&lock_);
    return v;
}

bool GrabberCounter::WaitFor(long n, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (count_ < n) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 0x20, or 32 ms.
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(5);
    }
    return true;
}

HRESULT Graph::Create(IMoniker* cameraMoniker, const wchar_t* name) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.OutVoid());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                          builder.OutVoid());
    if (FAILED(hr)) return hr;
    // The builder has to be given this graph before it renders; otherwise it would make a graph of
    // its own, without the camera in it. A failure at any step leaves the earlier members set, for
    // Release to drop.
    hr = builder->SetFiltergraph(graph.Get());
    if (FAILED(hr)) return hr;
    hr = graph.As(control);
    if (FAILED(hr)) return hr;
    hr = BindFilter(cameraMoniker, camera.Out());
    if (FAILED(hr)) return hr;
    return graph->AddFilter(camera.Get(), name);
}

namespace {
HRESULT AddFilter(IGraphBuilder* graph, REFCLSID clsid, const wchar_t* name, ComPtr<IBaseFilter>& out) {
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, out.OutVoid());
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(out.Get(), name);
    // After a failure `out` is empty, so a set pointer means the filter is in the graph.
    if (FAILED(hr)) out.Reset();
    return hr;
}

HRESULT SetupGrabber(IBaseFilter* filter, ComPtr<ISampleGrabber>& grabber, GrabberCounter* counter,
                     const GUID* subtype) {
    HRESULT hr = filter->QueryInterface(IID_ISampleGrabber, grabber.OutVoid());
    if (FAILED(hr)) return hr;
    // Only the major type and subtype are fixed; the zeroed rest leaves size and format open. This
    // has to come before RenderStream, as the grabber's type steers the connection.
    if (subtype) {
        AM_MEDIA_TYPE mt;
        ZeroMemory(&mt, sizeof mt);
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = *subtype;
        hr = grabber->SetMediaType(&mt);
        if (FAILED(hr)) return hr;
    }
    grabber->SetOneShot(FALSE);
    grabber->SetBufferSamples(TRUE);
    // The 0 selects SampleCB, which sees the sample with its times; BufferCB is not implemented by
    // the counter.
    return counter ? grabber->SetCallback(counter, 0) : S_OK;
}
}  // namespace

HRESULT Graph::BuildPreview(REFCLSID rendererClsid, GrabberCounter* counter, const GUID* grabberSubtype,
                            const GUID& category) {
    HRESULT hr = AddFilter(graph.Get(), IsEqualCLSID(rendererClsid, GUID_NULL) ? kNullRenderer : rendererClsid,
                           L"Renderer", renderer);
    if (FAILED(hr)) return hr;
    if (counter) {
        hr = AddFilter(graph.Get(), kSampleGrabber, L"Sample Grabber", grabberFilter);
        if (FAILED(hr)) return hr;
        hr = SetupGrabber(grabberFilter.Get(), grabber, counter, grabberSubtype);
        if (FAILED(hr)) return hr;
    }
    // Without a counter grabberFilter is null, and the builder connects the camera towards the
    // renderer directly. The result can be a success other than S_OK, such as when a Smart Tee
    // supplies the preview, so test it with SUCCEEDED or FAILED.
    previewResult =
        builder->RenderStream(&category, &MEDIATYPE_Video, camera.Get(), grabberFilter.Get(), renderer.Get());
    return previewResult;
}

HRESULT Graph::BuildStill(GrabberCounter* counter) {
    HRESULT hr = AddFilter(graph.Get(), kSampleGrabber, L"SampleGrab", stillGrabberFilter);
    if (FAILED(hr)) return hr;
    hr = AddFilter(graph.Get(), kNullRenderer, L"NullRender", nullRenderer);
    if (FAILED(hr)) return hr;
    // The null subtype lets the still pin connect with whatever video format it offers.
    hr = SetupGrabber(stillGrabberFilter.Get(), stillGrabber, counter, nullptr);
    if (FAILED(hr)) return hr;
    stillResult = builder->RenderStream(&PIN_CATEGORY_STILL, &MEDIATYPE_Video, camera.Get(), stillGrabberFilter.Get(),
                                        nullRenderer.Get());
    return stillResult;
}

HRESULT Graph::Run() {
    HRESULT hr = control->Run();
    // S_FALSE means the filters are still changing state, so this waits up to three seconds. A
    // wait that runs out gives a success code other than S_OK, which becomes E_FAIL below.
    if (hr == S_FALSE) {
        OAFilterState st = State_Stopped;
        hr = control->GetState(3000, &st);
        // Only S_OK and the running state count as a start, as the
        // application judges it.
        if (hr != S_OK || st != State_Running) hr = FAILED(hr) ? hr : E_FAIL;
    }
    return hr;
}

HRESULT Graph::Stop() { return control ? control->Stop() : S_OK; }

void Graph::Release() {
    // Streaming ends before filters are taken out. The null checks let this run after a Create
    // that failed halfway, or a second time.
    if (control) control->Stop();
    stillGrabber.Reset();
    grabber.Reset();
    // Leaving the graph empty breaks any reference cycle through pins.
    if (graph) {
        ComPtr<IEnumFilters> filters;
        // The filters are collected first, because removing one while enumerating puts the
        // enumerator out of step with the graph.
        std::vector<ComPtr<IBaseFilter>> all;
        if (SUCCEEDED(graph->EnumFilters(filters.Out()))) {
            ComPtr<IBaseFilter> f;
            while (filters->Next(1, f.Out(), nullptr) == S_OK) all.push_back(f);
        }
        for (auto& f : all) graph->RemoveFilter(f.Get());
    }
    stillGrabberFilter.Reset();
    nullRenderer.Reset();
    grabberFilter.Reset();
    renderer.Reset();
    camera.Reset();
    control.Reset();
    builder.Reset();
    graph.Reset();
}

long DeliveredFrames(ICaptureGraphBuilder2* builder, IBaseFilter* camera) {
    ComPtr<IAMDroppedFrames> df;
    // The builder searches from the camera for the interface, so the caller need not find the
    // capture pin itself.
    if (FAILED(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera, IID_IAMDroppedFrames,
                                      df.OutVoid())))
        return -1;
    long n = -1;
    if (FAILED(df->GetNumNotDropped(&n))) return -1;
    return n;
}

HRESULT TriggerStill(ICaptureGraphBuilder2* builder, IBaseFilter* camera) {
    ComPtr<IAMVideoControl> vc;
    HRESULT hr = camera->QueryInterface(IID_IAMVideoControl, vc.OutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IPin> pin;
    // FALSE accepts the pin whether or not it is connected, and 0 takes the first match.
    hr = builder->FindPin(camera, PINDIR_OUTPUT, &PIN_CATEGORY_STILL, nullptr, FALSE, 0, pin.Out());
    if (FAILED(hr)) return hr;
    return vc->SetMode(pin.Get(), VideoControlFlag_Trigger);
}

}  // namespace rigcheck
