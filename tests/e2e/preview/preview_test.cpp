// Live preview from the chosen camera and its recovery without user help,
// driven from outside the real program.
#include <windows.h>

#include <dbt.h>
#include <setupapi.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "preview_fixture.h"
#include "rig/control/rigcontrol.h"
#include "resources/resource.h"

namespace previewtest {
namespace {

const UINT kIdCaptureAudio = 12;
const UINT kIdPreview = 15;
const UINT kIdFirstVideo = 16;
const UINT kIdFullScreen = 60;

// Short watchdog times keep the tests quick; the behaviour is the same.
std::string Settings(const std::string& extra = "", bool frameRate = true) {
    return std::string("[Preview]\r\nS3DelayTime=1500\r\nS3PNPDelayTime=2000\r\nStreamCheckTime=1500\r\n") +
           "ShowFrameRate=" + (frameRate ? "yes" : "no") + "\r\n" + extra;
}

std::string RegistryStatusText() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\kovracamid", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    char text[120] = {};
    DWORD size = sizeof text - 1;
    std::string out;
    if (RegQueryValueExA(key, "TessarinStatus", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ==
        ERROR_SUCCESS)
        out = text;
    RegCloseKey(key);
    return out;
}

std::string StoredVideoDevice() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\KovraTessarin", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    char text[1024] = {};
    DWORD size = sizeof text - 1;
    std::string out;
    if (RegQueryValueExA(key, "VideoDevice2", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS)
        out = text;
    RegCloseKey(key);
    return out;
}

class Preview : public PreviewApp {
protected:
    void SetUp() override {
        PreviewApp::SetUp();
        cams_ = ListedCameras();
        ASSERT_GE(cams_.size(), 2u) << "the rig's two cameras are not listed";
        ASSERT_NE(0, cams_[0].number);
        ASSERT_NE(0, cams_[1].number);
    }
    // The text the status bar shows for an opened camera.
    std::string DeviceText(const ListedCamera& cam) const {
        const std::string reg = RegistryStatusText();
        return reg.empty() ? cam.name : reg;
    }
    // Starts with frames shown in the status bar and waits until they flow.
    void StartFlowing(const std::string& extra = "") {
        WriteIni("Tessarin.ini", Settings(extra));
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(FramesFlow());
    }
    std::vector<ListedCamera> cams_;
};

// The picture differs somewhere in the frame number area between two grabs
// and shows the colour bars of the test pattern.
TEST_F(Preview, EmptyRegistryPreviewsTheFirstCameraInAWindowFittedToTheVideo) {
    WriteIni("Tessarin.ini", Settings("", false));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(StatusBecomes(DeviceText(cams_[0])));
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 1));

    const SIZE client = ClientSize();
    EXPECT_EQ(640, client.cx);
    EXPECT_EQ(480, client.cy - (StatusBarHeight() - GetSystemMetrics(SM_CYBORDER)))
        << "client " << client.cy << " status bar " << StatusBarHeight();

    // The renderer shows its window with the first frame it draws.
    Picture first;
    std::set<unsigned> bars;
    tdrive::WaitFor(
        [&] {
            first = Grab("preview-first");
            bars.clear();
            for (int x = 0; x < first.width; x += 10) bars.insert(first.At(x, 400));
            return bars.size() >= 6;
        },
        kWait, 100);
    ASSERT_EQ(640, first.width) << "no screenshot";
    EXPECT_GE(bars.size(), 6u) << "the colour bars are not in the window";
    // Newer frames must reach the window; on a busy machine that may take a
    // while, so the grabs go on until they do or the bound is spent.
    int changed = 0;
    tdrive::WaitFor(
        [&] {
            Picture second = Grab("preview-second");
            changed = 0;
            for (int y = 0; y < 480; y += 2)
                for (int x = 0; x < 640; x += 2) changed += first.At(x, y) != second.At(x, y);
            return changed > 50;
        },
        kWait, 100);
    EXPECT_GT(changed, 50) << "the picture did not move between two grabs";
    // The status bar stays visible under the video.
    EXPECT_EQ(DeviceText(cams_[0]), Status());
}

