
/*
 * Runs the virtual cameras and the microphone inside real DirectShow graphs and checks what
 * arrives: pace, frame sizes, painted frame numbers, still images, zoom and sound. A typical test
 * creates a Graph around a device, picks a format through PinConfig and ChooseFormat, connects a
 * GrabberCounter or a renderer, then runs, waits and stops before it looks at the last sample. The
 * vendor helpers reach camera 1's registers through a property set, and zoom values written there
 * have to show up in the picture.
 */
#include <cstring>
#include <functional>

#include "rig/filterkit/mediatype.h"

#include "rig/picture/testpattern.h"
#include "rig_fixture.h"

#include <evr.h>
#include <mfidl.h>
#include <mmreg.h>
#include <ocidl.h>

using rigcheck::ComPtr;
using rigcheck::GrabberCounter;
using rigcheck::Graph;

namespace rigtest {
namespace {

const GUID kVendorSet = {0x68bbd0b0, 0x61a4, 0x4b83, {0x90, 0xb7, 0xa6, 0x21, 0x5f, 0x3c, 0x4f, 0x70}};

// Passes a and b as the instance data of a property read and expects a 32 byte answer. out must
// really have 32 bytes, as the parameter is just a pointer. It is cleared first, so bytes the
// camera does not write read as zero; how many it wrote is not reported.
HRESULT VendorGet(IBaseFilter* f, DWORD id, DWORD a, DWORD b, BYTE out[32]) {
    ComPtr<IKsPropertySet> ks;
    HRESULT hr = f->QueryInterface(IID_IKsPropertySet, ks.OutVoid());
    if (FAILED(hr)) return hr;
    DWORD inst[2] = {a, b}, got = 0;
    memset(out, 0, 32);
    return ks->Get(kVendorSet, id, inst, sizeof inst, out, 32, &got);
}

// Writes property 7 with the pair given twice, as instance data and again in the last eight bytes
// of the block. VendorSet(f, 0x101, 250) puts 0x101 into bytes 24 to 27 and 250 into bytes 28 to
// 31.
HRESULT VendorSet(IBaseFilter* f, DWORD a, DWORD b) {
    ComPtr<IKsPropertySet> ks;
    HRESULT hr = f->QueryInterface(IID_IKsPropertySet, ks.OutVoid());
    if (FAILED(hr)) return hr;
    DWORD inst[2] = {a, b};
    BYTE data[32] = {};
    memcpy(data + 24, inst, 8);
    return ks->Set(kVendorSet, 7, inst, sizeof inst, data, sizeof data);
}

// A read takes two calls: the register number is first written to 0x62, then property 7 is read
// back and the value taken from bytes 28 to 31. The result of the write is dropped, so the
// returned code is that of the read alone, and value stays untouched when it fails.
HRESULT ReadRegister(IBaseFilter* f, DWORD reg, DWORD* value) {
    VendorSet(f, 0x62, reg);
    BYTE data[32];
    HRESULT hr = VendorGet(f, 7, 0x62, reg, data);
    if (SUCCEEDED(hr)) memcpy(value, data + 28, 4);
    return hr;
}

using DevicesTest = RigTest;

TEST_F(DevicesTest, BothCamerasAndTheMicrophoneAreListedWithNamesAndPaths) {
    auto video = rigcheck::ListDevices(rig::kVideoInputCategory);
    for (int n = 1; n <= 2; ++n) {
        const rig::CameraInfo* cam = rig::FindCamera(n);
        // Devices are matched by friendly name, and other cameras of the machine are passed over;
        // found turns a missing name into a failure, which the loop alone would let through.
        bool found = false;
        for (auto& d : video) {
            if (d.friendlyName != cam->friendlyName) continue;
            found = true;
            EXPECT_EQ(std::wstring(cam->devicePath), d.devicePath);
            // The display name parses back into a moniker of the same device.
            ComPtr<IBindCtx> ctx;
            ASSERT_EQ(S_OK, CreateBindCtx(0, ctx.Out()));
            ComPtr<IMoniker> parsed;
            ULONG eaten = 0;
            ASSERT_EQ(S_OK, MkParseDisplayName(ctx.Get(), d.displayName.c_str(), &eaten, parsed.Out()));
            EXPECT_EQ(S_OK, parsed->IsEqual(d.moniker.Get()));
        }
        EXPECT_TRUE(found) << "camera " << n << " not listed";
    }
    auto mic = rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName);
    EXPECT_TRUE(mic.moniker) << "microphone not listed";
}

TEST_F(DevicesTest, OnlyCameraOneAnswersTheVendorPropertySet) {
    for (int n = 1; n <= 2; ++n) {
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(n).moniker.Get(), f.Out()));
        BYTE data[32];
        HRESULT hr = VendorGet(f.Get(), 6, 0, 0, data);
        if (n == 1)
            EXPECT_TRUE(SUCCEEDED(hr));
        else
            EXPECT_TRUE(FAILED(hr));
    }
}

