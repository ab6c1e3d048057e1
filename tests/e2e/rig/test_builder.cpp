// The Smart Tee and the capture graph builder as Windows has them: the
// tee's pins and what they pass on, stream control held at the tee, the
// builder's interface search and its stream rendering. Each test's name is
// the Windows behaviour it holds the rig to (rig/README.md gives sources).
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <climits>
#include <string>
#include <vector>

#include "rig_fixture.h"

namespace rigtest {
namespace {

using rigcheck::ComPtr;
using rigcheck::GrabberCounter;
using rigcheck::Graph;

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f, PIN_DIRECTION want) {
    std::vector<ComPtr<IPin>> out;
    ComPtr<IEnumPins> pins;
    if (FAILED(f->EnumPins(pins.Out()))) return out;
    IPin* p = nullptr;
    while (pins->Next(1, &p, nullptr) == S_OK) {
        auto pin = ComPtr<IPin>::Adopt(p);
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == want) out.push_back(pin);
    }
    return out;
}

std::wstring NameOf(IPin* pin) {
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) return L"";
    if (info.pFilter) info.pFilter->Release();
    return info.achName;
}

bool Connected(IPin* pin) {
    ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(peer.Out())) && peer;
}

int FilterCount(IGraphBuilder* graph) {
    ComPtr<IEnumFilters> all;
    if (FAILED(graph->EnumFilters(all.Out()))) return -1;
    int n = 0;
    IBaseFilter* f = nullptr;
    while (all->Next(1, &f, nullptr) == S_OK) ++n, f->Release();
    return n;
}

// The camera's capture pin (the one that feeds the tee).
ComPtr<IPin> CapturePin(IBaseFilter* camera) {
    ComPtr<IPin> pin;
    camera->FindPin(L"Capture", pin.Out());
    return pin;
}

ComPtr<IBaseFilter> Make(REFCLSID clsid) {
    ComPtr<IBaseFilter> f;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.OutVoid());
    return f;
}

// A grabber (with its counter) and a Null Renderer behind it, in the graph.
struct Branch {
    ComPtr<IBaseFilter> grabberFilter, renderer;
    ComPtr<ISampleGrabber> grabber;
    HRESULT Add(IGraphBuilder* graph, const wchar_t* name, ISampleGrabberCB* callback, const GUID* subtype = nullptr) {
        grabberFilter = Make(rigcheck::kSampleGrabber);
        renderer = Make(rigcheck::kNullRenderer);
        if (!grabberFilter || !renderer) return E_FAIL;
        HRESULT hr = grabberFilter->QueryInterface(IID_ISampleGrabber, grabber.OutVoid());
        if (FAILED(hr)) return hr;
        if (subtype) {
            AM_MEDIA_TYPE mt{};
            mt.majortype = MEDIATYPE_Video;
            mt.subtype = *subtype;
            grabber->SetMediaType(&mt);
        }
        grabber->SetCallback(callback, 0);
        hr = graph->AddFilter(grabberFilter.Get(), (std::wstring(name) + L" Grabber").c_str());
        if (SUCCEEDED(hr)) hr = graph->AddFilter(renderer.Get(), (std::wstring(name) + L" Renderer").c_str());
        return hr;
    }
};

// A preview that takes its time with every frame.
class SlowCounter : public GrabberCounter {
public:
    STDMETHODIMP SampleCB(double time, IMediaSample* sample) override {
        Sleep(150);
        return GrabberCounter::SampleCB(time, sample);
    }
};

