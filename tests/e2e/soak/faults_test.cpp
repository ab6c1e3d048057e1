// Faults at the worst moments: the camera goes while its graph is built, run
// or torn down, a start fails while the machine wakes, the camera is busy
// at a replug, notifications come in bursts. Throughout, the window answers
// within a second, and the program ends previewing the plugged camera.
#include <windows.h>

#include <dbt.h>

#include <atomic>
#include <string>
#include <thread>

#include "rig/control/rigcontrol.h"
#include "tests/e2e/preview/preview_fixture.h"

namespace previewtest {
namespace {

class Faults : public PreviewApp {
protected:
    void SetUp() override {
        PreviewApp::SetUp();
        cams_ = ListedCameras();
        ASSERT_GE(cams_.size(), 1u);
        WriteIni("Tessarin.ini",
                 "[Preview]\r\nS3DelayTime=1000\r\nS3PNPDelayTime=0\r\nStreamCheckTime=1000\r\nShowFrameRate=yes\r\n");
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(FramesFlow());
        watching_ = true;
        watcher_ = std::thread([this] {
            while (watching_) {
                bool ok = false;
                const DWORD t = GetTickCount();
                tdrive::SendBounded(main_, WM_NULL, 0, 0, 1000, &ok);
                if (!ok || GetTickCount() - t > 1000) ++unanswered_;
                Sleep(20);
            }
        });
    }
    void TearDown() override {
        watching_ = false;
        if (watcher_.joinable()) watcher_.join();
        EXPECT_EQ(0, unanswered_.load()) << "the window did not answer within 1 s";
        PreviewApp::TearDown();
    }
    const std::string& Path() const { return cams_[0].path; }
    std::string N() const { return std::to_string(cams_[0].number); }
    bool Notify(WPARAM event) { return tdrive::SendDeviceInterfaceChange(main_, event, Path()); }
    // A new frame of the camera after now, the program previewing it.
    ::testing::AssertionResult PreviewsAgain() {
        const DWORD since = GetTickCount();
        if (!tdrive::WaitFor(
                [&] {
                    DWORD t = rig::ReadLastFrameTick(cams_[0].number);
                    return t && static_cast<LONG>(t - since) >= 0;
                },
                kWait, 10))
            return ::testing::AssertionFailure() << "no new frame\n" << Diagnose();
        return FramesFlow();
    }
    // After a burst of notices (the trace from `from` on): every queued event
    // was taken (the last drain ended after the last push) and the camera
    // was opened after the last removal. Until then, frames may still come
    // from the graph the burst is about to tear down.
    ::testing::AssertionResult FinalReopenDone(size_t from) {
        std::string tail;
        const bool done = tdrive::WaitFor(
            [&] {
                const std::string all = Trace();
                tail = all.size() > from ? all.substr(from) : std::string();
                const size_t push = tail.rfind("StateMachineEvent push"), end = tail.rfind("StateMachineControl End"),
                             removed = tail.rfind("DeviceRemove end"), ready = tail.rfind("Start Preview Ready");
                return end != std::string::npos && (push == std::string::npos || end > push) &&
                       ready != std::string::npos && (removed == std::string::npos || ready > removed);
            },
            kWait, 20);
        if (done) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no reopen after the last removal with the queue drained\n"
                                             << Diagnose();
    }
    std::vector<ListedCamera> cams_;
    std::thread watcher_;
    std::atomic<bool> watching_{false};
    std::atomic<int> unanswered_{0};
};

// The camera goes at different moments after its arrival: while the graph
// is built, while it starts, and after it runs; each time it comes back.
TEST_F(Faults, UnplugDuringBuildRunAndTeardownRecovers) {
    for (DWORD delay : {0u, 30u, 120u, 400u}) {
        SCOPED_TRACE("unplug " + std::to_string(delay) + " ms after the arrival");
        const int removed = TraceCount("DeviceRemove end");
        ASSERT_TRUE(Notify(DBT_DEVICEREMOVECOMPLETE));
        ASSERT_EQ(0, Camctl("unplug " + N()));
        ASSERT_TRUE(TraceReaches("DeviceRemove end", removed + 1));
        ASSERT_EQ(0, Camctl("plug " + N()));
        ASSERT_TRUE(Notify(DBT_DEVICEARRIVAL));
        Sleep(delay);  // the moment of the fault, not a wait for a condition
        ASSERT_TRUE(Notify(DBT_DEVICEREMOVECOMPLETE));
        ASSERT_EQ(0, Camctl("unplug " + N()));
        ASSERT_EQ(0, Camctl("plug " + N()));
        ASSERT_TRUE(Notify(DBT_DEVICEARRIVAL));
        ASSERT_TRUE(PreviewsAgain());
    }
    // Removal and unplug together, so the teardown meets a camera already gone.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, Camctl("unplug " + N()));
        ASSERT_TRUE(Notify(DBT_DEVICEREMOVECOMPLETE));
        ASSERT_EQ(0, Camctl("plug " + N()));
        ASSERT_TRUE(Notify(DBT_DEVICEARRIVAL));
        ASSERT_TRUE(PreviewsAgain());
    }
}

TEST_F(Faults, FailedStartsWhileResumingAreRetried) {
    ASSERT_EQ(0, Camctl("stall " + N()));
    ASSERT_TRUE(FramesStopped());
    ASSERT_EQ(0, Camctl("fail-run " + N() + " 3"));
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMSUSPEND));
    ASSERT_TRUE(tdrive::SendPower(main_, PBT_APMRESUMESUSPEND));
    ASSERT_TRUE(TraceReaches("StartPreview fail hr", 3, 30000));
    ASSERT_EQ(0, Camctl("flow " + N()));
    EXPECT_TRUE(PreviewsAgain());
    EXPECT_EQ(nullptr, ErrorBox()) << ErrorText();
}