TEST_F(DevicesTest, ZoomRegistersReadBackThroughTheSelectProtocol) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
    DWORD v = 0;
    ASSERT_EQ(S_OK, ReadRegister(f.Get(), 0x101, &v));
    // 100 is the value without zoom, so this needs a camera whose registers were not written
    // before.
    EXPECT_EQ(100u, v);
    ASSERT_EQ(S_OK, VendorSet(f.Get(), 0x101, 250));
    // Two 16 bit halves share this register: 120 in the high one and 160 in the low one give
    // 0x007800A0.
    ASSERT_EQ(S_OK, VendorSet(f.Get(), 0x102, (120u << 16) | 160u));
    ASSERT_EQ(S_OK, ReadRegister(f.Get(), 0x101, &v));
    EXPECT_EQ(250u, v);
    ASSERT_EQ(S_OK, ReadRegister(f.Get(), 0x102, &v));
    EXPECT_EQ((120u << 16) | 160u, v);
    // Bytes 24..27 of the answer name the register that was read.
    BYTE data[32];
    // The last register selected was 0x102, so the 0x101 expected in the answer has to come from
    // this call's own instance data.
    ASSERT_EQ(S_OK, VendorGet(f.Get(), 7, 0x62, 0x101, data));
    DWORD reg = 0;
    memcpy(&reg, data + 24, 4);
    EXPECT_EQ(0x101u, reg);
}

TEST_F(DevicesTest, PreviewThroughTheCaptureGraphBuilderDeliversAtTheAnnouncedRate) {
    Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    HRESULT hr = g.BuildPreview(CLSID_VideoRenderer, nullptr);
    ASSERT_TRUE(hr == S_OK || hr == VFW_S_NOPREVIEWPIN) << std::hex << hr;
    EXPECT_EQ(VFW_S_NOPREVIEWPIN, hr) << "a camera without a preview pin previews through a Smart Tee";
    ASSERT_EQ(S_OK, g.Run());
    // Waiting for the first frame keeps the start-up time out of the measured rate.
    ASSERT_TRUE(WaitUntil([&] { return rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()) > 0; }, 3000));
    // The camera's pace by its own slot count, over four seconds; frames it
    // had to drop on a busy machine are counted apart and reported.
    const long sent0 = rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()), slots0 = FrameSlots(g);
    const double fps = RateOver([&] { return FrameSlots(g); }, 4000);
    const long sent = rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()) - sent0,
               slots = FrameSlots(g) - slots0;
    // Accepts 27 to 33 frames a second. At 30 the four seconds hold about 120 slots, of which more
    // than 60 must have been sent for the next check.
    EXPECT_NEAR(30.0, fps, 3.0) << "sent " << sent << " of " << slots << " frame slots";
    EXPECT_GT(sent, slots / 2) << "the camera dropped most of its frames";
    g.Release();
}

