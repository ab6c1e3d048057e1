// The still route and the still format menu inside the test process: the
// application's own window and capture state with the rig's cameras (camera
// 1 answers the vendor set, camera 2 does not) and the still format sets
// the rig can offer.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/globals.h"
#include "base/errorbox.h"
#include "base/trace.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "still/grabber.h"
#include "still/still.h"
#include "tests/e2e/inproc/inproc_app.h"
#include "tests/support/filetree.h"

namespace {

const UINT kIdSnapshot = 59;
// 54 header bytes plus 640 * 480 * 3 = 921600 pixel bytes.
const size_t kBmp640x480 = 921654;

std::string MenuText(HMENU menu, UINT item, UINT flag) {
    // Starts empty, so an item that does not exist reads as an empty string; longer texts are cut
    // at 255 characters.
    char buf[256] = "";
    GetMenuStringA(menu, item, buf, sizeof buf, flag);
    return buf;
}

// Runs the application inside the test process, so tests read its globals directly and those
// globals outlive a test. What the application reads at start (the ini file, the remembered
// camera, the rig's still set) is set up before Start; devices and still formats are then chosen
// through menu commands. Steps that use fatal assertions return void and are wrapped in
// ASSERT_NO_FATAL_FAILURE, since a fatal failure leaves only the function it occurs in.
class StillRoute : public inproc::AppInProcess {
protected:
    StillRoute() : AppInProcess("stillroute") {}
    void SetUp() override {
        AppInProcess::SetUp();
        // dir_ belongs to the base fixture, so its SetUp runs first.
        img_ = dir_ + "\\img";
        CreateDirectoryA(img_.c_str(), nullptr);
        WriteIni("[Preview]\r\nStiShow=no\r\nStreamCheckTime=60000\r\nImgSaveFolder=" + img_ + "\r\n");
        nStillFormatIndex = 0;  // a process-wide choice; each test starts from the first format
    }

    void Start() {
        ASSERT_EQ(1, StartApp());
        ASSERT_TRUE(Settled());
        ASSERT_EQ(1, gcap.fPreviewing);
    }

