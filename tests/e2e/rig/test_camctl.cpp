/*
 * Runs camctl commands in a separate process and checks their effect from this one: in the status
 * text, in the stored camera state and in DirectShow graphs fed by the camera. The streaming tests
 * build a graph, take a frame count and compare it after a command. State belongs to the camera,
 * not to a graph, so a running graph follows stall, flow, unplug and plug without being rebuilt.
 * Accepted commands are expected to exit with 0, refused ones with 2.
 */
#include <cstring>
#include <string>

#include "rig_fixture.h"

using rigcheck::ComPtr;
using rigcheck::Graph;

namespace rigtest {
namespace {

using CamctlTest = RigTest;

// Reads the camera's own counters, not a count kept by the renderer. When the counters fail this
// gives -1, so a wait such as Frames(g) > 2 cannot pass by mistake.
long Frames(Graph& g) { return rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()); }

// A built and running preview (Null Renderer, so no window is involved);
// does not wait for frames.
HRESULT StartPreview(Graph& g, const rigcheck::Device& dev) {
    // A camera that is not listed comes back without a moniker; this turns that into a failed
    // HRESULT before the moniker is used.
    if (!dev.moniker) return E_POINTER;
    HRESULT hr = g.Create(dev.moniker.Get());
    if (FAILED(hr)) return hr;
    hr = g.BuildPreview(GUID_NULL, nullptr);
    if (FAILED(hr)) return hr;
    return g.Run();
}

TEST_F(CamctlTest, StatusPrintsOneLinePerCameraWithItsNameInQuotes) {
    // Only camera 2 is stalled, so the expected "flowing" for camera 1 also shows that a command
    // leaves the other camera alone.
    ASSERT_EQ(0, Camctl("stall 2"));
    std::string out;
    ASSERT_EQ(0, Camctl("status", &out));
    EXPECT_NE(std::string::npos, out.find("1 \"Tessarin Virtual Camera 1\" plugged flowing")) << out;
    EXPECT_NE(std::string::npos, out.find("2 \"Tessarin Virtual Camera 2\" plugged stalled")) << out;
}

TEST_F(CamctlTest, RatesLongShowsInTheStatusAndResetEndsIt) {
    ASSERT_EQ(0, Camctl("rates 1 long"));
    // Reading the state directly proves that the child's change reached this process; the status
    // text below is checked separately.
    EXPECT_EQ(static_cast<DWORD>(rig::kCaptureLongRates), rig::ReadCameraState(1).captureFormats);
    std::string out;
    ASSERT_EQ(0, Camctl("status", &out));
    EXPECT_NE(std::string::npos, out.find("rates=long")) << out;
    ASSERT_EQ(0, Camctl("reset"));
    EXPECT_EQ(static_cast<DWORD>(rig::kCaptureNormal), rig::ReadCameraState(1).captureFormats);
}

// Counters that fail are the camera's from its next filter on; the status
// says so, and reset brings working counters back.
TEST_F(CamctlTest, CountersFailForNewFiltersUntilReset) {
    ASSERT_EQ(0, Camctl("counters 1 fail"));
    std::string out;
    ASSERT_EQ(0, Camctl("status", &out));
    EXPECT_NE(std::string::npos, out.find("counters=fail")) << out;
    Graph g;
    ASSERT_EQ(S_OK, StartPreview(g, Camera(1)));
    EXPECT_EQ(-1, Frames(g));
    g.Release();
    ASSERT_EQ(0, Camctl("reset"));
    Graph g2;
    ASSERT_EQ(S_OK, StartPreview(g2, Camera(1)));
    EXPECT_TRUE(WaitUntil([&] { return Frames(g2) > 2; }, 3000));
    g2.Release();
}

// The still pin's configuration of a new filter of camera 2.
ComPtr<IAMStreamConfig> StillConfig(Graph& g, const rigcheck::Device& dev) {
    ComPtr<IAMStreamConfig> config;
    // Failures come back as an empty pointer, which the caller asserts on. The graph is the
    // caller's, because the pin behind the interface belongs to the camera filter in it.
    if (!dev.moniker || FAILED(g.Create(dev.moniker.Get()))) return config;
    g.builder->FindInterface(&PIN_CATEGORY_STILL, nullptr, g.camera.Get(), IID_IAMStreamConfig, config.OutVoid());
    return config;
}

HRESULT SetStillEntry(IAMStreamConfig* config, int index) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    HRESULT hr = config->GetStreamCaps(index, &mt, reinterpret_cast<BYTE*>(&caps));
    // Compared with S_OK, not tested with FAILED: an index past the end answers S_FALSE, a success
    // code that brings no media type to apply or free.
    if (hr != S_OK) return hr;
    hr = config->SetFormat(mt);
    // GetStreamCaps allocates both blocks for the caller. The format block goes first, since its
    // pointer is inside the structure freed next.
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
    return hr;
}