// Runs the camera's capture stream into an RGB24 grabber (in the size
// `prepare` chose) and reads the frame number painted into the last frame:
// the sample's time and its picture travel together.
void ExpectGrabbedFrameNumbered(IMoniker* camera, int width, int height, const std::function<void(Graph&)>& prepare,
                                uint32_t* number) {
    // The ASSERTs here end just this function, so a caller that goes on to use number has to wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    Graph g;
    GrabberCounter counter;
    ASSERT_EQ(S_OK, g.Create(camera));
    // prepare needs the camera in the graph, and a format has to be in place before the pins
    // connect; this is the point between the two.
    if (prepare) prepare(g);
    HRESULT hr = g.BuildPreview(GUID_NULL, &counter, &MEDIASUBTYPE_RGB24, PIN_CATEGORY_CAPTURE);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(counter.WaitFor(5, 3000));
    // With the graph stopped no new sample can arrive, so LastData and LastMediaTime below
    // describe the same one.
    g.Stop();
    auto data = counter.LastData();
    ASSERT_EQ(static_cast<size_t>(width * height * 3), data.size());
    ASSERT_TRUE(rigpic::ReadFrameNumber(data.data(), width, height, width * 3, true, number));
    EXPECT_EQ(counter.LastMediaTime(), static_cast<LONGLONG>(*number)) << "times and frame travel together";
    g.Release();
}

// (The capture stream: the Smart Tee takes the times off the preview's.)
TEST_F(DevicesTest, GrabbedFrameShowsTheNumberOfItsSample) {
    uint32_t number = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectGrabbedFrameNumbered(Camera(1).moniker.Get(), 640, 480, nullptr, &number));
    // Five samples have arrived and numbering starts at 0, so the last is at least number 4;
    // dropped frames can only raise it.
    EXPECT_GE(number, 4u);
}

ComPtr<IAMStreamConfig> PinConfig(Graph& g, const GUID& category) {
    ComPtr<IAMStreamConfig> sc;
    g.builder->FindInterface(&category, &MEDIATYPE_Video, g.camera.Get(), IID_IAMStreamConfig, sc.OutVoid());
    return sc;
}

// Sets the pin to the capability with this subtype and size.
HRESULT ChooseFormat(IAMStreamConfig* sc, const GUID& subtype, int w, int h, REFERENCE_TIME interval = 0) {
    // Walks the capabilities and stops at the first match, returning what SetFormat says; if none
    // fits the answer is E_INVALIDARG. Each type handed out by GetStreamCaps is freed here,
    // matching or not.
    int count = 0, size = 0;
    HRESULT hr = sc->GetNumberOfCapabilities(&count, &size);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps;
        if (sc->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)) != S_OK) continue;
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        bool match = IsEqualGUID(mt->subtype, subtype) && vih->bmiHeader.biWidth == w && vih->bmiHeader.biHeight == h;
        if (match) {
            // An interval of 0 keeps the capability's own. 666666, for instance, asks for 15
            // frames a second, in units of 100 ns.
            if (interval) vih->AvgTimePerFrame = interval;
            hr = sc->SetFormat(mt);
        }
        fkit::DeleteMediaType(mt);
        if (match) return hr;
    }
    return E_INVALIDARG;
}