TEST_F(Preview, RestartReopensTheChosenCameraByNameAndFallsBackWhenItIsGone) {
    WriteIni("Tessarin.ini", Settings("", false));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(StatusBecomes(DeviceText(cams_[0])));
    ASSERT_TRUE(tdrive::PostCommand(main_, kIdFirstVideo + 1));
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 2));
    ASSERT_TRUE(StatusBecomes(DeviceText(cams_[1])));
    ASSERT_NO_FATAL_FAILURE(Exit());
    EXPECT_NE(std::string::npos, StoredVideoDevice().find("@device")) << StoredVideoDevice();

    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 1));
    EXPECT_TRUE(StatusBecomes(DeviceText(cams_[1])));
    ASSERT_NO_FATAL_FAILURE(Exit());

    ASSERT_EQ(0, Camctl("unplug " + std::to_string(cams_[1].number)));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 1));
    EXPECT_TRUE(StatusBecomes(DeviceText(cams_[0])));
}

TEST_F(Preview, UnplugClosesWithTheHintAndReplugBringsThePreviewBack) {
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    const ListedCamera& current = cams_[0];
    const ListedCamera& other = cams_[1];

    // On the system a removed device's interface key outlives the removal, so
    // its path can still be read when the notification comes; the rig drops
    // the listing at once, so the notification is sent first.
    // The other camera going away changes nothing.
    // The notice is handled while it is sent, so a removal it wrongly queued
    // is in the trace as soon as the send returns (event 7 is the removal),
    // whether or not a drain has acted on it yet.
    SendRemoval(other);
    EXPECT_EQ(1, TraceCount("Get Device REMOVE")) << "the notice was not handled";
    EXPECT_EQ(0, TraceCount("] event[7]")) << "a removal was queued for another camera";
    ASSERT_EQ(0, Camctl("unplug " + std::to_string(other.number)));
    EXPECT_TRUE(FramesFlow());

    SendRemoval(current);
    ASSERT_EQ(0, Camctl("unplug " + std::to_string(current.number)));
    ASSERT_TRUE(TraceReaches("DeviceRemove end", 1));
    EXPECT_TRUE(StatusBecomes(kPlugInHint));

    ASSERT_EQ(0, Camctl("plug " + std::to_string(current.number)));
    SendArrival(current);
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 2));
    EXPECT_TRUE(FramesFlow());
}

TEST_F(Preview, ArrivalSoonAfterAResumeWaitsForTheGraceTime) {
    ASSERT_TRUE(tdrive::CameraDriverInstalled())
        << "the camera's driver package is not installed (did make prefix run?)";
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    const ListedCamera& cam = cams_[0];
    SendRemoval(cam);
    ASSERT_EQ(0, Camctl("unplug " + std::to_string(cam.number)));
    ASSERT_TRUE(StatusBecomes(kPlugInHint));

    // The window answers throughout the grace time: every message sent to
    // it is answered within a second.
    std::atomic<bool> probing{true};
    std::atomic<DWORD> longest{0};
    std::atomic<int> unanswered{0};
    std::thread probe([&] {
        while (probing) {
            const DWORD sent = GetTickCount();
            DWORD_PTR result = 0;
            if (!SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) ++unanswered;
            const DWORD took = GetTickCount() - sent;
            if (took > longest) longest = took;
            Sleep(20);
        }
    });
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMSUSPEND));
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMRESUMESUSPEND));
    const DWORD resumed = GetTickCount();
    ASSERT_EQ(0, Camctl("plug " + std::to_string(cam.number)));
    SendArrival(cam);
    const bool opened = TraceReaches("Start Preview Ready", 2);
    probing = false;
    probe.join();
    ASSERT_TRUE(opened);
    const DWORD waited = GetTickCount() - resumed;
    EXPECT_GE(waited, 1900u) << "opened before the grace time after the resume";
    EXPECT_EQ(unanswered, 0) << "the window stopped answering for " << longest << " ms";
    // The arrival was looked at again while it waited.
    EXPECT_GE(TraceCount("OpenArrivedDevice waits for the grace time"), 3);
    EXPECT_TRUE(FramesFlow());
}

