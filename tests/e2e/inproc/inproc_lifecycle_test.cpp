// The camera's lifecycle around recordings and waits, with the program's
// real window, graph and state machine inside the test process and the
// rig's camera 1: device events are heard whenever no recording runs, and
// the window keeps answering while the program waits.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>
#include <dshow.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/globals.h"
#include "app/messages.h"
#include "base/errorbox.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "tests/e2e/inproc/inproc_app.h"

namespace {

const GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const char kCamera1Path[] =
    "\\\\?\\usb#vid_f00d&pid_5200&mi_00#6&1a2b3c4d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

std::string ClassOf(HWND hwnd) {
    char buf[64] = "";
    GetClassNameA(hwnd, buf, sizeof buf);
    return buf;
}

// Answers the next dialogs of this thread ("Ready to Capture") with a
// button while it lives.
class DialogAnswer {
public:
    explicit DialogAnswer(int button) {
        button_ = button;
        hook_ = SetWindowsHookExA(
            WH_CBT,
            [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
                const HWND w = reinterpret_cast<HWND>(wParam);
                if (code == HCBT_ACTIVATE && ClassOf(w) == "#32770") {
                    ++shown_;
                    PostMessageA(w, WM_COMMAND, button_, 0);
                }
                return CallNextHookEx(nullptr, code, wParam, lParam);
            },
            nullptr, GetCurrentThreadId());
        shown_ = 0;
    }
    ~DialogAnswer() {
        if (hook_) UnhookWindowsHookEx(hook_);
    }
    bool Hooked() const { return hook_ != nullptr; }
    int Shown() const { return shown_; }

private:
    HHOOK hook_ = nullptr;
    static int button_;
    static int shown_;
};
int DialogAnswer::button_;
int DialogAnswer::shown_;

class Lifecycle : public inproc::AppInProcess {
protected:
    Lifecycle() : AppInProcess("inproclife") {}

    void TearDown() override {
        AppInProcess::TearDown();
        rig::ListCameraDevice(1);
    }

    // Camera 1 opened and previewing, no microphone wanted, the watchdog out
    // of the way.
    void StartPreviewing(const std::string& extra = "") {
        RememberCamera(1);
        DWORD off = 0;
        RegSetKeyValueA(HKEY_CURRENT_USER, key_.c_str(), "CaptureAudio", REG_DWORD, &off, sizeof off);
        WriteIni("[Preview]\nStreamCheckTime=60000\n" + extra);
        ASSERT_EQ(StartApp(), 1);
        ASSERT_TRUE(Settled());
        ASSERT_EQ(gcap.fPreviewing, 1);
        std::snprintf(gcap.szCaptureFile, sizeof gcap.szCaptureFile, "%s\\clip.avi", dir_.c_str());
    }

    void SendDeviceChange(WPARAM event) {
        std::vector<char> buf(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + sizeof kCamera1Path, 0);
        auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buf.data());
        std::memcpy(di->dbcc_name, kCamera1Path, sizeof kCamera1Path);
        di->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + sizeof kCamera1Path);
        di->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        di->dbcc_classguid = kCaptureCategory;
        SendMessageA(hwndMain, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(di));
    }

    // As on the system: the removal notice while the interface can still be
    // read, then the camera goes.
    void Unplug() {
        SendDeviceChange(DBT_DEVICEREMOVECOMPLETE);
        rig::CameraState s = rig::ReadCameraState(1);
        s.plugged = 0;
        rig::WriteCameraState(1, s);
        rig::UnlistCameraDevice(1);
    }

    void Plug() {
        rig::CameraState s = rig::ReadCameraState(1);
        s.plugged = 1;
        rig::WriteCameraState(1, s);
        rig::ListCameraDevice(1);
        SendDeviceChange(DBT_DEVICEARRIVAL);
    }

    bool PreviewComesBack() {
        return Pump([] { return gcap.fPreviewing == 1 && gStateMachine.nStateMachineEventCount == 0; }, 20000);
    }

    // The camera, whose arrival waits in the queue, goes again: nothing
    // binds the camera that is gone (no "Preview Off" box with the system's
    // "File not found"), and its next return opens it.
    void GoesBeforeItsArrivalIsActedOn() {
        Unplug();
        ASSERT_TRUE(Settled());
        const bool boxShown = ErrorBoxWindow() != nullptr;
        EXPECT_FALSE(boxShown) << "error box: " << szErrorText;
        if (boxShown) CloseErrorBox();
        EXPECT_EQ(gcap.pVideoDeviceFilter, nullptr);
        EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);

        Plug();
        EXPECT_TRUE(PreviewComesBack()) << "status " << gStateMachine.nStateMachineStatus;
    }
};

// The camera was unplugged, then Start Capture found nothing to record: the
// attempt leaves the status closed, and the camera's return opens it.
TEST_F(Lifecycle, StartCaptureWithTheCameraGoneLeavesItsReturnHeard) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    Unplug();
    ASSERT_TRUE(Settled());
    ASSERT_EQ(gcap.pVideoDeviceFilter, nullptr);

    SendMessageA(hwndMain, WM_COMMAND, IDM_START_CAPTURE, 0);
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);

    Plug();
    EXPECT_TRUE(PreviewComesBack()) << "status " << gStateMachine.nStateMachineStatus;
}