TEST_F(DevicesTest, CapturePinOffersThreeKindsInThreeSizesPlusNv12WithRateLists) {
    Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    struct PinCase {
        GUID category;
        int count;
    } cases[] = {{PIN_CATEGORY_CAPTURE, 10}, {PIN_CATEGORY_STILL, 6}};
    ComPtr<IAMVideoControl> vc;
    ASSERT_EQ(S_OK, g.camera->QueryInterface(IID_IAMVideoControl, vc.OutVoid()));
    for (const auto& c : cases) {
        auto sc = PinConfig(g, c.category);
        ASSERT_TRUE(sc);
        ComPtr<IPin> pin;
        ASSERT_EQ(S_OK, g.builder->FindPin(g.camera.Get(), PINDIR_OUTPUT, &c.category, nullptr, FALSE, 0, pin.Out()));
        int count = 0, size = 0;
        ASSERT_EQ(S_OK, sc->GetNumberOfCapabilities(&count, &size));
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(128, size);
        int nv12 = 0, with30 = 0;
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            VIDEO_STREAM_CONFIG_CAPS caps;
            ASSERT_EQ(S_OK, sc->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)));
            EXPECT_TRUE(IsEqualGUID(FORMAT_VideoInfo, mt->formattype));
            auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
            if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_NV12)) ++nv12;
            SIZE dims = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
            long n = 0;
            LONGLONG* rates = nullptr;
            ASSERT_EQ(S_OK, vc->GetFrameRateList(pin.Get(), i, dims, &n, &rates));
            // Adds 1 for each rate equal to 333333, which is 30 frames a second in units of 100
            // ns. One hit per capability makes the sum equal to count.
            for (long k = 0; k < n; ++k) with30 += rates[k] == 333333;
            EXPECT_TRUE(c.category == PIN_CATEGORY_STILL || n >= 2) << "capability " << i;
            CoTaskMemFree(rates);
            fkit::DeleteMediaType(mt);
        }
        EXPECT_EQ(c.category == PIN_CATEGORY_CAPTURE ? 1 : 0, nv12);
        EXPECT_EQ(count, with30) << "every capability offers 333333";
    }
    g.Release();
}

TEST_F(DevicesTest, SetFormatChangesTheDeliveredStream) {
    // bytes is the exact size of an uncompressed frame, such as 320 * 240 * 2 = 153600 for YUY2. A
    // compressed frame varies in length, so 0 switches to the check of its first and last bytes.
    struct Case {
        GUID subtype;
        int w, h;
        REFERENCE_TIME interval;
        size_t bytes;  // 0: compressed
        double fps;
    } cases[] = {
        {MEDIASUBTYPE_YUY2, 320, 240, 666666, 320 * 240 * 2, 15.0},
        {MEDIASUBTYPE_RGB24, 1280, 720, 333333, 1280 * 720 * 3, 30.0},
        {MEDIASUBTYPE_MJPG, 640, 480, 333333, 0, 30.0},
    };
    for (const auto& c : cases) {
        Graph g;
        GrabberCounter counter;
        ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
        auto sc = PinConfig(g, PIN_CATEGORY_CAPTURE);
        ASSERT_EQ(S_OK, ChooseFormat(sc.Get(), c.subtype, c.w, c.h, c.interval));
        AM_MEDIA_TYPE* cur = nullptr;
        ASSERT_EQ(S_OK, sc->GetFormat(&cur));
        EXPECT_EQ(c.interval, reinterpret_cast<VIDEOINFOHEADER*>(cur->pbFormat)->AvgTimePerFrame);
        fkit::DeleteMediaType(cur);
        // No subtype is demanded from the grabber, so the camera's own format reaches it without a
        // converter; asking for RGB24 would hide the chosen kind.
        HRESULT hr = g.BuildPreview(GUID_NULL, &counter, nullptr);
        ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        ASSERT_EQ(S_OK, g.Run());
        ASSERT_TRUE(counter.WaitFor(3, 3000));
        // The pace is the camera's: frames sent plus frames it had to drop
        // (a busy machine may not keep up with large frames).
        ASSERT_GE(FrameSlots(g), 0);
        const double fps = RateOver([&] { return FrameSlots(g); }, 3000);
        g.Stop();
        auto data = counter.LastData();
        if (c.bytes) {
            EXPECT_EQ(c.bytes, data.size());
        } else {
            // Needed before the indexing below, which reads two bytes at each end: a JPEG image
            // starts with FF D8 and ends with FF D9.
            ASSERT_GT(data.size(), 4u);
            EXPECT_EQ(0xFF, data[0]);
            EXPECT_EQ(0xD8, data[1]);
            EXPECT_EQ(0xFF, data[data.size() - 2]);
            EXPECT_EQ(0xD9, data[data.size() - 1]);
        }
        EXPECT_NEAR(c.fps, fps, c.fps * 0.1) << c.w << "x" << c.h;
        EXPECT_GE(counter.Count(), 3);
        g.Release();
    }
}