    // Popups of the menu bar count from 0: 2 is Options, and SlotOf uses 1 for Devices.
    HMENU Options() const { return GetSubMenu(GetMenu(hwndMain), 2); }
    // The still format popup of the Options menu, or null.
    HMENU StillMenu() const {
        HMENU options = Options();
        // A popup is found by position and title. GetMenuItemCount gives -1 for a null menu, so
        // the loop then does not run at all.
        for (int i = 0; i < GetMenuItemCount(options); ++i)
            if (HMENU sub = GetSubMenu(options, i)) {
                if (MenuText(options, static_cast<UINT>(i), MF_BYPOSITION) == "SIZE") return sub;
            }
        return nullptr;
    }
    std::vector<std::string> StillItems() const {
        std::vector<std::string> out;
        HMENU menu = StillMenu();
        // Without a still menu the list is empty, so a missing popup and one with no items look
        // the same here.
        for (int i = 0; menu && i < GetMenuItemCount(menu); ++i)
            out.push_back(MenuText(menu, static_cast<UINT>(i), MF_BYPOSITION));
        return out;
    }
    // The Devices menu slot of the device whose name holds `name`, or -1.
    int SlotOf(const std::string& name) const {
        // The first device whose menu text contains the name wins, so a name has to be distinctive
        // enough to match one device.
        for (int i = 0; i < gcap.nVideoDevices; ++i) {
            char text[256] = "";
            GetMenuStringA(GetSubMenu(GetMenu(hwndMain), 1), IDM_VIDEO_DEVICE_FIRST + i, text, sizeof text,
                           MF_BYCOMMAND);
            if (std::string(text).find(name) != std::string::npos) return i;
        }
        return -1;
    }
    void Choose(int camera) { ChooseDevice(camera == 1 ? "Camera 1" : "Camera 2"); }
    void ChooseDevice(const std::string& name) {
        const int slot = SlotOf(name);
        // A slot of -1 would send the command id just below the device range, which is not a
        // device choice.
        ASSERT_GE(slot, 0);
        // SendMessage returns after the window has handled the command; Settled then waits for
        // what the command set going.
        SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST + slot, 0);
        ASSERT_TRUE(Settled());
        ASSERT_EQ(1, gcap.fPreviewing);
    }
    // Chooses still format i from the menu and lets the stream run again.
    void ChooseStill(int i) {
        // Whether the format was taken is not checked here, because some tests choose one that the
        // device refuses. Callers look at nStillFormatIndex and the check mark themselves.
        SendMessageA(hwndMain, WM_COMMAND, IDM_STILL_FORMAT_FIRST + i, 0);
        ASSERT_TRUE(Settled());
    }
    // The still format items that carry the check mark.
    std::vector<UINT> CheckedStillItems() const {
        std::vector<UINT> out;
        for (UINT id = IDM_STILL_FORMAT_FIRST; id <= IDM_STILL_FORMAT_LAST; ++id) {
            // MF_BYCOMMAND also searches submenus, so asking the Options menu reaches the items of
            // the still popup.
            const UINT state = GetMenuState(Options(), id, MF_BYCOMMAND);
            // A missing item gives 0xFFFFFFFF, in which the MF_CHECKED bit is set too, so it has
            // to be ruled out before the bit test.
            if (state != 0xFFFFFFFFu && (state & MF_CHECKED)) out.push_back(id);
        }
        return out;
    }
    void UseCameraStills(int camera, DWORD set) {
        // The whole state is written, so every field other than the still set goes back to what a
        // fresh CameraState holds.
        rig::CameraState state;
        state.stillFormats = set;
        ASSERT_TRUE(rig::WriteCameraState(camera, state));
    }
    std::vector<std::string> Images() const { return testsupport::FileNames(img_, "IMG_*"); }
    size_t FileSize(const std::string& name) const {
        WIN32_FILE_ATTRIBUTE_DATA data;
        // A missing file counts as 0 bytes, the same as an empty one.
        if (!GetFileAttributesExA((img_ + "\\" + name).c_str(), GetFileExInfoStandard, &data)) return 0;
        return data.nFileSizeLow;
    }
    // Takes a snapshot as the menu does and waits for the file it makes.
    ::testing::AssertionResult SnapshotWritesOneFile() {
        // Tests may take several pictures, so success is measured against the count before the
        // command: with 1 file there, exactly 2 must follow.
        const size_t before = Images().size();
        // Posted, so the command is handled while Pump runs the messages and watches the folder.
        PostMessageA(hwndMain, WM_COMMAND, kIdSnapshot, 0);
        if (!Pump([&] { return Images().size() > before; }, 15000))
            return ::testing::AssertionFailure() << "no picture written";
        // The wait ends at one or more new files; this catches a command that wrote two.
        if (Images().size() != before + 1) return ::testing::AssertionFailure() << Images().size() << " pictures";
        // The still is written on the streaming thread: the file shows up
        // before its last byte is in, so wait until its writer has closed it.
        if (!Pump([&] { return AllImagesClosed(); }, 15000))
            return ::testing::AssertionFailure() << "the picture was never closed";
        return ::testing::AssertionSuccess();
    }
    // No picture is open any more: each can be opened with no sharing at all.
    bool AllImagesClosed() const {
        // An empty folder passes, so this says something only once a file is known to be there.
        for (const std::string& name : Images()) {
            HANDLE h = CreateFileA((img_ + "\\" + name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            // With a share mode of 0 the open fails as long as any other handle to the file is
            // open, which is how a writer still at work shows.
            if (h == INVALID_HANDLE_VALUE) return false;
            CloseHandle(h);
        }
        return true;
    }
    // The trace, sent to a file of the test's own.
    void TraceToFile() {
        // Called before Start where a test needs the trace, so that the lines of the start are in
        // the file as well.
        trace_ = dir_ + "\\trace.txt";
        SetTraceFile(trace_.c_str());
    }
    int TraceCount(const std::string& line) const {
        // The file is read afresh on each call, so the count can be polled from Pump. A file that
        // cannot be opened counts 0, so a check for zero lines means something only after
        // TraceToFile.
        std::ifstream in(trace_);
        std::string text;
        int n = 0;
        while (std::getline(in, text))
            if (text.find(line) != std::string::npos) ++n;
        return n;
    }
    void TearDown() override {
        // Tracing stops before the base fixture's TearDown, as the trace file lies in dir_.
        SetTraceFile(nullptr);
        // Done after every test, whether it listed the device or not, so a test that stopped
        // halfway does not leave the extra camera to the next one.
        rig::UnlistExtraDevice(rig::kVfwDevice);
        AppInProcess::TearDown();
    }

    std::string trace_;
    std::string img_;
};

// Goes from camera 1 to camera 2 and back in one run, so that anything the still route leaves
// behind after a switch shows up in the last checks.
TEST_F(StillRoute, VendorCameraHasNoStillGrabberNorStillMenu) {
    RememberCamera(1);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(1, fVendorDevice);
    EXPECT_EQ(0, fUseStillPin);
    EXPECT_EQ(nullptr, gcap.pStillGrabber);
    EXPECT_EQ(nullptr, gcap.pNullRender);
    EXPECT_EQ(nullptr, StillMenu());

    // Camera 2 takes the still route, with its six formats in the menu and
    // the pin's current one checked.
    ASSERT_NO_FATAL_FAILURE(Choose(2));
    EXPECT_EQ(1, fUseStillPin);
    EXPECT_NE(nullptr, gcap.pStillGrabber);
    EXPECT_NE(nullptr, gcap.pNullRender);
    // On the still route pictures come from the still pin, so no grabber sits in the preview.
    EXPECT_EQ(nullptr, gcap.pPreviewGrabber);
    const std::vector<std::string> want = {"640 x 480 - (.BMP)RGB24", "1280 x 720 - (.BMP)RGB24",
                                           "640 x 480 - (.BMP)YUY2",  "1280 x 720 - (.BMP)YUY2",
                                           "640 x 480 - (.JPG)MJPG",  "1280 x 720 - (.JPG)MJPG"};
    EXPECT_EQ(want, StillItems());
    ASSERT_NE(nullptr, StillMenu());
    EXPECT_TRUE(GetMenuState(StillMenu(), IDM_STILL_FORMAT_FIRST, MF_BYCOMMAND) & MF_CHECKED);

    // Choosing a still format moves the mark and changes the pin's format.
    SendMessageA(hwndMain, WM_COMMAND, IDM_STILL_FORMAT_FIRST + 4, 0);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(4, nStillFormatIndex.load());
    EXPECT_TRUE(GetMenuState(StillMenu(), IDM_STILL_FORMAT_FIRST + 4, MF_BYCOMMAND) & MF_CHECKED);
    // The marks work as a radio group: the new one appears and the old one has to go.
    EXPECT_FALSE(GetMenuState(StillMenu(), IDM_STILL_FORMAT_FIRST, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_EQ(1, gcap.fPreviewing);

    // Back on camera 1: no still route, and the menu is gone again.
    ASSERT_NO_FATAL_FAILURE(Choose(1));
    EXPECT_EQ(0, fUseStillPin);
    EXPECT_EQ(nullptr, gcap.pStillGrabber);
    EXPECT_EQ(nullptr, StillMenu());
}

// Where the still pin takes no snapshots (a camera that answers the vendor
// set, or a still method other than 1 and 2) and no grabber sits in the
// preview, a snapshot says so: never silence, never a shutter for nothing.
class SnapshotWithoutStillPin : public StillRoute, public ::testing::WithParamInterface<const char*> {};

TEST_P(SnapshotWithoutStillPin, SaysThatTheCameraTakesNoStills) {
    // Replaces the ini file from SetUp, so the lines given there are repeated and the case's own
    // line lands in the [Still] section.
    WriteIni("[Preview]\r\nStiShow=no\r\nStreamCheckTime=60000\r\nImgSaveFolder=" + img_ + "\r\n[Still]\r\n" +
             GetParam());
    // Each case has a single cause. Method 3 runs on camera 2, which would otherwise take the
    // still route; method 2 runs on camera 1, where the vendor set alone rules that route out.
    RememberCamera(std::string(GetParam()).find("StiMethod=3") != std::string::npos ? 2 : 1);
    TraceToFile();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(0, fUseStillPin);
    // With frames flowing, the message cannot be put down to a stream that has not started.
    ASSERT_TRUE(FramesFlow());
    // Posted rather than sent, so the test goes on into Pump and can find the box while it is up.
    PostMessageA(hwndMain, WM_COMMAND, kIdSnapshot, 0);
    ASSERT_TRUE(Pump([&] { return ErrorBoxWindow() != nullptr; }, 5000));
    // A position of 0 means the text begins with this sentence; more may follow it.
    EXPECT_EQ(0u, std::string(szErrorText).find("This camera takes no still pictures")) << szErrorText;
    EXPECT_EQ(0, TraceCount("Shutter"));
    EXPECT_TRUE(Images().empty());
    CloseErrorBox();
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotWithoutStillPin, ::testing::Values("StiMethod=2\r\n", "StiMethod=3\r\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Names go by index, so they must stay in step with the order of the
                             // values above: 0 is StiMethod=2, 1 is StiMethod=3.
                             return std::string(info.index == 0 ? "VendorCamera" : "OtherStillMethod");
                         });

TEST_F(StillRoute, SnapshotItemGreyedWhileRecordingOnTheStillRoute) {
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    HMENU menu = GetMenu(hwndMain);
    // Only the flag is set and nothing is recorded; WM_INITMENU makes the window work out the grey
    // state from it.
    gcap.fCapturing = 1;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    EXPECT_TRUE(GetMenuState(menu, kIdSnapshot, MF_BYCOMMAND) & MF_GRAYED);
    // gcap is shared by the whole process, so the flag is put back, and the second pass shows that
    // the item comes back to life.
    gcap.fCapturing = 0;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    EXPECT_FALSE(GetMenuState(menu, kIdSnapshot, MF_BYCOMMAND) & MF_GRAYED);
}

// One still set offered by the rig and what the application should make of it. count is the number
// of usable formats, while current, width and height describe the format the pin is set to, which
// need not be a usable one: the NV12 case expects a count of 0 and still NV12 at 640 x 480.
struct StillSetCase {
    DWORD set;
    int count;
    GUID current;
    // The height is signed as in a bitmap header; a top-down format has -480.
    int width, height;
};

class StillFormatSets : public StillRoute, public ::testing::WithParamInterface<StillSetCase> {};

TEST_P(StillFormatSets, ListKeepsOnlyUsableFormatsAndReadsTheCurrentOne) {
    const StillSetCase c = GetParam();
    rig::CameraState state;
    state.stillFormats = c.set;
    // Written before Start, so the set is in place when the camera is first opened.
    ASSERT_TRUE(rig::WriteCameraState(2, state));
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(1, fUseStillPin);
    EXPECT_EQ(c.count, GetStillFormatCount());
    // The menu has to agree with the list. That holds for these sets of at most 6 formats; beyond
    // 30 the menu stops growing while the count goes on.
    EXPECT_EQ(static_cast<size_t>(c.count), StillItems().size());
    EXPECT_TRUE(IsEqualGUID(c.current, CurrentStillFormat.subtype));
    EXPECT_EQ(c.width, CurrentStillFormat.nWidth);
    EXPECT_EQ(c.height, CurrentStillFormat.nHeight);
}

INSTANTIATE_TEST_SUITE_P(Rig, StillFormatSets,
                         ::testing::Values(StillSetCase{rig::kStillsNormal, 6, MEDIASUBTYPE_RGB24, 640, 480},
                                           StillSetCase{rig::kStillsNv12Only, 0, MEDIASUBTYPE_NV12, 640, 480},
                                           StillSetCase{rig::kStillsCaps130, 0, MEDIASUBTYPE_RGB24, 640, 480},
                                           StillSetCase{rig::kStillsTopDown, 1, MEDIASUBTYPE_RGB24, 640, -480}));

// ---------------------------------------------------------------- still format choice

TEST_F(StillRoute, ACameraWithFewerStillFormatsStillWritesEverySnapshot) {
    ASSERT_NO_FATAL_FAILURE(UseCameraStills(2, rig::kStillsMany));
    // The extra camera is listed before Start, so it is there when the application lists its
    // devices.
    ASSERT_TRUE(SUCCEEDED(rig::ListExtraDevice(rig::kVfwDevice)));
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    // 29 is the last index that has a menu id, and far beyond the six formats of the next camera.
    ASSERT_NO_FATAL_FAILURE(ChooseStill(29));
    ASSERT_EQ(29, nStillFormatIndex.load());

    // The VfW camera lists six still formats: the thirtieth is not one.
    ASSERT_NO_FATAL_FAILURE(ChooseDevice("VfW Camera"));
    ASSERT_EQ(1, fUseStillPin);
    ASSERT_EQ(6, GetStillFormatCount());
    // An index of 29 does not fit a list of 6, so the choice falls back to the first format, and
    // the mark has to follow it.
    EXPECT_EQ(0, nStillFormatIndex.load());
    EXPECT_EQ(std::vector<UINT>{IDM_STILL_FORMAT_FIRST}, CheckedStillItems());
    ASSERT_TRUE(FramesFlow());
    // A stale index would show here as a snapshot that writes nothing.
    ASSERT_TRUE(SnapshotWritesOneFile());
    EXPECT_EQ(std::vector<std::string>{"IMG_0001.bmp"}, Images());
}

TEST_F(StillRoute, NoShutterForAStillThatCannotBeWritten) {
    ASSERT_NO_FATAL_FAILURE(UseCameraStills(2, rig::kStillsNv12Only));
    RememberCamera(2);
    TraceToFile();
    ASSERT_NO_FATAL_FAILURE(Start());
    // NV12 is the only format offered and it is not usable, so there is nothing a snapshot could
    // be stored as.
    ASSERT_EQ(0, GetStillFormatCount());
    // The rig's count is compared with this starting value, not with 0, so only stills delivered
    // from here on matter.
    const DWORD delivered = rig::ReadStillRecord(2).delivered;
    SendMessageA(hwndMain, WM_COMMAND, kIdSnapshot, 0);
    // Waiting for the refusal in the trace comes first: the checks for no shutter, no still and no
    // file would otherwise pass simply by being too early.
    ASSERT_TRUE(Pump([&] { return TraceCount("no still taken") == 1; }, 5000));
    EXPECT_EQ(0, TraceCount("Shutter"));
    EXPECT_EQ(delivered, rig::ReadStillRecord(2).delivered);
    EXPECT_TRUE(Images().empty());
}

TEST_F(StillRoute, AStillFormatTheDeviceRefusesLeavesTheOneInUse) {
    ASSERT_NO_FATAL_FAILURE(UseCameraStills(2, rig::kStillsRefuseMjpg));
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(ChooseStill(4));  // MJPG 640x480, refused
    // The refused index 4 must not stick: number, mark and pin format all stay with the first
    // format.
    EXPECT_EQ(0, nStillFormatIndex.load());
    EXPECT_EQ(std::vector<UINT>{IDM_STILL_FORMAT_FIRST}, CheckedStillItems());
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB24, CurrentStillFormat.subtype));
    ASSERT_TRUE(FramesFlow());
    ASSERT_TRUE(SnapshotWritesOneFile());
    EXPECT_EQ(std::vector<std::string>{"IMG_0001.bmp"}, Images());
    // The size confirms that the picture really is 640 x 480 RGB24 and not just named .bmp.
    EXPECT_EQ(kBmp640x480, FileSize("IMG_0001.bmp"));

    // A format it takes moves the choice and the mark.
    ASSERT_NO_FATAL_FAILURE(ChooseStill(5));  // MJPG 1280x720
    // Only the 640 x 480 MJPG format was refused, so index 5 goes through after the earlier
    // refusal.
    EXPECT_EQ(5, nStillFormatIndex.load());
    EXPECT_EQ(std::vector<UINT>{IDM_STILL_FORMAT_FIRST + 5}, CheckedStillItems());
}

TEST_F(StillRoute, MoreThanThirtyStillFormatsKeepToTheirThirtyIds) {
    ASSERT_NO_FATAL_FAILURE(UseCameraStills(2, rig::kStillsMany));
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    // All 40 formats stay in the list; only the menu is limited.
    ASSERT_EQ(40, GetStillFormatCount());
    const std::vector<std::string> items = StillItems();
    // Ids run from 65 to 94 for 30 items. A 31st would get 65 + 30 = 95, which belongs to another
    // command.
    ASSERT_EQ(30u, items.size());
    EXPECT_EQ("624 x 468 - (.JPG)MJPG", items.back());
    // The zoom and capture error commands keep their ids to themselves.
    for (UINT id : {95u, 96u, 101u}) EXPECT_EQ(0xFFFFFFFFu, GetMenuState(StillMenu(), id, MF_BYCOMMAND)) << id;

    HMENU menu = GetMenu(hwndMain);
    gcap.fCapturing = 1;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    // Covers the full id range up to the last one, so a loop in the application that ends too
    // early is noticed.
    for (UINT id = IDM_STILL_FORMAT_FIRST; id <= IDM_STILL_FORMAT_LAST; ++id)
        EXPECT_TRUE(GetMenuState(menu, id, MF_BYCOMMAND) & MF_GRAYED) << id;
    // The flag is cleared again, and the same range must then be usable once more.
    gcap.fCapturing = 0;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    for (UINT id = IDM_STILL_FORMAT_FIRST; id <= IDM_STILL_FORMAT_LAST; ++id)
        EXPECT_FALSE(GetMenuState(menu, id, MF_BYCOMMAND) & MF_GRAYED) << id;
}

// Each way the camera is opened again keeps the chosen still format on the
// pin and its mark in the menu.
enum class Reopen { DevicesMenu, StreamRestart, Resume };

class StillChoiceOverReopen : public StillRoute, public ::testing::WithParamInterface<Reopen> {};

TEST_P(StillChoiceOverReopen, TheMenuMarksTheStillFormatInUse) {
    RememberCamera(2);
    TraceToFile();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(ChooseStill(4));  // MJPG 640x480
    // Choosing the format may already have opened the camera, so the count so far is the mark to
    // beat.
    const int opened = TraceCount("ChooseDevices IMoniker end");

    switch (GetParam()) {
        case Reopen::DevicesMenu:
            // Camera 2 is already in use; picking it again from the menu opens it anew.
            ASSERT_NO_FATAL_FAILURE(Choose(2));
            break;
        case Reopen::StreamRestart:
            PushStateMachineEventWithDrain(SM_EVENT_STREAM_RESTART);
            break;
        case Reopen::Resume:  // the stream did not come back after a resume
            PushStateMachineEventWithDrain(SM_EVENT_RESUME_RESTART);
            break;
    }
    // Without this wait Settled could answer for the state before the reopening, and the checks
    // would see the old, untouched choice.
    ASSERT_TRUE(Pump([&] { return TraceCount("ChooseDevices IMoniker end") > opened; }, 20000));
    ASSERT_TRUE(Settled());
    ASSERT_EQ(1, gcap.fPreviewing);

    // The index, the format in use and the menu mark are separate pieces of state, and a reopening
    // could bring back one without the others.
    EXPECT_EQ(4, nStillFormatIndex.load());
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_MJPG, CurrentStillFormat.subtype));
    EXPECT_EQ(640, CurrentStillFormat.nWidth);
    EXPECT_EQ(std::vector<UINT>{IDM_STILL_FORMAT_FIRST + 4}, CheckedStillItems());
}