TEST_F(Preview, ResumeKeepsAFlowingStreamAndRestartsAStalledOne) {
    ASSERT_TRUE(tdrive::CameraDriverInstalled())
        << "the camera's driver package is not installed (did make prefix run?)";
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_TRUE(TraceReaches("CHECK_STREAM_RUN_TIMER , stream frame num", 1));

    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMSUSPEND));
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMRESUMESUSPEND));
    ASSERT_TRUE(TraceReaches("[RESUME_CHECK_TIMER] stream frame num", 1));
    EXPECT_EQ(0, TraceCount("Force restart stream by frame not active"));
    EXPECT_EQ(1, TraceCount("Start Preview Ready"));
    EXPECT_TRUE(FramesFlow());

    const std::string n = std::to_string(cams_[0].number);
    // Stalled before the sleep, and no frame still on its way at the resume.
    ASSERT_EQ(0, Camctl("stall " + n));
    ASSERT_TRUE(FramesStopped());
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMSUSPEND));
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMRESUMESUSPEND));
    ASSERT_TRUE(TraceReaches("Force restart stream by frame not active", 1));
    // A reopen after a resume gets ten attempts.
    EXPECT_TRUE(TraceReaches("DeviceReOpenStream ,BuildPreviewGraphRetryCount=[10]", 1));
    ASSERT_EQ(0, Camctl("flow " + n));
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 2));
    EXPECT_TRUE(FramesFlow());
}

TEST_F(Preview, StreamWatchdogRestartsAStreamThatStallsRightAfterOpening) {
    const std::string n = std::to_string(cams_[0].number);
    ASSERT_EQ(0, Camctl("stall " + n));
    WriteIni("Tessarin.ini", Settings());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(TraceReaches("Force restart stream by CHECK_STREAM_RUN_TIMER", 1));
    ASSERT_EQ(0, Camctl("flow " + n));
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 2));
    EXPECT_TRUE(FramesFlow());
}

// A camera whose delivered-frame counter fails (as some drivers' does):
// the stream watchdog counts the frames the preview grabber sees instead,
// so a flowing stream is left alone and a stalled one still restarted.
// Without a grabber (snapshots from the still pin) there is nothing to
// count with, and the stream is left alone rather than restarted blind.
struct CounterlessCase {
    const char* label;
    int stillMethod;
    bool stalled;
    bool restarted;
};

void PrintTo(const CounterlessCase& c, std::ostream* os) { *os << c.label; }

class CounterlessCamera : public Preview, public ::testing::WithParamInterface<CounterlessCase> {};

TEST_P(CounterlessCamera, WatchdogRestartsOnlyAStalledStream) {
    const CounterlessCase& c = GetParam();
    const std::string n = std::to_string(cams_[0].number);
    ASSERT_EQ(0, Camctl("counters " + n + " fail"));
    if (c.stalled) ASSERT_EQ(0, Camctl("stall " + n));
    WriteIni("Tessarin.ini", Settings("", false) + "[Still]\r\nStiMethod=" + std::to_string(c.stillMethod) + "\r\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(TraceReaches("run CHECK_STREAM_RUN_TIMER", 1));
    // Answered only once the window is back from the watchdog's expiry, so
    // whatever it decided is in the trace.
    DWORD_PTR result = 0;
    ASSERT_TRUE(SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_NORMAL, kWait, &result));
    EXPECT_EQ(c.restarted ? 1 : 0, TraceCount("Force restart stream by CHECK_STREAM_RUN_TIMER")) << Diagnose();
}

