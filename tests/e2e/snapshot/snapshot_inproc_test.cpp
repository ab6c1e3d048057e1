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
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "still/grabber.h"
#include "still/still.h"

namespace {

const char kTestKey[] = "Software\\TessarinTest\\snapshot";
const UINT kIdSnapshot = 59;

std::string MenuText(HMENU menu, UINT item, UINT flag) {
    char buf[256] = "";
    GetMenuStringA(menu, item, buf, sizeof buf, flag);
    return buf;
}

class StillRoute : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        dir_ = std::string(temp) + "tessarin-stillroute-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(dir_.c_str(), nullptr);
        img_ = dir_ + "\\img";
        CreateDirectoryA(img_.c_str(), nullptr);
        std::ofstream(dir_ + "\\Tessarin.ini")
            << "[Preview]\r\nStiShow=no\r\nStreamCheckTime=60000\r\nImgSaveFolder=" << img_ << "\r\n";
        RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);
        SetAppRegistryKey(kTestKey);
        SetSettingsDirectory(dir_.c_str());
        for (int n = 1; n <= rig::kCameraCount; ++n) rig::WriteCameraState(n, rig::CameraState{});
        nStillFormatIndex = 0;  // a process-wide choice; each test starts from the first format
    }
    void TearDown() override {
        Close();
        for (int n = 1; n <= rig::kCameraCount; ++n) rig::WriteCameraState(n, rig::CameraState{});
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA((img_ + "\\*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do DeleteFileA((img_ + "\\" + data.cFileName).c_str());
            while (FindNextFileA(h, &data));
            FindClose(h);
        }
        RemoveDirectoryA(img_.c_str());
        DeleteFileA((dir_ + "\\Tessarin.ini").c_str());
        RemoveDirectoryA(dir_.c_str());
        RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);
        SetAppRegistryKey(nullptr);
        SetSettingsDirectory(nullptr);
        CoUninitialize();
    }

    void RememberCamera(int n) {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        const std::string name =
            "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\" +
            std::string(n == 2 ? "{91BEF6CC-5041-403E-8140-7F89466B8643}" : "{52E54F29-B442-4AB8-8F14-940B86048CAA}");
        RegSetValueExA(key, "VideoDevice2", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>(name.size() + 1));
        RegCloseKey(key);
    }

    void Start() {
        std::snprintf(szAppName, sizeof szAppName, "Tessarin");
        quit_ = false;
        ASSERT_EQ(1, AppInit(GetModuleHandleA(nullptr), nullptr, SW_SHOW));
        ASSERT_TRUE(Settled());
        ASSERT_EQ(1, gcap.fPreviewing);
    }
    bool Settled() {
        return Pump(
            [] {
                return gStateMachine.nStateMachineStatus != SM_STATUS_STARTUP &&
                       gStateMachine.nStateMachineStatus != SM_STATUS_OPENING &&
                       gStateMachine.nStateMachineEventCount == 0 && !fStateMachineRunning;
            },
            20000);
    }
    void Close() {
        if (hwndMain && IsWindow(hwndMain)) {
            SendMessageA(hwndMain, WM_CLOSE, 0, 0);
            if (IsWindow(hwndMain)) DestroyWindow(hwndMain);
            Pump([&] { return quit_; }, 5000);
        }
        HINSTANCE inst = GetModuleHandleA(nullptr);
        UnregisterClassA(MAKEINTRESOURCEA(IDC_MAINCLASS), inst);
        UnregisterClassA("StatusClass", inst);
        UnregisterClassA("SText", inst);
    }

    bool Pump(const std::function<bool()>& done, DWORD ms) {
        const DWORD start = GetTickCount();
        for (;;) {
            MSG msg;
            while (!quit_ && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    quit_ = true;
                    break;
                }
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (done()) return true;
            if (GetTickCount() - start > ms) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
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

    std::string dir_, img_;
    bool quit_ = false;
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