class BuilderTest : public RigTest {
protected:
    void TearDown() override {
        g_.Release();
        capture_ = Branch{};
        preview_ = Branch{};
        RigTest::TearDown();
    }
    // Camera 1 in a new graph with the builder.
    void Open() { ASSERT_EQ(S_OK, g_.Create(Camera(1).moniker.Get())); }
    // Camera -> Smart Tee -> capture branch and preview branch, as the
    // builder renders a camera without a preview pin.
    void BuildBothBranches(ISampleGrabberCB* captureCb, ISampleGrabberCB* previewCb) {
        ASSERT_EQ(S_OK, capture_.Add(g_.graph.Get(), L"Capture", captureCb));
        ASSERT_EQ(S_OK, preview_.Add(g_.graph.Get(), L"Preview", previewCb));
        ASSERT_EQ(S_OK, g_.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g_.camera.Get(),
                                                 capture_.grabberFilter.Get(), capture_.renderer.Get()));
        ASSERT_EQ(VFW_S_NOPREVIEWPIN, g_.builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, g_.camera.Get(),
                                                               preview_.grabberFilter.Get(), preview_.renderer.Get()));
    }
    ComPtr<IBaseFilter> TeeOfCamera() {
        ComPtr<IPin> peer;
        PIN_INFO info{};
        if (FAILED(CapturePin(g_.camera.Get())->ConnectedTo(peer.Out())) || FAILED(peer->QueryPinInfo(&info)))
            return {};
        return ComPtr<IBaseFilter>::Adopt(info.pFilter);
    }

    // The grabbers hold their callbacks until the graph goes, in TearDown.
    GrabberCounter captured_, previewed_;
    SlowCounter slow_;
    Graph g_;
    Branch capture_, preview_;
};

// ---------------------------------------------------------------- Smart Tee