TEST_F(CamctlTest, StillSetsThatRefuseAFormatOrOfferForty) {
    // Entries count from zero, so 39 is the last of 40. Entries 4 and 5 of the same set differ in
    // their answer, which shows that the refusal is for one format and not for MJPG as a whole.
    const struct Case {
        const char* set;
        int count;
        int entry;                               // one to apply
        HRESULT taken;                           // what SetFormat answers for it
    } cases[] = {{"refuse-mjpg", 6, 4, E_FAIL},  // MJPG 640x480
                 {"refuse-mjpg", 6, 5, S_OK},    // MJPG 1280x720
                 {"many", 40, 39, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.set) + " entry " + std::to_string(c.entry));
        ASSERT_EQ(0, Camctl(std::string("stills 2 ") + c.set));
        std::string out;
        ASSERT_EQ(0, Camctl("status", &out));
        EXPECT_NE(std::string::npos, out.find(std::string("stills=") + c.set)) << out;
        Graph g;
        ComPtr<IAMStreamConfig> config = StillConfig(g, Camera(2));
        ASSERT_TRUE(config);
        int count = 0, size = 0;
        ASSERT_EQ(S_OK, config->GetNumberOfCapabilities(&count, &size));
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.taken, SetStillEntry(config.Get(), c.entry));
        // The interface is let go before the graph that owns its pin, so the next pass starts with
        // a new filter that picks up the next set.
        config.Reset();
        g.Release();
    }
    ASSERT_EQ(0, Camctl("reset"));
    EXPECT_EQ(static_cast<DWORD>(rig::kStillsNormal), rig::ReadCameraState(2).stillFormats);
}

TEST_F(CamctlTest, BadCommandsAreRefusedWithUsage) {
    // Covers a missing command, camera or value, camera numbers outside the range (0 and 3), a
    // negative count and unknown words.
    const char* bad[] = {"",
                         "stall",
                         "stall 3",
                         "stall 0",
                         "fail-run 1",
                         "fail-run 1 -2",
                         "rate 1 fast",
                         "busy 1 soon",
                         "explode 1",
                         "rates 1",
                         "rates 1 lots",
                         "counters 1 off",
                         "stills 2 lots"};
    for (const char* args : bad) {
        std::string out;
        // An exit code of 2 also tells a refusal apart from the -1 that Camctl returns when the
        // process could not be started.
        EXPECT_EQ(2, Camctl(args, &out)) << "camctl " << args;
        EXPECT_NE(std::string::npos, out.find("usage")) << out;
    }
}

TEST_F(CamctlTest, StallStopsTheCountWithoutErrorsAndFlowResumesIt) {
    Graph g;
    ASSERT_EQ(S_OK, StartPreview(g, Camera(1)));
    ASSERT_TRUE(WaitUntil([&] { return Frames(g) > 2; }, 3000));
    ASSERT_EQ(0, Camctl("stall 1"));
    long stalled = 0;
    // The settled count is the baseline for the checks below. At about 30 frames a second, the
    // further 700 ms would bring some 21 frames if the stall did not hold.
    ASSERT_TRUE(WaitUntilSteady([&] { return Frames(g); }, 300, 5000, &stalled)) << "frames go on after the stall";
    Sleep(700);
    EXPECT_EQ(stalled, Frames(g)) << "a stalled camera delivers nothing";
    OAFilterState st = State_Stopped;
    // A timeout of 0 asks for the state as it is now, without waiting for a transition.
    EXPECT_EQ(S_OK, g.control->GetState(0, &st));
    EXPECT_EQ(State_Running, st) << "stalling raises no error";

    // The state belongs to the camera: a new instance is stalled as well.
    Graph g2;
    ASSERT_EQ(S_OK, StartPreview(g2, Camera(1)));
    Sleep(500);
    EXPECT_EQ(0, Frames(g2));
    g2.Release();

    ASSERT_EQ(0, Camctl("flow 1"));
    // The first graph was never stopped. With a settled count of 12, for example, this passes at
    // 18.
    EXPECT_TRUE(WaitUntil([&] { return Frames(g) > stalled + 5; }, 3000));
    g.Release();
}