TEST_F(Faults, BusyCameraAtAReplugRecoversAtTheNextReplug) {
    ASSERT_TRUE(Notify(DBT_DEVICEREMOVECOMPLETE));
    ASSERT_EQ(0, Camctl("unplug " + N()));
    ASSERT_EQ(0, Camctl("busy " + N()));
    ASSERT_EQ(0, Camctl("plug " + N()));
    ASSERT_TRUE(Notify(DBT_DEVICEARRIVAL));
    ASSERT_TRUE(tdrive::WaitFor([&] { return ErrorBox() != nullptr; }, kWait)) << Diagnose();
    ASSERT_EQ(0, Camctl("free " + N()));
    ASSERT_TRUE(Notify(DBT_DEVICEREMOVECOMPLETE));
    ASSERT_EQ(0, Camctl("unplug " + N()));
    ASSERT_EQ(0, Camctl("plug " + N()));
    ASSERT_TRUE(Notify(DBT_DEVICEARRIVAL));
    EXPECT_TRUE(PreviewsAgain());
    EXPECT_TRUE(tdrive::WaitFor([&] { return ErrorBox() == nullptr; }, kWait)) << Diagnose();
}

// Twenty arrivals and removals within 100 ms, ending with the camera plugged.
TEST_F(Faults, NotificationBurstsEndPreviewingThePluggedCamera) {
    for (int round = 0; round < 2; ++round) {
        const size_t traced = Trace().size();
        const DWORD start = GetTickCount();
        for (int i = 0; i < 20; ++i) {
            const bool arrival = i % 2 == 1;
            ASSERT_TRUE(Notify(arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE));
        }
        const DWORD took = GetTickCount() - start;
        RecordProperty("burst_ms", static_cast<int>(took));
        // The last notice was an arrival and the camera never left: the
        // reopen that arrival brings must deliver frames.
        ASSERT_TRUE(FinalReopenDone(traced)) << "burst took " << took << " ms";
        EXPECT_TRUE(PreviewsAgain()) << "burst took " << took << " ms";
    }
}

}  // namespace
}  // namespace previewtest