TEST_F(BuilderTest, SmartTeeOffersStreamControlOnBothOutputsWithTheCapturePinFirst) {
    ComPtr<IBaseFilter> tee = Make(CLSID_SmartTee);
    ASSERT_TRUE(tee);
    auto inputs = PinsOf(tee.Get(), PINDIR_INPUT);
    auto outputs = PinsOf(tee.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(1u, inputs.size());
    ASSERT_EQ(2u, outputs.size());
    EXPECT_EQ(L"Input", NameOf(inputs[0].Get()));
    EXPECT_EQ(L"Capture", NameOf(outputs[0].Get()));
    EXPECT_EQ(L"Preview", NameOf(outputs[1].Get()));
    for (const auto& out : outputs) {
        ComPtr<IAMStreamControl> control;
        EXPECT_EQ(S_OK, out->QueryInterface(IID_IAMStreamControl, control.OutVoid()))
            << rigcheck::Narrow(NameOf(out.Get()));
        ComPtr<IQualityControl> quality;
        EXPECT_EQ(S_OK, out->QueryInterface(IID_IQualityControl, quality.OutVoid()));
    }
    ComPtr<IMemInputPin> mem;
    EXPECT_EQ(S_OK, inputs[0]->QueryInterface(IID_IMemInputPin, mem.OutVoid()));
}

// Outputs carry the input's type: nothing before the input is connected,
// then exactly that type, and any other is refused.
TEST_F(BuilderTest, SmartTeeOutputsOfferAndTakeOnlyTheInputType) {
    Open();
    ComPtr<IBaseFilter> tee = Make(CLSID_SmartTee);
    ASSERT_TRUE(tee);
    ASSERT_EQ(S_OK, g_.graph->AddFilter(tee.Get(), L"Smart Tee"));
    Branch yuy2;
    ASSERT_EQ(S_OK, yuy2.Add(g_.graph.Get(), L"YUY2", nullptr, &MEDIASUBTYPE_YUY2));
    auto outputs = PinsOf(tee.Get(), PINDIR_OUTPUT);
    auto grabberIn = PinsOf(yuy2.grabberFilter.Get(), PINDIR_INPUT);
    ASSERT_EQ(2u, outputs.size());
    ASSERT_EQ(1u, grabberIn.size());
    EXPECT_TRUE(FAILED(g_.graph->ConnectDirect(outputs[0].Get(), grabberIn[0].Get(), nullptr)))
        << "an output connected before the input";

    ASSERT_EQ(S_OK, g_.graph->ConnectDirect(CapturePin(g_.camera.Get()).Get(), PinsOf(tee.Get(), PINDIR_INPUT)[0].Get(),
                                            nullptr));
    AM_MEDIA_TYPE input{};
    ASSERT_EQ(S_OK, PinsOf(tee.Get(), PINDIR_INPUT)[0]->ConnectionMediaType(&input));
    for (const auto& out : outputs) {
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(S_OK, out->EnumMediaTypes(types.Out()));
        std::vector<GUID> subtypes;
        AM_MEDIA_TYPE* mt = nullptr;
        while (types->Next(1, &mt, nullptr) == S_OK) {
            subtypes.push_back(mt->subtype);
            EXPECT_EQ(S_OK, out->QueryAccept(mt));
            if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
            CoTaskMemFree(mt);
        }
        ASSERT_EQ(1u, subtypes.size());
        EXPECT_TRUE(IsEqualGUID(input.subtype, subtypes[0]));
        AM_MEDIA_TYPE other = input;
        other.subtype = MEDIASUBTYPE_YUY2;
        EXPECT_NE(S_OK, out->QueryAccept(&other));
        EXPECT_TRUE(FAILED(g_.graph->ConnectDirect(out.Get(), grabberIn[0].Get(), &other)))
            << rigcheck::Narrow(NameOf(out.Get())) << " took YUY2 from an RGB24 input";
    }
    if (input.pbFormat) CoTaskMemFree(input.pbFormat);
}

TEST_F(BuilderTest, SmartTeeTakesTheTimesOffPreviewSamplesAndKeepsThemOnCaptureSamples) {
    Open();
    GrabberCounter& captured = captured_;
    GrabberCounter& previewed = previewed_;
    BuildBothBranches(&captured, &previewed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(S_OK, g_.Run());
    ASSERT_TRUE(captured.WaitFor(5, 5000));
    ASSERT_TRUE(previewed.WaitFor(5, 5000));
    g_.Stop();
    EXPECT_GE(captured.LastStart(), 0) << "capture samples keep their time stamps";
    EXPECT_GE(captured.LastMediaTime(), 0) << "and their media times";
    EXPECT_EQ(-1, previewed.LastStart()) << "preview samples carry no time stamps";
    EXPECT_EQ(-1, previewed.LastMediaTime()) << "nor media times";
}

// A preview that cannot keep up costs the capture stream nothing: it
// misses frames instead.
TEST_F(BuilderTest, SmartTeeSendsPreviewFramesOnlyWhenThatDoesNotHoldUpCapture) {
    Open();
    GrabberCounter& captured = captured_;
    SlowCounter& previewed = slow_;
    BuildBothBranches(&captured, &previewed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(S_OK, g_.Run());
    const DWORD started = GetTickCount();
    ASSERT_TRUE(WaitUntil([&] { return GetTickCount() - started >= 2000; }, 5000));
    const long sent = rigcheck::DeliveredFrames(g_.builder.Get(), g_.camera.Get());
    const double seconds = (GetTickCount() - started) / 1000.0;
    const long shown = previewed.Count();
    g_.Stop();
    EXPECT_GT(sent, 20 * seconds) << "the camera fell behind its 30 fps behind a slow preview: " << sent << " in "
                                  << seconds << " s";
    EXPECT_GE(captured.Count(), sent - 1) << "capture lost frames to the preview";
    EXPECT_LT(shown, sent / 2) << "the slow preview was given every frame";
    EXPECT_GT(shown, 0);
}

// "Stop capturing to disk but leave the video preview running": the
// builder holds a capture pin that feeds a Smart Tee at the tee's capture
// pin, so the preview flows while capture is held, and capture follows
// once released.
TEST_F(BuilderTest, ControlStreamHoldsTheCaptureAtTheSmartTeeAndLeavesThePreviewRunning) {
    Open();
    GrabberCounter& captured = captured_;
    GrabberCounter& previewed = previewed_;
    BuildBothBranches(&captured, &previewed);
    if (HasFatalFailure()) return;
    REFERENCE_TIME never = LLONG_MAX;
    ASSERT_EQ(S_OK, g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0));
    ASSERT_EQ(S_OK, g_.Run());
    EXPECT_TRUE(previewed.WaitFor(10, 5000)) << "the preview is held with the capture";
    EXPECT_EQ(0, captured.Count());
    EXPECT_GE(rigcheck::DeliveredFrames(g_.builder.Get(), g_.camera.Get()), 10) << "the camera itself was held";
    ASSERT_EQ(S_OK, g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, &never, 0, 0));
    EXPECT_TRUE(captured.WaitFor(5, 5000));
    g_.Stop();
    // Held at the tee: the camera's own capture pin was never told to wait.
    ComPtr<IAMStreamControl> cameraControl;
    ASSERT_EQ(S_OK, CapturePin(g_.camera.Get())->QueryInterface(IID_IAMStreamControl, cameraControl.OutVoid()));
    AM_STREAM_INFO info{};
    ASSERT_EQ(S_OK, cameraControl->GetInfo(&info));
    EXPECT_EQ(0u, info.dwFlags & AM_STREAM_INFO_START_DEFINED);
}

// ---------------------------------------------------------------- FindInterface

// Upstream only: the start filter's input pin, the output pin upstream, the
// filter upstream (then its input pins); the start filter itself is not
// asked. Nothing found: E_FAIL.
TEST_F(BuilderTest, FindInterfaceUpstreamAsksInputPinThenOutputPinThenFilterAndAnswersEFailWhenNothingIsFound) {
    Open();
    ComPtr<IBaseFilter> tee = Make(CLSID_SmartTee);
    ASSERT_TRUE(tee);
    ASSERT_EQ(S_OK, g_.graph->AddFilter(tee.Get(), L"Smart Tee"));
    ComPtr<IPin> teeIn = PinsOf(tee.Get(), PINDIR_INPUT)[0];
    ComPtr<IPin> capture = CapturePin(g_.camera.Get());
    ASSERT_EQ(S_OK, g_.graph->ConnectDirect(capture.Get(), teeIn.Get(), nullptr));
    auto identity = [](IUnknown* object) {
        ComPtr<IUnknown> u;
        object->QueryInterface(IID_IUnknown, u.OutVoid());
        return u;
    };
    struct Case {
        const char* what;
        REFIID riid;
        IUnknown* expected;  // null: nothing is found
    } cases[] = {
        {"the tee's input pin first", IID_IMemInputPin, teeIn.Get()},
        {"the camera's output pin before the camera (both have it)", IID_IKsPropertySet, capture.Get()},
        {"an interface of the output pin only", IID_IAMStreamConfig, capture.Get()},
        {"an interface of the filter upstream", IID_IAMVideoProcAmp, g_.camera.Get()},
        {"nothing has it", IID_IAMCrossbar, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IUnknown> found;
        HRESULT hr = g_.builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, tee.Get(), c.riid, found.OutVoid());
        if (!c.expected) {
            EXPECT_EQ(E_FAIL, hr);
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_EQ(S_OK, hr);
        EXPECT_EQ(identity(c.expected).Get(), identity(found.Get()).Get());
    }
    // The start filter itself is not searched: the tee has IBaseFilter, but
    // so has the camera upstream, which is what comes back.
    ComPtr<IBaseFilter> found;
    ASSERT_EQ(S_OK,
              g_.builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, tee.Get(), IID_IBaseFilter, found.OutVoid()));
    EXPECT_EQ(identity(g_.camera.Get()).Get(), identity(found.Get()).Get());
}

// A category and type that no pin of the filter has answers E_NOINTERFACE,
// without searching upstream; with such a pin the search reaches upstream
// (the analog device's crossbar), and finding nothing answers E_FAIL.
TEST_F(BuilderTest, FindInterfaceWithACategoryOrTypeNoPinHasAnswersENoInterface) {
    ASSERT_EQ(S_OK, rig::ListExtraDevice(rig::kAnalogDevice));
    struct Unlist {
        ~Unlist() { rig::UnlistExtraDevice(rig::kAnalogDevice); }
    } unlist;
    const rig::CameraInfo* analog = rig::FindExtraDevice(rig::kAnalogDevice);
    ASSERT_TRUE(analog);
    auto device = rigcheck::FindDevice(rig::kVideoInputCategory, analog->friendlyName);
    ASSERT_TRUE(device.moniker);
    ASSERT_EQ(S_OK, g_.Create(device.moniker.Get()));
    struct Case {
        const GUID* category;
        const GUID* type;
        REFIID riid;
        HRESULT expected;
    } cases[] = {
        {&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, IID_IAMCrossbar, E_NOINTERFACE},
        {&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, IID_IAMCrossbar, E_NOINTERFACE},
        {&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, IID_IAMCrossbar, S_OK},
        {&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, IID_IAMTVTuner, E_FAIL},
    };
    for (const Case& c : cases) {
        ComPtr<IUnknown> found;
        EXPECT_EQ(c.expected, g_.builder->FindInterface(c.category, c.type, g_.camera.Get(), c.riid, found.OutVoid()))
            << (c.category == &PIN_CATEGORY_PREVIEW ? "preview" : "capture") << " "
            << (c.type == &MEDIATYPE_Interleaved ? "interleaved" : "video");
        EXPECT_EQ(c.expected == S_OK, static_cast<bool>(found));
    }
}

// ---------------------------------------------------------------- RenderStream

// Each call renders the next free output pin of the stream: without a
// category, the camera's capture pin first, its still pin next.
TEST_F(BuilderTest, RenderStreamCalledAgainRendersTheNextFreeOutputPin) {
    Open();
    ComPtr<IBaseFilter> first = Make(rigcheck::kNullRenderer), second = Make(rigcheck::kNullRenderer);
    ASSERT_EQ(S_OK, g_.graph->AddFilter(first.Get(), L"First"));
    ASSERT_EQ(S_OK, g_.graph->AddFilter(second.Get(), L"Second"));
    ASSERT_EQ(S_OK, g_.builder->RenderStream(nullptr, nullptr, g_.camera.Get(), nullptr, first.Get()));
    ASSERT_EQ(S_OK, g_.builder->RenderStream(nullptr, nullptr, g_.camera.Get(), nullptr, second.Get()));
    for (const auto& out : PinsOf(g_.camera.Get(), PINDIR_OUTPUT))
        EXPECT_TRUE(Connected(out.Get())) << rigcheck::Narrow(NameOf(out.Get()));
    EXPECT_TRUE(Connected(PinsOf(first.Get(), PINDIR_INPUT)[0].Get()));
    EXPECT_TRUE(Connected(PinsOf(second.Get(), PINDIR_INPUT)[0].Get()));
}

TEST_F(BuilderTest, RenderStreamOfATypeNoPinCarriesAnswersSOkAndConnectsNothing) {
    Open();
    ComPtr<IBaseFilter> renderer = Make(rigcheck::kNullRenderer);
    ASSERT_EQ(S_OK, g_.graph->AddFilter(renderer.Get(), L"Renderer"));
    const int filters = FilterCount(g_.graph.Get());
    EXPECT_EQ(S_OK, g_.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, g_.camera.Get(), nullptr,
                                             renderer.Get()));
    EXPECT_EQ(S_OK, g_.builder->RenderStream(nullptr, &MEDIATYPE_Audio, g_.camera.Get(), nullptr, renderer.Get()));
    EXPECT_EQ(filters, FilterCount(g_.graph.Get()));
    for (const auto& out : PinsOf(g_.camera.Get(), PINDIR_OUTPUT)) EXPECT_FALSE(Connected(out.Get()));
}