INSTANTIATE_TEST_SUITE_P(Cases, CounterlessCamera,
                         ::testing::Values(CounterlessCase{"FlowingCountedByTheGrabber", 1, false, false},
                                           CounterlessCase{"StalledCountedByTheGrabber", 1, true, true},
                                           CounterlessCase{"FlowingWithoutGrabber", 2, false, false}),
                         [](const ::testing::TestParamInfo<CounterlessCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(Preview, FailedStartsAreRetriedSilentlyThenReportedAndALaterStartClosesTheReport) {
    const std::string n = std::to_string(cams_[0].number);
    ASSERT_EQ(0, Camctl("fail-run " + n + " 2"));
    WriteIni("Tessarin.ini", Settings());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(FramesFlow());
    EXPECT_EQ(2, TraceCount("StartPreview fail hr"));
    EXPECT_EQ(nullptr, ErrorBox()) << ErrorText();
    ASSERT_NO_FATAL_FAILURE(Exit());

    ASSERT_EQ(0, Camctl("fail-run " + n + " 5"));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(tdrive::WaitFor([&] { return ErrorBox() != nullptr; }, kWait)) << Diagnose();
    EXPECT_EQ(kCheckConnection, ErrorText());
    EXPECT_EQ(3, TraceCount("StartPreview fail hr"));

    // Preview off and on again with a working camera: the start closes the box.
    ASSERT_EQ(0, Camctl("reset"));
    ASSERT_TRUE(tdrive::PostCommand(main_, kIdPreview));
    ASSERT_TRUE(tdrive::PostCommand(main_, kIdPreview));
    EXPECT_TRUE(FramesFlow());
    EXPECT_TRUE(tdrive::WaitFor([&] { return ErrorBox() == nullptr; }, kWait)) << Diagnose();
}

// A camera that comes back after a wake-up and fails its first starts: the
// resume check asks for a reopen while the first start still waits for the
// graph to run. That reopen is the failed start's retry; a second retry
// queued beside it would run a second chain of attempts, and its last
// restart would tear down the preview the first chain brought back.
TEST_F(Preview, FailedStartDuringTheResumeCheckIsRetriedOnceAndTheRecoveredPreviewStays) {
    ASSERT_TRUE(tdrive::CameraDriverInstalled())
        << "the camera's driver package is not installed (did make prefix run?)";
    WriteIni("Tessarin.ini",
             "[Preview]\r\nS3DelayTime=1000\r\nS3PNPDelayTime=0\r\nStreamCheckTime=1500\r\nShowFrameRate=yes\r\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(FramesFlow());
    const ListedCamera& cam = cams_[0];
    const std::string n = std::to_string(cam.number);
    SendRemoval(cam);
    ASSERT_EQ(0, Camctl("unplug " + n));
    ASSERT_TRUE(TraceReaches("DeviceRemove end", 1));

    ASSERT_EQ(0, Camctl("fail-run " + n + " 2"));
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMSUSPEND));
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMRESUMESUSPEND));
    ASSERT_EQ(0, Camctl("plug " + n));
    SendArrival(cam);
    // The resume check comes while the first start waits (it waits up to 3 s
    // for the graph to run; the check comes 1 s after the resume).
    ASSERT_TRUE(TraceReaches("[RESUME_CHECK_TIMER] open stream when Previewing close", 1, 30000)) << Diagnose();
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 2, 30000)) << Diagnose();
    ASSERT_TRUE(FramesFlow());
    EXPECT_EQ(2, TraceCount("StartPreview fail hr"));
    // One reopen per failed start, and no teardown after the preview is back.
    EXPECT_EQ(2, TraceCount("DeviceReOpenStream ,"));
    EXPECT_EQ(1, TraceCount("DestoryGraph start"));
    EXPECT_EQ(2, TraceCount("Start Preview Ready"));
    EXPECT_EQ(nullptr, ErrorBox()) << ErrorText();
}

class BusyCamera : public Preview, public ::testing::WithParamInterface<const char*> {};