TEST_F(DevicesTest, EachTriggerDeliversExactlyOneStillOfTheChosenFormat) {
    Graph g;
    GrabberCounter preview, still;
    ASSERT_EQ(S_OK, g.Create(Camera(2).moniker.Get()));
    HRESULT hr = g.BuildPreview(GUID_NULL, &preview, nullptr);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    auto sc = PinConfig(g, PIN_CATEGORY_STILL);
    ASSERT_TRUE(sc);
    ASSERT_EQ(S_OK, ChooseFormat(sc.Get(), MEDIASUBTYPE_YUY2, 1280, 720));
    ASSERT_EQ(S_OK, g.BuildStill(&still));
    // Without a running graph there is nothing to trigger.
    EXPECT_TRUE(FAILED(rigcheck::TriggerStill(g.builder.Get(), g.camera.Get())));
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(preview.WaitFor(3, 3000));
    // 300 ms is about nine frames at 30 a second, time enough for an unasked still to show up in
    // the count.
    Sleep(300);
    EXPECT_EQ(0, still.Count()) << "no still image without a trigger";
    for (long k = 1; k <= 3; ++k) {
        ASSERT_EQ(S_OK, rigcheck::TriggerStill(g.builder.Get(), g.camera.Get()));
        // WaitFor ends as soon as k stills are there and would not see a surplus one; the pause
        // and the exact count after it do that.
        ASSERT_TRUE(still.WaitFor(k, 3000));
        Sleep(300);
        EXPECT_EQ(k, still.Count());
        EXPECT_EQ(static_cast<size_t>(1280 * 720 * 2), still.LastData().size());
    }
    // A format change of the connected still pin while stopped reconnects it.
    g.Stop();
    ASSERT_EQ(S_OK, ChooseFormat(sc.Get(), MEDIASUBTYPE_RGB24, 640, 480));
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_EQ(S_OK, rigcheck::TriggerStill(g.builder.Get(), g.camera.Get()));
    // The counter runs on over the stop, so the first still in the new format is number four.
    ASSERT_TRUE(still.WaitFor(4, 3000));
    auto data = still.LastData();
    ASSERT_EQ(static_cast<size_t>(640 * 480 * 3), data.size());
    uint32_t number = 0;
    EXPECT_TRUE(rigpic::ReadFrameNumber(data.data(), 640, 480, 640 * 3, true, &number));
    g.Release();
}

TEST_F(DevicesTest, ZoomRegisterWritesCropAndScaleThePicture) {
    Graph g;
    GrabberCounter counter;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    ASSERT_TRUE(SUCCEEDED(g.BuildPreview(GUID_NULL, &counter, &MEDIASUBTYPE_RGB24)));
    // Written before Run, so the picture that is grabbed does not depend on when during the stream
    // the write took effect.
    ASSERT_EQ(S_OK, VendorSet(g.camera.Get(), 0x101, 200));
    // At 200 percent a 640 x 480 picture shows a window of 320 x 240. Centred, its left edge is
    // (640 - 320) / 2 = 160 and its top edge (480 - 240) / 2 = 120.
    ASSERT_EQ(S_OK, VendorSet(g.camera.Get(), 0x102, (120u << 16) | 160u));
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(counter.WaitFor(3, 3000));
    g.Stop();
    auto data = counter.LastData();
    ASSERT_EQ(static_cast<size_t>(640 * 480 * 3), data.size());
    uint32_t number = 0;
    ASSERT_TRUE(rigpic::ReadFrameNumber(data.data(), 640, 480, 640 * 3, true, &number));
    // Paints the expected picture with the number read from the grabbed frame. The two are
    // compared byte for byte, so number, caption and row layout have to agree as well as the zoom.
    auto render = [&](rigpic::Zoom z) {
        std::vector<uint8_t> buf(640 * 480 * 3);
        rigpic::RenderRgb24({640, 480, number, "RGB24 640x480", z}, buf.data(), 640 * 3, true);
        return buf;
    };
    EXPECT_TRUE(render({200, 160, 120}) == data) << "the picture is the centred 320 x 240 window, scaled up";
    EXPECT_FALSE(render({100, 0, 0}) == data);
    g.Release();
}

