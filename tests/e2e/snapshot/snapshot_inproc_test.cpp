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
#include <string>
#include <vector>

#include "app/globals.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "still/grabber.h"
#include "still/still.h"
#include "tests/e2e/inproc/inproc_app.h"

namespace {

const UINT kIdSnapshot = 59;

std::string MenuText(HMENU menu, UINT item, UINT flag) {
    char buf[256] = "";
    GetMenuStringA(menu, item, buf, sizeof buf, flag);
    return buf;
}

class StillRoute : public inproc::AppInProcess {
protected:
    StillRoute() : AppInProcess("stillroute") {}
    void SetUp() override {
        AppInProcess::SetUp();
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

    HMENU Options() const { return GetSubMenu(GetMenu(hwndMain), 2); }
    // The still format popup of the Options menu, or null.
    HMENU StillMenu() const {
        HMENU options = Options();
        for (int i = 0; i < GetMenuItemCount(options); ++i)
            if (HMENU sub = GetSubMenu(options, i)) {
                if (MenuText(options, static_cast<UINT>(i), MF_BYPOSITION) == "SIZE") return sub;
            }
        return nullptr;
    }
    std::vector<std::string> StillItems() const {
        std::vector<std::string> out;
        HMENU menu = StillMenu();
        for (int i = 0; menu && i < GetMenuItemCount(menu); ++i)
            out.push_back(MenuText(menu, static_cast<UINT>(i), MF_BYPOSITION));
        return out;
    }
    int SlotOfCamera(int n) const {
        for (int i = 0; i < gcap.nVideoDevices; ++i) {
            char text[256] = "";
            GetMenuStringA(GetSubMenu(GetMenu(hwndMain), 1), IDM_VIDEO_DEVICE_FIRST + i, text, sizeof text,
                           MF_BYCOMMAND);
            if (std::string(text).find(n == 1 ? "Camera 1" : "Camera 2") != std::string::npos) return i;
        }
        return -1;
    }
    void Choose(int camera) {
        const int slot = SlotOfCamera(camera);
        ASSERT_GE(slot, 0);
        SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST + slot, 0);
        ASSERT_TRUE(Settled());
        ASSERT_EQ(1, gcap.fPreviewing);
    }

    std::string img_;
};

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
    EXPECT_FALSE(GetMenuState(StillMenu(), IDM_STILL_FORMAT_FIRST, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_EQ(1, gcap.fPreviewing);

    // Back on camera 1: no still route, and the menu is gone again.
    ASSERT_NO_FATAL_FAILURE(Choose(1));
    EXPECT_EQ(0, fUseStillPin);
    EXPECT_EQ(nullptr, gcap.pStillGrabber);
    EXPECT_EQ(nullptr, StillMenu());
}

TEST_F(StillRoute, SnapshotItemGreyedWhileRecordingOnTheStillRoute) {
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    HMENU menu = GetMenu(hwndMain);
    gcap.fCapturing = 1;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    EXPECT_TRUE(GetMenuState(menu, kIdSnapshot, MF_BYCOMMAND) & MF_GRAYED);
    gcap.fCapturing = 0;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    EXPECT_FALSE(GetMenuState(menu, kIdSnapshot, MF_BYCOMMAND) & MF_GRAYED);
}

struct StillSetCase {
    DWORD set;
    int count;
    GUID current;
    int width, height;
};

class StillFormatSets : public StillRoute, public ::testing::WithParamInterface<StillSetCase> {};

TEST_P(StillFormatSets, ListKeepsOnlyUsableFormatsAndReadsTheCurrentOne) {
    const StillSetCase c = GetParam();
    rig::CameraState state;
    state.stillFormats = c.set;
    ASSERT_TRUE(rig::WriteCameraState(2, state));
    RememberCamera(2);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(1, fUseStillPin);
    EXPECT_EQ(c.count, GetStillFormatCount());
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

TEST(StillCallback, AnswersOnlyItsTwoInterfacesAndNeverCounts) {
    void* p = nullptr;
    EXPECT_EQ(E_POINTER, StillCallback.QueryInterface(IID_IUnknown, nullptr));
    EXPECT_EQ(S_OK, StillCallback.QueryInterface(IID_IUnknown, &p));
    EXPECT_EQ(static_cast<void*>(static_cast<ISampleGrabberCB*>(&StillCallback)), p);
    p = nullptr;
    EXPECT_EQ(S_OK, StillCallback.QueryInterface(IID_ISampleGrabberCB, &p));
    EXPECT_NE(nullptr, p);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, StillCallback.QueryInterface(IID_ISampleGrabber, &p));
    EXPECT_EQ(1u, StillCallback.AddRef());
    EXPECT_EQ(2u, StillCallback.Release());
    EXPECT_EQ(S_OK, StillCallback.SampleCB(0, nullptr));
    EXPECT_EQ(E_NOTIMPL, StillCallback.BufferCB(0, nullptr, 0));
}

}  // namespace
