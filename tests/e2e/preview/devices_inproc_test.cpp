// The Devices menu and device choice inside the test process: the
// application's own window and capture state with the rig's devices, and
// extra device entries registered for a test (a device whose name cannot be
// read, more devices than the menu has room for).
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/messages.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "tests/e2e/inproc/inproc_app.h"

namespace {

const char kCategoryInstances[] = "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\";
// Sorted before every real device, so they take the first slots.
const char kFakePrefix[] = "{00000000-7E57-0000-0000-0000000000";

std::string FakeKey(int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s%02X}", kCategoryInstances, kFakePrefix, i);
    return buf;
}

void AddFakeDevice(int i, bool named, const std::string& friendlyName = "") {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, FakeKey(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    const std::string clsid = FakeKey(i).substr(sizeof kCategoryInstances - 1);
    RegSetValueExA(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                   static_cast<DWORD>(clsid.size() + 1));
    if (named) {
        const std::string name = friendlyName.empty() ? "Test Device " + std::to_string(i) : friendlyName;
        RegSetValueExA(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>(name.size() + 1));
    }
    RegCloseKey(key);
}

void RemoveFakeDevices() {
    for (int i = 0; i < 16; ++i) RegDeleteTreeA(HKEY_CLASSES_ROOT, FakeKey(i).c_str());
}

std::string ItemText(HMENU menu, UINT id) {
    char buf[1024] = "";
    GetMenuStringA(menu, id, buf, sizeof buf, MF_BYCOMMAND);
    return buf;
}

class DevicesMenu : public inproc::AppInProcess {
protected:
    DevicesMenu() : AppInProcess("devmenu") {}
    void SetUp() override {
        AppInProcess::SetUp();
        RemoveFakeDevices();
        WriteIni("[Preview]\r\nStreamCheckTime=60000\r\n");
    }
    void TearDown() override {
        AppInProcess::TearDown();
        RemoveFakeDevices();
    }

    // Starts the application in this process and lets its first drain run.
    void Start() {
        ASSERT_EQ(1, StartApp());
        ASSERT_TRUE(Settled());
    }

    HMENU Menu() const { return GetSubMenu(GetMenu(hwndMain), 1); }
    void Rebuild() {
        gcap.fDevicesMenuBuilt = 0;
        BuildDevicesMenu();
    }
    // Slot of the rig camera whose name contains text; -1 when not listed.
    int SlotNamed(const std::string& text) const {
        for (int i = 0; i < MAX_DEVICE_SLOTS; ++i)
            if (ItemText(Menu(), IDM_VIDEO_DEVICE_FIRST + i).find(text) != std::string::npos) return i;
        return -1;
    }
};

TEST_F(DevicesMenu, ListsCamerasThenASeparatorThenMicrophonesWithTheCurrentOnesChecked) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(SM_STATUS_PREVIEWING, gStateMachine.nStateMachineStatus);
    HMENU menu = Menu();
    EXPECT_EQ(2, gcap.nVideoDevices);
    EXPECT_EQ(1, gcap.nAudioDevices);
    ASSERT_EQ(4, GetMenuItemCount(menu));
    EXPECT_EQ(static_cast<UINT>(IDM_VIDEO_DEVICE_FIRST), GetMenuItemID(menu, 0));
    EXPECT_EQ(static_cast<UINT>(IDM_VIDEO_DEVICE_FIRST + 1), GetMenuItemID(menu, 1));
    EXPECT_TRUE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
    EXPECT_EQ("Tessarin Virtual Microphone", ItemText(menu, IDM_AUDIO_DEVICE_FIRST));
    // The camera opened at start is the first one, and only it is checked.
    EXPECT_TRUE(GetMenuState(menu, IDM_VIDEO_DEVICE_FIRST, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(menu, IDM_VIDEO_DEVICE_FIRST + 1, MF_BYCOMMAND) & MF_CHECKED);

    // Only camera 1 answers the vendor property set.
    const int one = SlotNamed("Camera 1"), two = SlotNamed("Camera 2");
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    EXPECT_EQ(1, gcap.afVendorDevice[one]);
    EXPECT_EQ(0, gcap.afVendorDevice[two]);

    // Choosing the other camera moves the check mark.
    SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST + 1, 0);
    EXPECT_TRUE(GetMenuState(menu, IDM_VIDEO_DEVICE_FIRST + 1, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(menu, IDM_VIDEO_DEVICE_FIRST, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_EQ(1, gcap.fPreviewing);
}

TEST_F(DevicesMenu, OpeningTheMenuAgainEnumeratesOnlyAfterADeviceChange) {
    ASSERT_NO_FATAL_FAILURE(Start());
    AddFakeDevice(1, true);
    SendMessageA(hwndMain, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(Menu()), 1);
    EXPECT_EQ(2, gcap.nVideoDevices) << "enumerated again without a device change";
    Rebuild();
    EXPECT_EQ(3, gcap.nVideoDevices);
    EXPECT_EQ("Test Device 1", ItemText(Menu(), IDM_VIDEO_DEVICE_FIRST));
}

TEST_F(DevicesMenu, AnUnreadableNameLeavesAGapThatIsNeverChosen) {
    AddFakeDevice(0, false);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(3, gcap.nVideoDevices);
    EXPECT_EQ(nullptr, gcap.apVideoMonikers[0]);
    EXPECT_EQ(-1, static_cast<int>(GetMenuState(Menu(), IDM_VIDEO_DEVICE_FIRST, MF_BYCOMMAND)));
    EXPECT_NE(-1, static_cast<int>(GetMenuState(Menu(), IDM_VIDEO_DEVICE_FIRST + 1, MF_BYCOMMAND)));
    // With nothing remembered, the first listed camera is opened, not the gap.
    ASSERT_NE(nullptr, gcap.pVideoMoniker);
    EXPECT_EQ(S_OK, gcap.pVideoMoniker->IsEqual(gcap.apVideoMonikers[1]));
    EXPECT_EQ(SM_STATUS_PREVIEWING, gStateMachine.nStateMachineStatus);
}

TEST_F(DevicesMenu, ALongNameIsCutToTheRoomOfAMenuItem) {
    const std::string name = "Tessarin Camera with a very long name " + std::string(300, 'x');
    AddFakeDevice(0, true, name);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(name.substr(0, 255), ItemText(Menu(), IDM_VIDEO_DEVICE_FIRST));
    EXPECT_NE(nullptr, gcap.apVideoMonikers[0]);
}

TEST_F(DevicesMenu, DevicesBeyondTheTenthAreNotKept) {
    for (int i = 0; i < 12; ++i) AddFakeDevice(i, true);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(MAX_DEVICE_SLOTS, gcap.nVideoDevices);
    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i) EXPECT_NE(nullptr, gcap.apVideoMonikers[i]) << i;
    EXPECT_EQ("Test Device 9", ItemText(Menu(), IDM_VIDEO_DEVICE_LAST));
    // Ten cameras, the separator and the microphone.
    EXPECT_EQ(MAX_DEVICE_SLOTS + 2, GetMenuItemCount(Menu()));
}

TEST_F(DevicesMenu, ANestedChoiceReturnsWithoutEffect) {
    ASSERT_NO_FATAL_FAILURE(Start());
    IMoniker* before = gcap.pVideoMoniker;
    const int other = gcap.pVideoMoniker->IsEqual(gcap.apVideoMonikers[0]) == S_OK ? 1 : 0;
    gcap.fInChooseDevices = 1;
    ChooseDevices(gcap.apVideoMonikers[other], nullptr);
    gcap.fInChooseDevices = 0;
    EXPECT_EQ(before, gcap.pVideoMoniker);
    EXPECT_EQ(1, gcap.fPreviewing);
}

TEST_F(DevicesMenu, AnUnknownNameOpensTheFirstCameraAndConnectAudioPicksTheFirstMicrophone) {
    std::ofstream(dir_ + "\\Tessarin.ini") << "[Preview]\r\nStreamCheckTime=60000\r\nConnectAudio=yes\r\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    ChooseDevices("@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\{01234567-89AB-CDEF-0123-456789ABCDEF}",
                  "not a device");
    ASSERT_NE(nullptr, gcap.pVideoMoniker);
    EXPECT_EQ(S_OK, gcap.pVideoMoniker->IsEqual(gcap.apVideoMonikers[0]));
    ASSERT_NE(nullptr, gcap.pAudioMoniker);
    EXPECT_EQ(S_OK, gcap.pAudioMoniker->IsEqual(gcap.apAudioMonikers[0]));
    EXPECT_EQ(SM_STATUS_PREVIEWING, gStateMachine.nStateMachineStatus);
}

}  // namespace
