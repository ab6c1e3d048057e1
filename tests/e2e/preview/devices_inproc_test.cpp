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
#include <iterator>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/messages.h"
#include "base/trace.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "tests/e2e/inproc/inproc_app.h"

namespace {

// Drives the application's real Devices menu and open logic inside the test process and checks the
// outcome in gcap, gStateMachine and the menu itself. Fake entries go into the registry's device
// category before a start, or before a forced rebuild, because the menu is enumerated at those
// points. One fixture cleans up the entries and starts the application; a second, derived from it,
// also records a trace of the start, so that a test can compare the positions of two steps in the
// text.
const char kCategoryInstances[] = "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\";
// Sorted before every real device, so they take the first slots.
const char kFakePrefix[] = "{00000000-7E57-0000-0000-0000000000";

// The two hex digits complete the twelve-digit last group of the class id: 11 gives "0B}" at the
// end. Fixed-width digits also keep the keys in the order of i.
std::string FakeKey(int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s%02X}", kCategoryInstances, kFakePrefix, i);
    return buf;
}

// Registers an entry with nothing but a CLSID value and, when named is true, a FriendlyName.
// Without a given name, entry 3 is called "Test Device 3". A failed assertion here leaves this
// helper, not the calling test.
void AddFakeDevice(int i, bool named, const std::string& friendlyName = "") {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, FakeKey(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    // sizeof counts the terminating zero, so one less is the length of the prefix; what remains is
    // the class id in braces.
    const std::string clsid = FakeKey(i).substr(sizeof kCategoryInstances - 1);
    RegSetValueExA(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                   static_cast<DWORD>(clsid.size() + 1));
    // Leaving FriendlyName out is what makes a device whose name cannot be read.
    if (named) {
        const std::string name = friendlyName.empty() ? "Test Device " + std::to_string(i) : friendlyName;
        RegSetValueExA(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>(name.size() + 1));
    }
    RegCloseKey(key);
}

// Covers indexes 0 to 15; the tests go up to 11. A test that uses 16 or more would leave its
// entries in the registry. Keys that do not exist are simply passed over.
void RemoveFakeDevices() {
    for (int i = 0; i < 16; ++i) RegDeleteTreeA(HKEY_CLASSES_ROOT, FakeKey(i).c_str());
}

// An id that is not in the menu gives an empty string, since the buffer starts empty. The buffer
// is far larger than the 255 characters a menu item is expected to keep, so a cut seen by a test
// was not made here.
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
        // Registry entries outlive the process, so a run that was broken off may have left some
        // behind; they would shift the slots the tests count on.
        RemoveFakeDevices();
        WriteIni("[Preview]\r\nStreamCheckTime=60000\r\n");
    }
    void TearDown() override {
        AppInProcess::TearDown();
        RemoveFakeDevices();
    }

    // Starts the application in this process and lets its first drain run.
    void Start() {
        // An assertion that fails here returns from Start alone. Callers therefore wrap the call
        // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(1, StartApp());
        ASSERT_TRUE(Settled());
    }

    HMENU Menu() const { return GetSubMenu(GetMenu(hwndMain), 1); }
    // Clearing the flag first is what makes BuildDevicesMenu enumerate again; it stands for a
    // device change.
    void Rebuild() {
        gcap.fDevicesMenuBuilt = 0;
        BuildDevicesMenu();
    }
    // Slot of the rig camera whose name contains text; -1 when not listed.
    int SlotNamed(const std::string& text) const {
        // A slot without an item yields an empty text, which cannot contain the name sought, so
        // gaps are passed over.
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
    // Two cameras, the separator and one microphone.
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
    // SendMessageA returns after the command has been handled, so the new state can be checked
    // without waiting.
    EXPECT_TRUE(GetMenuState(menu, IDM_VIDEO_DEVICE_FIRST + 1, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(menu, IDM_VIDEO_DEVICE_FIRST, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_EQ(1, gcap.fPreviewing);
}

TEST_F(DevicesMenu, OpeningTheMenuAgainEnumeratesOnlyAfterADeviceChange) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Registered after the start, so the menu already built does not know it: the count stays at 2
    // until the rebuild makes it 3.
    AddFakeDevice(1, true);
    SendMessageA(hwndMain, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(Menu()), 1);
    EXPECT_EQ(2, gcap.nVideoDevices) << "enumerated again without a device change";
    Rebuild();
    EXPECT_EQ(3, gcap.nVideoDevices);
    EXPECT_EQ("Test Device 1", ItemText(Menu(), IDM_VIDEO_DEVICE_FIRST));
}

TEST_F(DevicesMenu, AnUnreadableNameLeavesAGapThatIsNeverChosen) {
    // Registered before the start so that the first enumeration already meets it.
    AddFakeDevice(0, false);
    ASSERT_NO_FATAL_FAILURE(Start());
    // The unreadable device counts too: one gap and the two rig cameras. Slot numbers and menu ids
    // therefore stay in step, and the first real camera is in slot 1.
    EXPECT_EQ(3, gcap.nVideoDevices);
    EXPECT_EQ(nullptr, gcap.apVideoMonikers[0]);
    // GetMenuState answers -1 for an id that has no item.
    EXPECT_EQ(-1, static_cast<int>(GetMenuState(Menu(), IDM_VIDEO_DEVICE_FIRST, MF_BYCOMMAND)));
    EXPECT_NE(-1, static_cast<int>(GetMenuState(Menu(), IDM_VIDEO_DEVICE_FIRST + 1, MF_BYCOMMAND)));
    // With nothing remembered, the first listed camera is opened, not the gap.
    ASSERT_NE(nullptr, gcap.pVideoMoniker);
    EXPECT_EQ(S_OK, gcap.pVideoMoniker->IsEqual(gcap.apVideoMonikers[1]));
    EXPECT_EQ(SM_STATUS_PREVIEWING, gStateMachine.nStateMachineStatus);
}

TEST_F(DevicesMenu, ALongNameIsCutToTheRoomOfAMenuItem) {
    // 38 characters and 300 more make 338, so the item should keep the first 38 and 217 of the
    // x's.
    const std::string name = "Tessarin Camera with a very long name " + std::string(300, 'x');
    AddFakeDevice(0, true, name);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(name.substr(0, 255), ItemText(Menu(), IDM_VIDEO_DEVICE_FIRST));
    EXPECT_NE(nullptr, gcap.apVideoMonikers[0]);
}

TEST_F(DevicesMenu, DevicesBeyondTheTenthAreNotKept) {
    // With the two rig cameras there are 14 devices for ten slots. The fakes sort first, so
    // numbers 0 to 9 are kept, and the last slot holds "Test Device 9".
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
    // Picks a camera that is not the open one, so that a choice wrongly carried out would show.
    // IsEqual answers S_FALSE for different monikers, which is also a success code, hence the
    // comparison with S_OK.
    const int other = gcap.pVideoMoniker->IsEqual(gcap.apVideoMonikers[0]) == S_OK ? 1 : 0;
    // Set by hand, the flag makes the call below look like one made while another choice is still
    // running.
    gcap.fInChooseDevices = 1;
    ChooseDevices(gcap.apVideoMonikers[other], nullptr);
    gcap.fInChooseDevices = 0;
    // Compares the pointers themselves, so even a replacement by an equal moniker would be
    // noticed.
    EXPECT_EQ(before, gcap.pVideoMoniker);
    EXPECT_EQ(1, gcap.fPreviewing);
}

TEST_F(DevicesMenu, AnUnknownNameOpensTheFirstCameraAndConnectAudioPicksTheFirstMicrophone) {
    // The temporary stream closes at the end of this statement, so the settings are complete on
    // disk before the application starts.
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

// The first open's trace, for the order of its steps; -1 for a line it lacks.
class FirstOpen : public DevicesMenu {
protected:
    // Hides the base version rather than overriding it, so tests of this fixture get the traced
    // start. If the base start fails an assertion, control still comes back here and tracing is
    // switched off.
    void Start() {
        trace_ = dir_ + "\\first-open-trace.txt";
        // A test may start more than once; text from an earlier start would make At find the wrong
        // line.
        DeleteFileA(trace_.c_str());
        SetTraceFile(trace_.c_str());
        DevicesMenu::Start();
        SetTraceFile(nullptr);
        std::ifstream f(trace_, std::ios::binary);
        text_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Gives the offset of the first occurrence. Offsets stand for time here: a smaller one means
    // the step was traced earlier.
    long At(const std::string& line) const {
        const size_t at = text_.find(line);
        return at == std::string::npos ? -1 : static_cast<long>(at);
    }
    std::string trace_, text_;
};

TEST_F(FirstOpen, MicrophonesAreListedAfterTheCameraRunsUnlessTheOpenChoosesOne) {
    const std::string microphone =
        "@device:sw:{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\{95579392-099B-4C40-AE54-5ED21C42FFDB}";
    struct Case {
        const char* what;
        // Added to the end of the [Preview] section.
        const char* ini;
        bool remembered;  // the microphone was the one used last
        bool listedFirst;
    };
    for (const Case& c : {Case{"new user", "", false, false}, Case{"ConnectAudio", "ConnectAudio=yes\r\n", false, true},
                          Case{"remembered microphone", "", true, true}}) {
        SCOPED_TRACE(c.what);
        WriteIni(std::string("[Preview]\r\nStreamCheckTime=60000\r\n") + c.ini);
        // Written in each pass, with an empty name too, so that no case inherits the microphone of
        // another.
        RememberDevice("AudioDevice2", c.remembered ? microphone : "");
        ASSERT_NO_FATAL_FAILURE(Start());
        const long listed = At("BuildDevicesMenu audio devices listed [1]");
        const long opened = At("ChooseDevices Name Start"), running = At("Start Preview Ready");
        ASSERT_GE(listed, 0) << text_;
        ASSERT_GE(running, 0) << text_;
        if (c.listedFirst) {
            // Also proves that the open was traced at all: listed is at least 0 here, and a
            // missing line would make opened -1.
            EXPECT_LT(listed, opened) << text_;
            ASSERT_NE(nullptr, gcap.pAudioMoniker);
            EXPECT_EQ(S_OK, gcap.pAudioMoniker->IsEqual(gcap.apAudioMonikers[0]));
        } else {
            EXPECT_GT(listed, running) << text_;
            EXPECT_EQ(nullptr, gcap.pAudioMoniker);
        }
        // Either way the menu ends the same: cameras, separator, microphone.
        EXPECT_EQ(1, gcap.nAudioDevices);
        EXPECT_EQ(4, GetMenuItemCount(Menu()));
        EXPECT_EQ("Tessarin Virtual Microphone", ItemText(Menu(), IDM_AUDIO_DEVICE_FIRST));
        // The next pass needs a fresh start with its own settings.
        Close();
    }
}

TEST_F(FirstOpen, OnlyAReleasedDeviceIsGivenTimeToSettle) {
    // A camera an earlier test of this process released counts as released.
    TakeCapFilterRelease();
    ASSERT_NO_FATAL_FAILURE(Start());
    // -1 means the line is absent: nothing had been released before this open, so there was
    // nothing to wait for.
    EXPECT_EQ(-1, At("ChooseDevices wait for the released device")) << text_;
    SetTraceFile(trace_.c_str());
    // Switching cameras releases the first one, and this open has to wait.
    SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST + 1, 0);
    SetTraceFile(nullptr);
    std::ifstream f(trace_, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The start left no such line, so one found now can only come from the switch.
    EXPECT_NE(std::string::npos, after.find("ChooseDevices wait for the released device")) << after;
    EXPECT_EQ(1, gcap.fPreviewing);
}

TEST_F(FirstOpen, PendingMicrophonesAreListedBeforeTheMenuOrACommandUsesThem) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The start-up listing, with the open still to come.
    BuildDevicesMenuForFirstOpen();
    // No microphones counted yet: their listing is still pending, and opening the menu has to
    // complete it.
    EXPECT_EQ(0, gcap.nAudioDevices);
    SendMessageA(hwndMain, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(Menu()), 1);
    EXPECT_EQ(1, gcap.nAudioDevices);
    EXPECT_EQ("Tessarin Virtual Microphone", ItemText(Menu(), IDM_AUDIO_DEVICE_FIRST));

    BuildDevicesMenuForFirstOpen();
    // The same pending state, but reached by a command without the menu being opened; the
    // microphone has to be listed before its slot can be chosen.
    SendMessageA(hwndMain, WM_COMMAND, IDM_AUDIO_DEVICE_FIRST, 0);
    ASSERT_NE(nullptr, gcap.pAudioMoniker);
    EXPECT_EQ(S_OK, gcap.pAudioMoniker->IsEqual(gcap.apAudioMonikers[0]));
}

}  // namespace