TEST_F(DevicesTest, MicrophoneDeliversPcmWhoseTimeStampsFollowTheSampleCount) {
    auto mic = rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName);
    ASSERT_TRUE(mic.moniker);
    Graph g;
    ASSERT_EQ(S_OK, g.Create(mic.moniker.Get(), L"Microphone"));
    ComPtr<IAMStreamConfig> sc;
    ASSERT_EQ(S_OK, g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, g.camera.Get(),
                                             IID_IAMStreamConfig, sc.OutVoid()));
    int count = 0, size = 0;
    ASSERT_EQ(S_OK, sc->GetNumberOfCapabilities(&count, &size));
    ASSERT_EQ(4, count);
    AM_MEDIA_TYPE* chosen = nullptr;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        AUDIO_STREAM_CONFIG_CAPS caps;
        ASSERT_EQ(S_OK, sc->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)));
        auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat);
        EXPECT_EQ(16, wfx->wBitsPerSample);
        // The first 48000 Hz mono entry is kept and owned until SetFormat has used it; the others,
        // and later ones like it, are freed at once.
        if (wfx->nSamplesPerSec == 48000 && wfx->nChannels == 1 && !chosen)
            chosen = mt;
        else
            fkit::DeleteMediaType(mt);
    }
    ASSERT_TRUE(chosen);
    ASSERT_EQ(S_OK, sc->SetFormat(chosen));
    fkit::DeleteMediaType(chosen);
    GrabberCounter counter;
    ComPtr<IBaseFilter> grab, null;
    ASSERT_EQ(S_OK, CoCreateInstance(rigcheck::kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     grab.OutVoid()));
    ASSERT_EQ(S_OK, CoCreateInstance(rigcheck::kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     null.OutVoid()));
    ASSERT_EQ(S_OK, g.graph->AddFilter(grab.Get(), L"Grabber"));
    ASSERT_EQ(S_OK, g.graph->AddFilter(null.Get(), L"Null"));
    ComPtr<ISampleGrabber> sg;
    ASSERT_EQ(S_OK, grab->QueryInterface(IID_ISampleGrabber, sg.OutVoid()));
    // 0 selects the callback that gets the whole media sample; with the other one, which gets a
    // plain buffer, the media times checked below would be missing.
    sg->SetCallback(&counter, 0);
    HRESULT hr =
        g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, g.camera.Get(), grab.Get(), null.Get());
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(counter.WaitFor(5, 3000));
    g.Stop();
    LONGLONG pos = counter.LastMediaTime();
    EXPECT_GT(pos, 0);
    // The media time counts samples and the start time is in units of 100 ns: position 4800 gives
    // 4800 * 10000000 / 48000 = 1000000, a tenth of a second. Multiplying first keeps the rounding
    // to one step.
    EXPECT_EQ(pos * 10000000LL / 48000, counter.LastStart());
    EXPECT_EQ(static_cast<size_t>(4800 * 2), counter.LastData().size()) << "100 ms of 16-bit mono";
    sg.Reset();
    grab.Reset();
    null.Reset();
    g.Release();
}