// GoogleTest needs test names that are unique within the suite and made of letters, digits and
// underscores.
std::string ReopenName(const ::testing::TestParamInfo<Reopen>& info) {
    switch (info.param) {
        case Reopen::DevicesMenu:
            return "DevicesMenu";
        case Reopen::StreamRestart:
            return "StreamRestart";
        case Reopen::Resume:
            return "Resume";
    }
    return "Other";
}

INSTANTIATE_TEST_SUITE_P(Ways, StillChoiceOverReopen,
                         ::testing::Values(Reopen::DevicesMenu, Reopen::StreamRestart, Reopen::Resume), ReopenName);

// ---------------------------------------------------------------- the callback's own checks

// A still sample as a grabber hands it over: a buffer of `size` bytes of
// which `actual` are data, and optionally a media type of its own.
class FakeSample : public IMediaSample {
public:
    // actual is independent of the size of data, so a sample can hold 300 valid bytes in a
    // 4096-byte buffer, or claim none. A null subtype makes a sample without a type of its own,
    // and width and height are then ignored.
    FakeSample(std::vector<BYTE> data, long actual, const GUID* subtype, int width, int height)
        : data_(std::move(data)), actual_(actual), hasType_(subtype != nullptr) {
        if (subtype) {
            // The GUID is copied, so the caller's pointer is needed only during construction.
            subtype_ = *subtype;
            width_ = width;
            height_ = height;
        }
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample)) {
            *ppv = static_cast<IMediaSample*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed and Release never deletes, because the test keeps the sample on the
    // stack. It is therefore valid only until the test's scope ends.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetPointer(BYTE** pp) override {
        *pp = data_.data();
        return S_OK;
    }
    // The size of the whole buffer, stale bytes included; GetActualDataLength tells how much of it
    // is data.
    STDMETHODIMP_(long) GetSize() override { return static_cast<long>(data_.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return VFW_E_SAMPLE_TIME_NOT_SET; }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return S_OK; }
    STDMETHODIMP IsSyncPoint() override { return S_OK; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
    STDMETHODIMP_(long) GetActualDataLength() override { return actual_; }
    STDMETHODIMP SetActualDataLength(long n) override {
        actual_ = n;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** pp) override {
        *pp = nullptr;
        // S_FALSE with a null pointer is how DirectShow says that the type has not changed since
        // the last sample.
        if (!hasType_) return S_FALSE;
        // Both blocks come from CoTaskMemAlloc because the receiver of a media type frees the
        // format block and the structure with CoTaskMemFree.
        auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        // Zeroing also clears pUnk, which whoever frees the type would otherwise try to release.
        ZeroMemory(mt, sizeof *mt);
        ZeroMemory(vih, sizeof *vih);
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = width_;
        // Only size, width and height are filled in; bit count and compression stay 0.
        vih->bmiHeader.biHeight = height_;
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = subtype_;
        mt->formattype = FORMAT_VideoInfo;
        mt->cbFormat = sizeof(VIDEOINFOHEADER);
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
        *pp = mt;
        return S_OK;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }

private:
    std::vector<BYTE> data_;
    long actual_;
    bool hasType_;
    GUID subtype_ = GUID_NULL;
    int width_ = 0, height_ = 0;
};