// A failed call leaves nothing behind (no Smart Tee, no connection), so the
// same request succeeds once what failed is put right.
TEST_F(BuilderTest, FailedRenderStreamLeavesNoConnectionsSoARetrySucceeds) {
    Open();
    GrabberCounter& seen = previewed_;
    // NV12 the camera does not stream now, and nothing here converts to it.
    ASSERT_EQ(S_OK, preview_.Add(g_.graph.Get(), L"Preview", &seen, &MEDIASUBTYPE_NV12));
    const int filters = FilterCount(g_.graph.Get());
    HRESULT hr = g_.builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, g_.camera.Get(),
                                          preview_.grabberFilter.Get(), preview_.renderer.Get());
    ASSERT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(filters, FilterCount(g_.graph.Get())) << "a filter the failed call added stayed";
    EXPECT_FALSE(Connected(CapturePin(g_.camera.Get()).Get()));
    for (const auto& in : PinsOf(preview_.grabberFilter.Get(), PINDIR_INPUT)) EXPECT_FALSE(Connected(in.Get()));

    AM_MEDIA_TYPE rgb{};
    rgb.majortype = MEDIATYPE_Video;
    rgb.subtype = MEDIASUBTYPE_RGB24;
    ASSERT_EQ(S_OK, preview_.grabber->SetMediaType(&rgb));
    EXPECT_EQ(VFW_S_NOPREVIEWPIN, g_.builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, g_.camera.Get(),
                                                           preview_.grabberFilter.Get(), preview_.renderer.Get()));
    ASSERT_EQ(S_OK, g_.Run());
    EXPECT_TRUE(seen.WaitFor(3, 5000));
    g_.Stop();
}

}  // namespace
}  // namespace rigtest