// The preview as the application builds it: the enhanced renderer, its
// display control bound to a window, the camera previewed through a Smart Tee.
TEST_F(DevicesTest, EnhancedRendererShowsEveryFormatInTheWindow) {
    const GUID kGetService = {0xfa993888, 0x4383, 0x415a, {0xa9, 0x30, 0xdd, 0x47, 0x2a, 0x8c, 0xf6, 0xf7}};
    const GUID kDisplayControl = {0xa490b1e4, 0xab84, 0x4d31, {0xa1, 0xb2, 0x18, 0x1e, 0x03, 0xb1, 0x07, 0x7a}};
    const GUID kRenderService = {0x1092a86c, 0xab1a, 0x459a, {0xa3, 0x36, 0x83, 0x1f, 0xbc, 0x4d, 0x11, 0xff}};
    // MJPG goes through the decompressor that intelligent connect inserts.
    const GUID kinds[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_NV12, MEDIASUBTYPE_MJPG};
    // The window is as large as the video, 640 x 480, so a picture pixel and a window pixel
    // coincide. It must be visible, because the pixel check reads what is on screen.
    HWND hwnd =
        CreateWindowA("STATIC", "preview", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hwnd);
    for (const GUID& kind : kinds) {
        Graph g;
        ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
        auto sc = PinConfig(g, PIN_CATEGORY_CAPTURE);
        ASSERT_EQ(S_OK, ChooseFormat(sc.Get(), kind, 640, 480));
        HRESULT hr = g.BuildPreview(rigcheck::kEnhancedVideoRenderer, nullptr);
        ASSERT_EQ(VFW_S_NOPREVIEWPIN, hr) << std::hex << hr;
        ComPtr<IMFGetService> gs;
        ASSERT_EQ(S_OK, g.renderer->QueryInterface(kGetService, gs.OutVoid()));
        ComPtr<IMFVideoDisplayControl> dc;
        ASSERT_EQ(S_OK, gs->GetService(kRenderService, kDisplayControl, dc.OutVoid()));
        ASSERT_EQ(S_OK, dc->SetVideoWindow(hwnd));
        EXPECT_EQ(S_OK, dc->RepaintVideo());
        RECT rc;
        GetClientRect(hwnd, &rc);
        EXPECT_EQ(S_OK, dc->SetVideoPosition(nullptr, &rc));
        // In a mode that keeps the proportions the renderer could add borders, which would move
        // the code strip away from the pixel checked below.
        EXPECT_EQ(S_OK, dc->SetAspectRatioMode(MFVideoARMode_None));
        ASSERT_EQ(S_OK, g.Run());
        ASSERT_TRUE(WaitUntil([&] { return rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()) > 5; }, 3000));
        SIZE native{}, ar{};
        EXPECT_EQ(S_OK, dc->GetNativeVideoSize(&native, &ar));
        EXPECT_EQ(640, native.cx);
        EXPECT_EQ(480, native.cy);
        // What the renderer shows carries the frame code strip.
        BITMAPINFOHEADER bih{};
        BYTE* dib = nullptr;
        DWORD size = 0;
        ASSERT_EQ(S_OK, dc->GetCurrentImage(&bih, &dib, &size, nullptr));
        ASSERT_EQ(32, bih.biBitCount);
        std::vector<uint8_t> rgb(640 * 480 * 3);
        // Drops the fourth byte of each pixel, since ReadFrameNumber is given rows of three: pixel
        // 1 goes from bytes 4 to 6 to bytes 3 to 5.
        for (size_t i = 0; i < 640u * 480u; ++i) memcpy(&rgb[i * 3], dib + i * 4, 3);
        CoTaskMemFree(dib);
        uint32_t number = 0;
        EXPECT_TRUE(rigpic::ReadFrameNumber(rgb.data(), 640, 480, 640 * 3, true, &number)) << kind.Data1;
        // And the window really shows the picture: the strip's first cell is white.
        HDC wdc = GetDC(hwnd);
        COLORREF px = GetPixel(wdc, 4, 2);
        ReleaseDC(hwnd, wdc);
        EXPECT_EQ(RGB(255, 255, 255), px & 0xFFFFFF) << "pixel " << std::hex << px;
        dc.Reset();
        gs.Reset();
        g.Release();
    }
    DestroyWindow(hwnd);
}