// A small JPEG stream's outline: start marker, filler, end marker, then the
// stale bytes a reused buffer holds.
std::vector<BYTE> JpegInBuffer(size_t jpegBytes, size_t bufferBytes) {
    // 0xA5 fills the whole buffer first and remains behind the JPEG as the stale part. For 300
    // bytes in 4096, the end marker sits at 298 and 299, and 300 to 4095 stay stale. jpegBytes
    // must be at least 4, so the markers do not overlap, and no more than bufferBytes.
    std::vector<BYTE> data(bufferBytes, 0xA5);
    for (size_t i = 0; i < jpegBytes; ++i) data[i] = 0x40;
    data[0] = 0xFF;
    data[1] = 0xD8;
    data[jpegBytes - 2] = 0xFF;
    data[jpegBytes - 1] = 0xD9;
    return data;
}

TEST_F(StillRoute, TheCallbackWritesOnlyStillsOfTheChosenFormat) {
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(ChooseStill(4));  // MJPG 640x480
    ASSERT_EQ(4, nStillFormatIndex.load());

    // 921600 bytes, a full RGB24 picture, so the first two cases are not turned away for being
    // short.
    const size_t rgbBytes = 640 * 480 * 3;
    // files is the whole folder listing expected after the case, not just what the case adds. The
    // cases build on each other: the fourth expects the file of the third, unchanged at 300 bytes
    // and with no second one beside it.
    const struct Case {
        const char* what;
        std::vector<BYTE> data;
        long actual;
        const GUID* subtype;  // the type the sample brings, if any
        std::vector<std::string> files;
        size_t jpgBytes;
    } cases[] = {
        {"RGB24 sample that says so",
         std::vector<BYTE>(rgbBytes, 0x10),
         static_cast<long>(rgbBytes),
         &MEDIASUBTYPE_RGB24,
         {},
         0},
        {"bytes that start no JPEG", std::vector<BYTE>(rgbBytes, 0x10), static_cast<long>(rgbBytes), nullptr, {}, 0},
        {"JPEG data in a larger buffer", JpegInBuffer(300, 4096), 300, nullptr, {"IMG_0001.jpg"}, 300},
        {"no data length: nothing more is written", JpegInBuffer(300, 4096), 0, nullptr, {"IMG_0001.jpg"}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSample sample(c.data, c.actual, c.subtype, 640, 480);
        // The sample goes straight to the callback on the test's own thread, with no snapshot
        // command, so the folder can be checked as soon as the call returns. A sample that is not
        // written still answers S_OK.
        EXPECT_EQ(S_OK, StillCallback.SampleCB(0, &sample));
        EXPECT_EQ(c.files, Images());
        // 0 marks the cases that leave no file to measure.
        if (c.jpgBytes) {
            EXPECT_EQ(c.jpgBytes, FileSize("IMG_0001.jpg"));
        }
    }
}

// Needs no running application, as it only calls the callback object itself.
TEST(StillCallback, AnswersOnlyItsTwoInterfacesAndNeverCounts) {
    void* p = nullptr;
    EXPECT_EQ(E_POINTER, StillCallback.QueryInterface(IID_IUnknown, nullptr));
    EXPECT_EQ(S_OK, StillCallback.QueryInterface(IID_IUnknown, &p));
    // The object hands itself out as ISampleGrabberCB for IUnknown as well; the casts bring both
    // sides to the same pointer type before comparing.
    EXPECT_EQ(static_cast<void*>(static_cast<ISampleGrabberCB*>(&StillCallback)), p);
    p = nullptr;
    EXPECT_EQ(S_OK, StillCallback.QueryInterface(IID_ISampleGrabberCB, &p));
    EXPECT_NE(nullptr, p);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, StillCallback.QueryInterface(IID_ISampleGrabber, &p));
    // The object is not owned by its references, so the answers are constants: a real count would
    // go down on Release, not from 1 to 2.
    EXPECT_EQ(1u, StillCallback.AddRef());
    EXPECT_EQ(2u, StillCallback.Release());
    // A call without a sample is accepted and ignored.
    EXPECT_EQ(S_OK, StillCallback.SampleCB(0, nullptr));
    // Only SampleCB delivers stills; the buffer variant is declined.
    EXPECT_EQ(E_NOTIMPL, StillCallback.BufferCB(0, nullptr, 0));
}

}  // namespace