TEST_P(BusyCamera, ShowsTheDeviceErrorWithTheSystemTextAndRecoversOnReplug) {
    const ListedCamera& cam = cams_[0];
    const std::string n = std::to_string(cam.number);
    ASSERT_EQ(0, Camctl("busy " + n + " " + GetParam()));
    WriteIni("Tessarin.ini", Settings());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(tdrive::WaitFor([&] { return ErrorBox() != nullptr; }, kWait)) << Diagnose();
    const std::string text = ErrorText();
    EXPECT_EQ(0u, text.find(std::string(kPreviewOff) + "\n\n")) << text;
    EXPECT_GT(text.size(), std::string(kPreviewOff).size() + 2) << "no system text: " << text;
    EXPECT_EQ(0, TraceCount("BuildPreviewGraph Start"));

    ASSERT_EQ(0, Camctl("free " + n));
    SendRemoval(cam);
    ASSERT_EQ(0, Camctl("unplug " + n));
    ASSERT_EQ(0, Camctl("plug " + n));
    SendArrival(cam);
    EXPECT_TRUE(FramesFlow());
    EXPECT_TRUE(tdrive::WaitFor([&] { return ErrorBox() == nullptr; }, kWait)) << Diagnose();
}

INSTANTIATE_TEST_SUITE_P(AddOrBind, BusyCamera, ::testing::Values("add", "bind"));

TEST_F(Preview, PreviewAndAudioCommandsRebuildAndFullScreenIsHarmless) {
    ASSERT_NO_FATAL_FAILURE(StartFlowing("ConnectAudio=yes\r\n"));

    // Sent, not posted: once it returns, the preview is stopped and the
    // video area cleared (the start's own trace line was there before).
    bool sent = false;
    tdrive::SendBounded(main_, WM_COMMAND, kIdPreview, 0, kWait, &sent);
    ASSERT_TRUE(sent) << "the preview command was not answered\n" << Diagnose();
    Picture off1 = Grab("preview-off-1");
    const DWORD offAt = GetTickCount();
    Sleep(300);  // the time in which a running camera would deliver about nine frames
    Picture off2 = Grab("preview-off-2");
    // The camera itself stopped, so an unchanged picture is not just a slow window.
    const DWORD lastFrame = rig::ReadLastFrameTick(cams_[0].number);
    EXPECT_LT(static_cast<LONG>(lastFrame - offAt), 0) << "the camera still delivered frames with the preview off";
    ASSERT_EQ(640, off1.width);
    EXPECT_TRUE(off1.pixels == off2.pixels) << "the picture still moves with the preview off";
    int white = 0, seen = 0;
    for (int y = 0; y < 480; y += 8)
        for (int x = 0; x < 640; x += 8, ++seen) white += off2.At(x, y) == 0xFFFFFF;
    EXPECT_GT(white * 10, seen * 9) << "the video area is not cleared: " << white << " of " << seen << " white";

    ASSERT_TRUE(tdrive::PostCommand(main_, kIdPreview));
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 2));
    EXPECT_TRUE(FramesFlow());

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(tdrive::PostCommand(main_, kIdCaptureAudio));
        ASSERT_TRUE(TraceReaches("Start Preview Ready", 3 + round));
        EXPECT_TRUE(FramesFlow());
    }

    ASSERT_TRUE(tdrive::PostCommand(main_, kIdFullScreen));
    EXPECT_TRUE(FramesFlow());
    ASSERT_NO_FATAL_FAILURE(Exit());
}

TEST_F(Preview, CloseBeforeSleepEndsTheProgramOnSuspendAndSavesItsValues) {
    WriteIni("OEM.ini", "[Preview]\r\nClose_AP_BeforeSleep=yes\r\n");
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMSUSPEND));
    DWORD code = 99;
    ASSERT_TRUE(proc_.WaitExit(kWait, &code)) << "still running\n" << Diagnose();
    EXPECT_EQ(0u, code);
    EXPECT_NE(std::string::npos, StoredVideoDevice().find("@device")) << StoredVideoDevice();
}

}  // namespace
}  // namespace previewtest