TEST_F(DevicesTest, FormatPageOfFilterAndPinAppliesTheChosenFormat) {
    Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(2).moniker.Get()));
    auto sc = PinConfig(g, PIN_CATEGORY_CAPTURE);
    ASSERT_TRUE(sc);
    // The capture pin's configuration offers the page; it also opens on the
    // filter, whose capture pin it then uses.
    IUnknown* sources[] = {g.camera.Get(), sc.Get()};
    // Each pass asks the pin's configuration for the page; what changes is the object handed to
    // it, first the filter and then the configuration itself.
    for (IUnknown* source : sources) {
        ComPtr<ISpecifyPropertyPages> spp;
        ASSERT_EQ(S_OK, sc->QueryInterface(IID_ISpecifyPropertyPages, spp.OutVoid()));
        CAUUID pages{};
        ASSERT_EQ(S_OK, spp->GetPages(&pages));
        ASSERT_EQ(1u, pages.cElems);
        ComPtr<IPropertyPage> page;
        ASSERT_EQ(S_OK,
                  CoCreateInstance(pages.pElems[0], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.OutVoid()));
        CoTaskMemFree(pages.pElems);
        PROPPAGEINFO info{};
        ASSERT_EQ(S_OK, page->GetPageInfo(&info));
        EXPECT_STREQ(L"Format", info.pszTitle);
        CoTaskMemFree(info.pszTitle);
        ASSERT_EQ(S_OK, page->SetObjects(1, &source));
        HWND parent = CreateWindowA("STATIC", "pages", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
        RECT rc = {0, 0, 300, 200};
        ASSERT_EQ(S_OK, page->Activate(parent, &rc, TRUE));
        // The page creates its own window as the child of parent, and the list box is a child of
        // that window, hence the two steps.
        HWND list = FindWindowExA(GetWindow(parent, GW_CHILD), nullptr, "LISTBOX", nullptr);
        ASSERT_TRUE(list);
        EXPECT_EQ(10, SendMessageA(list, LB_GETCOUNT, 0, 0));
        // Choose "320 x 240  YUY2" as a user would.
        int index = static_cast<int>(
            SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("320 x 240  YUY2")));
        ASSERT_GE(index, 0);
        // LB_SETCURSEL sends no notification, unlike a click, so the LBN_SELCHANGE message is sent
        // by hand; it is how the page learns of the choice.
        SendMessageA(list, LB_SETCURSEL, index, 0);
        SendMessageA(GetParent(list), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(list), LBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
        EXPECT_EQ(S_OK, page->IsPageDirty());
        EXPECT_EQ(S_OK, page->Apply());
        EXPECT_EQ(S_FALSE, page->IsPageDirty());
        // The page gives up its window first, then its object, and the parent is destroyed last,
        // while nothing of the page is left in it.
        page->Deactivate();
        page->SetObjects(0, nullptr);
        DestroyWindow(parent);
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_EQ(S_OK, sc->GetFormat(&mt));
        EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_YUY2, mt->subtype));
        EXPECT_EQ(320, reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biWidth);
        fkit::DeleteMediaType(mt);
        // Puts another format back, so the second pass has a real change to apply and cannot pass
        // on the result of the first.
        ASSERT_EQ(S_OK, ChooseFormat(sc.Get(), MEDIASUBTYPE_RGB24, 640, 480));
    }
    g.Release();
}

TEST_F(DevicesTest, MjpgStreamReachesAnRgb24GrabberThroughTheDecompressor) {
    uint32_t number = 0;
    // The grabber asks for RGB24 while the pin is set to MJPG, so a decompressor has to be
    // inserted for the graph to connect; the painted number must stay readable after the lossy
    // compression.
    ExpectGrabbedFrameNumbered(
        Camera(2).moniker.Get(), 320, 240,
        [](Graph& g) {
            auto sc = PinConfig(g, PIN_CATEGORY_CAPTURE);
            ASSERT_EQ(S_OK, ChooseFormat(sc.Get(), MEDIASUBTYPE_MJPG, 320, 240));
        },
        &number);
}

}  // namespace
}  // namespace rigtest