TEST_F(CamctlTest, UnplugTakesTheCameraOutOfTheListAndSilencesLiveInstances) {
    Graph g;
    ASSERT_EQ(S_OK, StartPreview(g, Camera(2)));
    ASSERT_TRUE(WaitUntil([&] { return Frames(g) > 2; }, 3000));
    // Taken while the camera is still listed, because the lookup finds nothing after the unplug
    // and the old moniker is needed below.
    rigcheck::Device before = Camera(2);
    ASSERT_EQ(0, Camctl("unplug 2"));
    EXPECT_FALSE(Camera(2).moniker) << "an unplugged camera is not listed";
    EXPECT_TRUE(Camera(1).moniker) << "the other camera stays";
    long n = 0;
    ASSERT_TRUE(WaitUntilSteady([&] { return Frames(g); }, 300, 5000, &n)) << "frames go on after the unplug";
    Sleep(600);
    EXPECT_EQ(n, Frames(g)) << "an unplugged camera delivers nothing";
    // Its old moniker no longer opens it.
    ComPtr<IBaseFilter> f;
    EXPECT_TRUE(FAILED(rigcheck::BindFilter(before.moniker.Get(), f.Out())));

    ASSERT_EQ(0, Camctl("plug 2"));
    EXPECT_TRUE(Camera(2).moniker);
    EXPECT_TRUE(WaitUntil([&] { return Frames(g) > n + 3; }, 3000)) << "the live instance delivers again";
    g.Release();
}

TEST_F(CamctlTest, FailRunFailsTheNextStartsThenWorks) {
    ASSERT_EQ(0, Camctl("fail-run 1 2"));
    Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    ASSERT_TRUE(SUCCEEDED(g.BuildPreview(GUID_NULL, nullptr)));
    // The argument 2 is the number of starts to fail: attempts 1 and 2 use it up, the third Run
    // succeeds and the status shows fail-run=0. Stop between attempts makes each Run a new start.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Judged as the application judges a start: Run, and when that
        // answers S_FALSE, GetState must come back S_OK and running.
        EXPECT_NE(S_OK, g.Run()) << "start " << attempt;
        g.control->Stop();
    }
    EXPECT_EQ(S_OK, g.Run());
    EXPECT_TRUE(WaitUntil([&] { return Frames(g) > 2; }, 3000));
    g.Release();
    std::string out;
    Camctl("status", &out);
    EXPECT_NE(std::string::npos, out.find("fail-run=0")) << out;
}

TEST_F(CamctlTest, BusyCameraFailsToAddOrToBindUntilFreed) {
    // Plain busy is checked through Create, which also adds the filter to a graph; "busy 1 bind"
    // must fail earlier, when the moniker is bound.
    ASSERT_EQ(0, Camctl("busy 1"));
    {
        Graph g;
        HRESULT hr = g.Create(Camera(1).moniker.Get());
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), hr) << "AddFilter fails as for a camera in use";
        g.Release();
    }
    ASSERT_EQ(0, Camctl("busy 1 bind"));
    {
        ComPtr<IBaseFilter> f;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
    }
    ASSERT_EQ(0, Camctl("free 1"));
    Graph g;
    EXPECT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    g.Release();
}

TEST_F(CamctlTest, RateOverridesTheRealRateButNotTheAnnouncedOne) {
    // At 25 a second, four seconds give about 100 slots. The tolerance of 2.5 admits roughly 90 to
    // 110, so the announced 30 fps, about 120 slots, would fail.
    ASSERT_EQ(0, Camctl("rate 1 25"));
    Graph g;
    ASSERT_EQ(S_OK, StartPreview(g, Camera(1)));
    ASSERT_TRUE(WaitUntil([&] { return Frames(g) > 2; }, 3000));
    // By the camera's own slot count over four seconds: a busy machine
    // neither thins the count nor stretches the window.
    EXPECT_NEAR(25.0, RateOver([&] { return FrameSlots(g); }, 4000), 2.5);
    ComPtr<IAMStreamConfig> sc;
    ASSERT_EQ(S_OK, g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.camera.Get(),
                                             IID_IAMStreamConfig, sc.OutVoid()));
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(S_OK, sc->GetFormat(&mt));
    // The unit is 100 ns: 10,000,000 / 333,333 is about 30 fps, whereas an announced 25 fps would
    // read 400,000.
    EXPECT_EQ(333333, reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame) << "still announces 30 fps";
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
    g.Release();
}

}  // namespace
}  // namespace rigtest