// The camera goes while it records: the recording ends, and the removal it
// kept is acted on then. The program holds no camera that is gone (a
// second Start Capture builds nothing on it, nor a preview that would seem
// to run and leave every arrival unheard), and the camera's return opens it.
TEST_F(Lifecycle, CameraGoneDuringARecordingIsClosedOnceItEnds) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    {
        DialogAnswer answer(IDOK);
        ASSERT_TRUE(answer.Hooked());
        SendMessageA(hwndMain, WM_COMMAND, IDM_START_CAPTURE, 0);
        ASSERT_EQ(gcap.fCapturing, 1);
    }
    Unplug();
    ASSERT_TRUE(Pump([] { return gcap.fCapturing == 0 && gStateMachine.nStateMachineEventCount == 0; }, 20000))
        << "the recording did not end with its camera gone";
    ASSERT_TRUE(Settled());
    EXPECT_EQ(gcap.pVideoDeviceFilter, nullptr);
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);

    {
        DialogAnswer answer(IDOK);
        SendMessageA(hwndMain, WM_COMMAND, IDM_START_CAPTURE, 0);
        ASSERT_TRUE(Settled());
    }
    EXPECT_EQ(gcap.fCapturing, 0);
    EXPECT_EQ(gcap.fPreviewing, 0) << "a preview of the camera that is gone";
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);

    Plug();
    EXPECT_TRUE(PreviewComesBack()) << "status " << gStateMachine.nStateMachineStatus;
}

// The camera comes back and goes again before the program acted on its
// arrival: nothing binds the camera that is gone (no "Preview Off" box with
// the system's "File not found"), and its next return opens it.
TEST_F(Lifecycle, CameraGoneBeforeItsArrivalIsActedOnIsNotOpened) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    Unplug();
    ASSERT_TRUE(Settled());
    ASSERT_EQ(gcap.pVideoDeviceFilter, nullptr);

    Plug();
    ASSERT_GE(gStateMachine.nStateMachineEventCount, 1u) << "the arrival was acted on at once";
    ASSERT_NO_FATAL_FAILURE(GoesBeforeItsArrivalIsActedOn());
}

// The camera went, and comes back just after a sleep; its arrival waits
// out the grace time after the wake-up, and the check after the wake-up
// asks meanwhile to open the camera. The camera goes again before either is
// acted on: nothing binds it (no "Preview Off" box with "File not found"),
// and its next return opens it.
TEST_F(Lifecycle, CameraGoneAgainDuringTheGraceTimeAfterAWakeUpIsNotOpened) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewing("S3DelayTime=200\nS3PNPDelayTime=4000\n"));
    Unplug();
    ASSERT_TRUE(Settled());
    ASSERT_EQ(gcap.pVideoDeviceFilter, nullptr);

    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    Plug();
    ASSERT_TRUE(Pump(
        [] {
            for (unsigned i = 0; i < gStateMachine.nStateMachineEventCount && i < SM_QUEUE_SIZE; ++i)
                if (gStateMachine.anStateMachineEvent[i] == SM_EVENT_RESUME_RESTART) return true;
            return false;
        },
        3000))
        << "no open asked for after the wake-up";
    ASSERT_EQ(gcap.pVideoDeviceFilter, nullptr) << "the arrival was acted on before the check";
    ASSERT_NO_FATAL_FAILURE(GoesBeforeItsArrivalIsActedOn());
}

// A recording attempt that ends (cancelled at "Ready to Capture", or
// recorded and stopped) leaves the recording status behind: previewing when
// the preview came back, closed without one. Without a preview the camera's
// removal and return are then heard.
struct EndCase {
    const char* label;
    bool preview;
    int answer;  // the button for "Ready to Capture"
    int status;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class RecordingEnd : public Lifecycle, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RecordingEnd, LeavesTheRecordingStatus) {
    const EndCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    if (!c.preview) {
        SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
        ASSERT_EQ(gcap.fWantPreview, 0);
    }
    {
        DialogAnswer answer(c.answer);
        ASSERT_TRUE(answer.Hooked());
        SendMessageA(hwndMain, WM_COMMAND, IDM_START_CAPTURE, 0);
        ASSERT_GE(answer.Shown(), 1) << "the recording never reached its question";
    }
    if (c.answer == IDOK) {
        ASSERT_EQ(gcap.fCapturing, 1);
        EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_RECORDING);
        // A few frames into the file before the stop.
        EXPECT_TRUE(Pump(
            [] {
                long n = 0;
                return gcap.pDF && gcap.pDF->GetNumNotDropped(&n) == S_OK && n > gcap.nNotDroppedBase + 2;
            },
            10000));
        SendMessageA(hwndMain, WM_COMMAND, IDM_STOP_CAPTURE, 0);
    }
    EXPECT_EQ(gcap.fCapturing, 0);
    EXPECT_EQ(gStateMachine.nStateMachineStatus, c.status);
    EXPECT_EQ(gcap.fPreviewing, c.preview ? 1 : 0);
    if (c.preview) return;

    Unplug();
    ASSERT_TRUE(Settled());
    Plug();
    EXPECT_TRUE(PreviewComesBack()) << "status " << gStateMachine.nStateMachineStatus;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingEnd,
                         ::testing::Values(EndCase{"CancelledWithPreview", true, IDCANCEL, SM_STATUS_PREVIEWING},
                                           EndCase{"StoppedWithPreview", true, IDOK, SM_STATUS_PREVIEWING},
                                           EndCase{"CancelledWithoutPreview", false, IDCANCEL, SM_STATUS_CLOSED},
                                           EndCase{"StoppedWithoutPreview", false, IDOK, SM_STATUS_CLOSED}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.label); });

}  // namespace
