// The application's real main window and message loop, run inside the test
// process so that menus, the capture state record and the state machine
// can be examined directly.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>
#include <objbase.h>
#include <setupapi.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/globals.h"
#include "app/messages.h"
#include "capfile/capfile.h"
#include "base/errorbox.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "tests/e2e/inproc/inproc_app.h"
#include "ui/statusbar.h"

namespace {

// N is deduced from the array argument, so the bound is the real buffer size and passing a plain
// pointer does not compile. A longer source is cut to N - 1 characters and still terminated:
// "abcdefgh" into char[8] leaves "abcdefg".
template <size_t N>
void CopyText(char (&dst)[N], const char* src) {
    std::snprintf(dst, N, "%s", src);
}

// RegDword and RegString read from here. The last part is the same "inproc" that App hands its
// base class, and the application has to save under this key for the registry checks to see its
// values.
const char kTestKey[] = "Software\\TessarinTest\\inproc";
// The interface class that the device-change handler accepts. SendCameraChange puts it into its
// notices, and it is the same GUID as the text at the end of the device name in the notification
// test.
const GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Collects the thread's top-level windows; child controls are not among them. The handles are a
// snapshot, so a window may be gone by the time the caller looks at it, above all when the caller
// runs on another thread, as AnswerDialog does.
std::vector<HWND> ThreadWindows(DWORD thread) {
    std::vector<HWND> out;
    EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM lp) -> BOOL {
            // A callback without captures gets its vector through the LPARAM. The enumeration is
            // finished before EnumThreadWindows returns, so the address of the local stays valid
            // for every call.
            reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// Text beyond 2047 characters is cut, and a window without text gives an empty string.
std::string WindowText(HWND hwnd) {
    char buf[2048] = "";
    GetWindowTextA(hwnd, buf, sizeof buf);
    return buf;
}

// Mostly compared with "#32770", the class name the system gives dialog boxes. A handle that has
// died leaves the buffer empty and so matches no class.
std::string ClassOf(HWND hwnd) {
    char buf[64] = "";
    GetClassNameA(hwnd, buf, sizeof buf);
    return buf;
}

// Dialogs of this thread titled title.
std::vector<HWND> Dialogs(const std::string& title) {
    std::vector<HWND> out;
    // Class and title must both match, so a plain window that merely bears the title, like the
    // decoy "Error" window further down, is not counted as a dialog.
    for (HWND w : ThreadWindows(GetCurrentThreadId()))
        if (IsWindow(w) && ClassOf(w) == "#32770" && WindowText(w) == title) out.push_back(w);
    return out;
}

std::string ResString(UINT id) {
    char buf[1024];
    LoadResString(id, buf, sizeof buf);
    return buf;
}

class App : public inproc::AppInProcess {
protected:
    // A test picks Start for a run without devices or StartWithDevices for one that enumerates
    // them, then reads the application's globals directly. Calling Close and a start again within
    // one test shows what survives from one run to the next.
    App() : AppInProcess("inproc") {}

    // The prefix may hold cameras; most tests want the app without one, so
    // the queued start-up event is taken back and nothing is enumerated.
    void Start(const std::string& ini = "") {
        StartWithDevices(ini);
        // StartApp has already queued SM_EVENT_STARTUP, so the count can be cleared only after it.
        // With that event gone no drain would move the status out of SM_STATUS_STARTUP, which is
        // why it is set to closed by hand.
        gStateMachine.nStateMachineEventCount = 0;
        gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED;
    }

    void StartWithDevices(const std::string& ini = "") {
        // The ini has to be on disk before StartApp runs, or the start would not see the settings
        // of this test.
        WriteIni(ini);
        // A fatal assertion in a helper returns from the helper only. Callers that must not go on
        // wrap the call in ASSERT_NO_FATAL_FAILURE, as the camera tests do with OpenCamera.
        ASSERT_EQ(StartApp(), 1);
    }

    // Pending events sit at the front of the array, oldest first, so the first
    // nStateMachineEventCount entries are the queue. A count of 0 gives an empty vector.
    std::vector<int> Queued() const {
        return std::vector<int>(gStateMachine.anStateMachineEvent,
                                gStateMachine.anStateMachineEvent + gStateMachine.nStateMachineEventCount);
    }

    DWORD RegDword(const char* name) {
        // A missing value or one of another type makes the read fail and leaves this marker in
        // place, so it cannot pass for an expected 0, 1 or 77.
        DWORD value = 0xDEADBEEF, size = sizeof value;
        RegGetValueA(HKEY_CURRENT_USER, kTestKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
        return value;
    }
    // Returns "<absent>" for a missing key, a missing value or a value that is not a REG_SZ. That
    // keeps "never saved" apart from "saved as an empty string", which the exit test expects for
    // both device names.
    std::string RegString(const char* name) {
        HKEY key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kTestKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "<absent>";
        // The registry may hold a string without its terminator. The zeroed buffer and the size
        // given one byte short guarantee one after up to 599 bytes.
        char buf[600] = {};
        DWORD size = sizeof buf - 1, type = 0;
        const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS || type != REG_SZ) return "<absent>";
        return buf;
    }
};

TEST_F(App, StartsVisibleThenTheFirstDrainLeavesStartup) {
    // Start would take the start-up event back, so this test needs the full start. No message is
    // dispatched before Settled, hence the status and the queue below are still those StartApp
    // left behind.
    StartWithDevices();
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_STARTUP);
    EXPECT_EQ(Queued(), (std::vector<int>{SM_EVENT_STARTUP}));
    EXPECT_TRUE(IsWindowVisible(hwndMain));  // shown before any device work
    EXPECT_EQ(gcap.fWantPreview, 1);
    EXPECT_EQ(gcap.fCaptureAudio, 1);
    EXPECT_EQ(gcap.fUseTimeLimit, 0);
    EXPECT_EQ(gcap.dwTimeLimit, 0u);
    EXPECT_STREQ(gcap.szCaptureFile, "");
    EXPECT_EQ(GetClassWord(hwndMain, GCW_ATOM), IDC_MAINCLASS);
    ASSERT_TRUE(Settled()) << "status " << gStateMachine.nStateMachineStatus;
    // Without a camera the first drain ends closed; with one it opens it.
    if (gcap.nVideoDevices == 0) {
        EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);
    }
}

TEST_F(App, CaptionIsTessarinOrTheConfiguredAppName) {
    Start();
    EXPECT_EQ(WindowText(hwndMain), "Tessarin");
    Close();
    // Of 70 characters the first 63 reach the caption, which shows that an overlong name is cut
    // and not replaced by the default one.
    Start("[Preview]\nAppName=" + std::string(70, 'Q') + "\n");
    EXPECT_EQ(WindowText(hwndMain), std::string(63, 'Q'));
}

TEST_F(App, DebugItemFollowsBitZeroOfTheDebugSetting) {
    // The value 2 is not zero but has bit 0 clear, so it must behave like 0 (5 menus), while 3 has
    // bit 0 set and must behave like 1 (6 menus).
    for (int debug : {1, 3, 2, 0}) {
        Start("[Preview]\nDebug=" + std::to_string(debug) + "\n");
        HMENU bar = GetMenu(hwndMain);
        const int count = GetMenuItemCount(bar);
        const bool expected = debug & 1;
        EXPECT_EQ(count, expected ? 6 : 5) << "Debug=" << debug;
        if (expected) {
            char text[64] = "";
            GetMenuStringA(bar, count - 1, text, sizeof text, MF_BYPOSITION);
            EXPECT_STREQ(text, "Debug(&X)");
            EXPECT_EQ(GetMenuItemID(bar, count - 1), static_cast<UINT>(IDM_DEBUG));
        } else {
            // GetMenuState answers -1 only when no item has the id, so this tells a missing item
            // from one that is merely grayed.
            EXPECT_EQ(GetMenuState(bar, IDM_DEBUG, MF_BYCOMMAND), static_cast<UINT>(-1)) << "Debug=" << debug;
        }
        Close();
    }
}

TEST_F(App, ExitWritesTheRegistryValuesOnceAndEndsTheLoop) {
    Start();
    ASSERT_TRUE(Settled());
    // These values differ from those a fresh start shows (no file, limit 0 and unused, audio on),
    // so a save that wrote defaults would be noticed.
    CopyText(gcap.szCaptureFile, "C:\\clips\\take.avi");
    gcap.dwTimeLimit = 77;
    gcap.fUseTimeLimit = 1;
    gcap.fCaptureAudio = 0;
    // The save counter belongs to the whole process, so the test compares differences and earlier
    // saves do not matter.
    const int savesBefore = nSettingsSaveCount;
    // Posted and not sent, so that the command is handled inside RunMessageLoop, the loop it has
    // to end.
    PostMessageA(hwndMain, WM_COMMAND, IDM_EXIT, 0);
    // A guard so a close that never ends the loop fails instead of hanging.
    const DWORD self = GetCurrentThreadId();
    std::atomic<bool> done{false};
    // Waits at most 100 rounds of 100 ms, 10 seconds, and then quits the loop with 99, a code
    // other than the 0 expected of an orderly end. The thread id is taken outside the lambda
    // because inside it would be the guard's own.
    std::thread guard([&] {
        for (int i = 0; i < 100 && !done; ++i) Sleep(100);
        if (!done) PostThreadMessageA(self, WM_QUIT, 99, 0);
    });
    const int code = RunMessageLoop();
    done = true;
    // The guard reads done by reference, and destroying a std::thread that was not joined ends the
    // process, so the join comes before any check.
    guard.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(IsWindow(hwndMain));
    EXPECT_EQ(nSettingsSaveCount - savesBefore, 1);
    EXPECT_EQ(RegString("CaptureFile"), "C:\\clips\\take.avi");
    EXPECT_EQ(RegString("VideoDevice2"), "");
    EXPECT_EQ(RegString("AudioDevice2"), "");
    EXPECT_EQ(RegDword("TimeLimit"), 77u);
    EXPECT_EQ(RegDword("UseTimeLimit"), 1u);
    EXPECT_EQ(RegDword("CaptureAudio"), 0u);
    EXPECT_EQ(RegDword("WantPreview"), 1u);

    // The next start reads them back; a stored WantPreview of 0 is ignored.
    DWORD off = 0;
    // Written after the exit save and before the next start, so that start finds the 0 in the
    // registry and the final check shows it is not taken over.
    RegSetKeyValueA(HKEY_CURRENT_USER, kTestKey, "WantPreview", REG_DWORD, &off, sizeof off);
    Close();
    Start();
    EXPECT_STREQ(gcap.szCaptureFile, "C:\\clips\\take.avi");
    EXPECT_EQ(gcap.dwTimeLimit, 77u);
    EXPECT_EQ(gcap.fUseTimeLimit, 1);
    EXPECT_EQ(gcap.fCaptureAudio, 0);
    EXPECT_EQ(gcap.fWantPreview, 1);
}

// Only a session that really ends (wParam TRUE) releases the camera and
// saves; a log-off that another program cancelled arrives with wParam FALSE
// (the log-off flag set or not), and the session, the preview and the
// device notifications go on.
TEST_F(App, SessionEndSavesWithoutClosing) {
    RememberCamera(1);
    // The long StreamCheckTime keeps the stream check out of this test, so if the preview stops,
    // the session message stopped it.
    StartWithDevices("[Preview]\nStreamCheckTime=60000\n");
    ASSERT_TRUE(Settled());
    ASSERT_EQ(gcap.fPreviewing, 1);
    const HDEVNOTIFY notify = hDevNotify;
    const LPARAM logoff = static_cast<LPARAM>(0x80000000u);
    struct Case {
        WPARAM ending;
        LPARAM flags;
        int saves;
    } cases[] = {{FALSE, 0, 0}, {FALSE, logoff, 0}, {FALSE, 1, 0}, {TRUE, logoff, 1}, {TRUE, 0, 1}};
    // The cases with wParam FALSE must come first: the first real end releases the camera, after
    // which the preview checks could no longer hold. The second real end finds the camera already
    // released and still has to save once.
    for (const Case& c : cases) {
        const int before = nSettingsSaveCount;
        SendMessageA(hwndMain, WM_ENDSESSION, c.ending, c.flags);
        EXPECT_EQ(nSettingsSaveCount - before, c.saves) << c.ending << "/" << c.flags;
        EXPECT_TRUE(IsWindow(hwndMain));
        if (!c.ending) {
            EXPECT_EQ(gcap.fPreviewing, 1) << "the picture stopped for a session that goes on, flags " << c.flags;
            EXPECT_NE(gcap.pVideoDeviceFilter, nullptr) << c.flags;
            EXPECT_EQ(hDevNotify, notify) << "device notifications were given up, flags " << c.flags;
        }
    }
    EXPECT_EQ(gcap.fPreviewing, 0);
    // What is saved is the user's wish for a preview, not whether one is running: fPreviewing is 0
    // by now, yet the value stays 1.
    EXPECT_EQ(RegDword("WantPreview"), 1u);
}

TEST_F(App, TwoSuspendsThenAResumeQueueOneOfEach) {
    Start();
    ASSERT_TRUE(Settled());
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);  // no suspend before it
    EXPECT_TRUE(Queued().empty());
    // One sleep can be announced by two messages, and so can one wake-up. Each pair must add a
    // single event, and the power status change at the end adds none, so five messages leave two
    // events.
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0);
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
    // SendMessage to a window of the same thread calls its procedure directly and dispatches
    // nothing that was posted. The drain has therefore not run yet and both events can still be
    // seen.
    EXPECT_EQ(Queued(), (std::vector<int>{SM_EVENT_SUSPEND, SM_EVENT_RESUME}));
    EXPECT_EQ(gcap.fSuspended, 0);
    // The drain requests were posted; the loop takes both events.
    EXPECT_TRUE(Pump([] { return gStateMachine.nStateMachineEventCount == 0; }, 3000));
}

TEST_F(App, DeviceNotificationsOtherThanCaptureInterfacesAreIgnored) {
    Start();
    ASSERT_TRUE(Settled());
    // The structure declares its name as an array of one character and the real name runs on past
    // its end, so the buffer needs room beyond sizeof.
    std::vector<char> buf(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + 256, 0);
    auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buf.data());
    const char name[] = "\\\\?\\usb#vid_f00e&pid_0001#1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}";
    std::memcpy(di->dbcc_name, name, sizeof name);
    // Counted from the start of the name to its terminator. The size of the structure itself would
    // include padding and leave out most of the name.
    di->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + sizeof name);
    di->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    const GUID other = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

    // The refused cases differ from an accepted one in a single point: the class, the event or the
    // size. A size of 12 covers just the three DWORDs of the header, so the class GUID and the
    // name lie outside the part the sender vouches for.
    struct Case {
        WPARAM event;
        GUID cls;
        DWORD size;
        bool reaches;  // the Devices menu is marked for rebuilding
    } cases[] = {
        {DBT_DEVICEARRIVAL, other, di->dbcc_size, false},
        {DBT_DEVICEQUERYREMOVE, kCaptureCategory, di->dbcc_size, false},
        {DBT_DEVICEARRIVAL, kCaptureCategory, 12, false},  // truncated structure
        {DBT_DEVICEARRIVAL, kCaptureCategory, di->dbcc_size, true},
        {DBT_DEVICEREMOVECOMPLETE, kCaptureCategory, di->dbcc_size, true},
    };
    for (const Case& c : cases) {
        // Set before each message, because a notice that gets through clears it; a 0 left over
        // from the case before would look like a hit.
        gcap.fDevicesMenuBuilt = 1;
        di->dbcc_classguid = c.cls;
        di->dbcc_size = c.size;
        SendMessageA(hwndMain, WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(di));
        EXPECT_EQ(gcap.fDevicesMenuBuilt == 0, c.reaches) << c.event << " size " << c.size;
        EXPECT_TRUE(Queued().empty());  // unlisted device, no current device
    }
}

TEST_F(App, MenuMarksFollowRecording) {
    Start("[Still]\nStiMethod=2\n");
    ASSERT_TRUE(Settled());
    HMENU bar = GetMenu(hwndMain);
    // Looks the item up by command id, so items inside the submenus are found from the menu bar.
    auto grayed = [&](UINT id) { return (GetMenuState(bar, id, MF_BYCOMMAND) & MF_GRAYED) != 0; };
    // No recording runs; the flag alone is what the marks are worked out from. WM_INITMENU is sent
    // by hand since that message brings the marks up to date, and no menu has to be opened for it.
    gcap.fCapturing = 1;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
    EXPECT_TRUE(grayed(IDM_START_CAPTURE));
    EXPECT_FALSE(grayed(IDM_STOP_CAPTURE));
    EXPECT_TRUE(grayed(IDM_PREVIEW));
    EXPECT_TRUE(grayed(IDM_SNAPSHOT));
    EXPECT_TRUE(grayed(IDM_TIME_LIMIT));
    EXPECT_TRUE(grayed(IDM_SET_CAPTURE_FILE));
    EXPECT_TRUE(grayed(IDM_CAPTURE_AUDIO));
    gcap.fCapturing = 0;
    SendMessageA(hwndMain, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
    EXPECT_FALSE(grayed(IDM_START_CAPTURE));
    EXPECT_TRUE(grayed(IDM_STOP_CAPTURE));
    EXPECT_FALSE(grayed(IDM_PREVIEW));
    // The check mark shows the wish for a preview, which is 1 after a start, and not a running
    // picture: no camera is open here.
    EXPECT_TRUE(GetMenuState(bar, IDM_PREVIEW, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_TRUE(grayed(IDM_CAPTURE_AUDIO));  // no audio device open
    EXPECT_TRUE(GetMenuState(bar, IDM_CAPTURE_AUDIO, MF_BYCOMMAND) & MF_CHECKED);
}

TEST_F(App, StatusBarKeepsItsHeightAtTheBottom) {
    Start();
    ASSERT_TRUE(Settled());
    SetStatusText(hwndStatus, "Hello status");
    char text[64];
    GetStatusText(hwndStatus, text, sizeof text);
    EXPECT_STREQ(text, "Hello status");
    // A null text clears the bar.
    SetStatusText(hwndStatus, nullptr);
    GetStatusText(hwndStatus, text, sizeof text);
    EXPECT_STREQ(text, "");
    for (int height : {300, 60}) {
        SetWindowPos(hwndMain, nullptr, 0, 0, 320, height, SWP_NOMOVE | SWP_NOZORDER);
        RECT client, bar;
        GetClientRect(hwndMain, &client);
        GetWindowRect(hwndStatus, &bar);
        // The bar is as high as its own content height plus one border above and one below,
        // whatever the height of the main window.
        EXPECT_EQ(bar.bottom - bar.top, StatusBarGetHeight() + 2 * GetSystemMetrics(SM_CYBORDER)) << height;
        // GetClientRect gives client coordinates and GetWindowRect screen coordinates, so the
        // client's lower edge is converted before the two are compared.
        POINT bottom = {0, client.bottom};
        ClientToScreen(hwndMain, &bottom);
        // The bar reaches one border width below the client area, which puts its lower border line
        // out of sight. With a border of 1 and the client ending at screen row 280, the bar ends
        // at 281.
        EXPECT_EQ(bar.bottom, bottom.y + GetSystemMetrics(SM_CYBORDER)) << height;
    }
    EXPECT_GT(StatusBarGetHeight(), 0);
}

TEST_F(App, ScrollTimerRunsOnlyWhenScrollingIsOn) {
    // The first case sets a scrolling text but turns scrolling off, so a text alone must not arm
    // the timer.
    struct Case {
        const char* ini;
        bool armed;
    } cases[] = {{"[Preview]\nScrollingCtl=0\nScrollingText=Moving text\n", false},
                 {"[Preview]\nScrollingCtl=2\nScrollingTime=500\n", true}};
    for (const Case& c : cases) {
        Start(c.ini);
        // KillTimer reports whether the timer existed.
        EXPECT_EQ(KillTimer(hwndMain, SCROLL_TEXT_TIMER) != 0, c.armed) << c.ini;
        Close();
    }
}

TEST_F(App, StatusTextFromTheCameraPackageIsShownWhole) {
    HKEY key;
    // The key is machine-wide and the test ends by deleting it with all its contents, so the test
    // runs only where the key did not exist before.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CAMID_REG_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        GTEST_SKIP() << "the camera package's key exists in this prefix; not touching it";
    }
    Start();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(ShowStatusFromRegistry(), 0);
    // 119 characters must come through uncut. The buffer of 200 that reads them back is larger, so
    // any loss would be on the way to the bar.
    const std::string text(119, 'S');
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, CAMID_REG_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "TessarinStatus", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
    RegCloseKey(key);
    EXPECT_EQ(ShowStatusFromRegistry(), 1);
    char shown[200];
    GetStatusText(hwndStatus, shown, sizeof shown);
    EXPECT_EQ(std::string(shown), text);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, CAMID_REG_KEY);
}

// A graph event source that hands out a fixed list of events.
class FakeMediaEvent : public IMediaEventEx {
public:
    // The two lists run in parallel: params[i] is the first parameter of codes[i], and the second
    // one is reported as 0. GetEvent checks the length of codes only, so params must be at least
    // as long.
    std::vector<long> codes;
    std::vector<LONG_PTR> params;
    size_t next = 0;
    // Compared with next after the message, to show that the parameters of each event taken were
    // also given back.
    int freed = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The object lives on the test's stack, so the counts are fixed answers and no release ever
    // deletes it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetEventHandle(OAEVENT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEvent(long* code, LONG_PTR* p1, LONG_PTR* p2, long) override {
        // E_ABORT is how the interface reports that no event is waiting, and it is what lets a
        // caller that reads until failure stop. The timeout is ignored, so the fake never blocks.
        if (next >= codes.size()) return E_ABORT;
        *code = codes[next];
        *p1 = params[next];
        *p2 = 0;
        ++next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WaitForCompletion(long, long*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CancelDefaultHandling(long) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RestoreDefaultHandling(long) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FreeEventParams(long, LONG_PTR, LONG_PTR) override {
        ++freed;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetNotifyWindow(OAHWND, long, LONG_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetNotifyFlags(long) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNotifyFlags(long*) override { return E_NOTIMPL; }
};

// Commands posted to the main window since the last call, taken off the queue.
std::vector<std::pair<UINT, LPARAM>> PostedCommands() {
    std::vector<std::pair<UINT, LPARAM>> out;
    MSG msg;
    // The filter takes WM_COMMAND for the main window only. Drain requests and other posted
    // messages stay in the queue for a later Pump.
    while (PeekMessageA(&msg, hwndMain, WM_COMMAND, WM_COMMAND, PM_REMOVE))
        out.emplace_back(LOWORD(msg.wParam), msg.lParam);
    return out;
}

using Posted = std::vector<std::pair<UINT, LPARAM>>;

TEST_F(App, GraphAbortAndFullDiskReachTheCaptureErrorCommand) {
    Start();
    ASSERT_TRUE(Settled());
    FakeMediaEvent events;
    // Three events go in and one command comes out: only the abort is an error, and its first
    // parameter, E_FAIL, travels on as the command's lParam.
    events.codes = {EC_COMPLETE, EC_ERRORABORT, EC_PAUSED};
    events.params = {0, static_cast<LONG_PTR>(E_FAIL), 0};
    // Lent to the application for one message. The pointer is taken back before any assertion that
    // could end the test, because the object dies with this function.
    gcap.pMediaEvent = &events;
    SendMessageA(hwndMain, WM_GRAPH_NOTIFY, 0, 0);
    gcap.pMediaEvent = nullptr;
    EXPECT_EQ(events.next, 3u);  // every event taken off and freed
    EXPECT_EQ(events.freed, 3);
    EXPECT_EQ(PostedCommands(), (Posted{{IDM_CAPTURE_ERROR, static_cast<LPARAM>(E_FAIL)}}));

    CopyText(gcap.szCaptureFile, "C:\\clip.avi");
    gcap.fCapturing = 1;
    // With the limit at the largest 64-bit value, any amount of free space lies below it, so the
    // next tick of the status timer finds the disk full.
    gcap.qwFreeSpaceLimit = ~0ull;
    SendMessageA(hwndMain, WM_TIMER, CAPTURE_STATUS_TIMER, 0);
    // The pretended recording and its file name are withdrawn before the check, so closing the
    // application finds neither.
    gcap.fCapturing = 0;
    gcap.szCaptureFile[0] = '\0';
    // The code is unsigned here and is widened with zeros, while E_FAIL above is a signed HRESULT
    // and keeps its sign. In a 64-bit build the upper halves of the two lParams differ, so the
    // casts are not interchangeable.
    EXPECT_EQ(PostedCommands(), (Posted{{IDM_CAPTURE_ERROR, static_cast<LPARAM>(0x80070070u)}}));
}

TEST_F(App, RetryTimersRepostTheirCommandOnce) {
    Start();
    ASSERT_TRUE(Settled());
    SendMessageA(hwndMain, WM_TIMER, SNAPSHOT_RETRY_TIMER, 0);
    EXPECT_EQ(PostedCommands(), (Posted{{IDM_SNAPSHOT, 0}}));
    SendMessageA(hwndMain, WM_TIMER, PIN_PAGE_RETRY_TIMER, 0);  // no pin page in the menu
    EXPECT_TRUE(PostedCommands().empty());
    // Entry 9 holds the pin page's position among the options, and -1 means the menu has none.
    // With 3 the retry must post IDM_OPTION_FIRST + 3; the -1 is put back afterwards.
    gcap.aOptionItemPos[9] = 3;
    SendMessageA(hwndMain, WM_TIMER, PIN_PAGE_RETRY_TIMER, 0);
    EXPECT_EQ(PostedCommands(), (Posted{{IDM_OPTION_FIRST + 3, 0}}));
    gcap.aOptionItemPos[9] = -1;
}

TEST_F(App, CommandsWithoutTheirObjectDoNothing) {
    Start();
    ASSERT_TRUE(Settled());
    SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);  // no video device open
    EXPECT_EQ(gcap.fWantPreview, 1);
    SendMessageA(hwndMain, WM_COMMAND, IDM_FULLSCREEN, 0);
    SendMessageA(hwndMain, WM_COMMAND, IDM_MASTER_VIDEO, 0);
    EXPECT_EQ(ErrorBoxWindow(), nullptr);
    // A snapshot request is queued even with no camera open. What becomes of it is settled when
    // the queue is drained, and the Pump shows that the event does not stay there.
    SendMessageA(hwndMain, WM_COMMAND, IDM_SNAPSHOT, 0);
    EXPECT_EQ(Queued(), (std::vector<int>{SM_EVENT_SNAPSHOT}));
    EXPECT_TRUE(Pump([] { return gStateMachine.nStateMachineEventCount == 0; }, 2000));
    EXPECT_EQ(SendMessageA(hwndMain, WM_COMMAND, 9999, 0), 0);
}

TEST_F(App, EffectCommandSignalsTheTrayProgram) {
    Start();
    ASSERT_TRUE(Settled());
    SendMessageA(hwndMain, WM_COMMAND, IDM_EFFECT, 0);  // no tray program: nothing happens
    // The window procedure below has to convert to a plain function pointer and so cannot capture;
    // its counter is static. It is reset by hand because a static is initialised only once in a
    // process.
    static UINT received;
    received = 0;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == msgTurnOn) ++received;
        return DefWindowProcA(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "TessarinTestTray";
    RegisterClassA(&wc);
    // The class name is this test's own, so the program can only know this window by its title.
    HWND tray = CreateWindowExA(0, "TessarinTestTray", "Kovra UVC Tray", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                wc.hInstance, nullptr);
    ASSERT_TRUE(tray);
    // Id 0 is WM_NULL. With it the counter would respond to a message that means nothing.
    ASSERT_NE(msgTurnOn, 0u);
    SendMessageA(hwndMain, WM_COMMAND, IDM_EFFECT, 0);
    EXPECT_TRUE(Pump([] { return received == 1; }, 2000));
    DestroyWindow(tray);
    UnregisterClassA("TessarinTestTray", wc.hInstance);
}

TEST_F(App, DebugCommandOpensOneQuickResolutionDialog) {
    Start("[Preview]\nDebug=1\n");
    ASSERT_TRUE(Settled());
    SendMessageA(hwndMain, WM_COMMAND, IDM_DEBUG, 0);
    // The second command must find the dialog already open. Both sends return while it is on the
    // screen, so it is modeless and runs on the main message loop.
    SendMessageA(hwndMain, WM_COMMAND, IDM_DEBUG, 0);
    std::vector<HWND> dialogs = Dialogs("Quick Resolution");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0], hwndQuickResolution);
    RECT rc;
    GetWindowRect(dialogs[0], &rc);
    EXPECT_EQ(rc.left, 250);
    EXPECT_EQ(rc.top, 0);
    SendMessageA(dialogs[0], WM_COMMAND, IDCANCEL, 0);
    // The handle must be cleared on closing, as it is how the program knows that the one dialog is
    // open.
    EXPECT_EQ(hwndQuickResolution, nullptr);
}

TEST_F(App, DriverKeyOfAListedCameraIsFound) {
    // Independently of the program: is a listed camera in the Image class?
    std::string expectedKey;
    GUID classes[8];
    DWORD count = 0;
    if (SetupDiClassGuidsFromNameA("Image", classes, 8, &count)) {
        // SetupDiClassGuidsFromName reports how many classes exist, which may exceed the 8 the
        // array holds, so both limits are checked.
        for (DWORD c = 0; c < count && c < 8; ++c) {
            HDEVINFO set = SetupDiGetClassDevsA(&classes[c], nullptr, nullptr, DIGCF_PRESENT | DIGCF_PROFILE);
            if (set == INVALID_HANDLE_VALUE) break;
            SP_DEVINFO_DATA info = {};
            info.cbSize = sizeof info;
            for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
                char id[512] = {}, driver[512] = {};
                // The hardware ids come as several strings in a row, ended by an empty one. The
                // zeroed buffer and the size given 2 bytes short keep that end in place, and the
                // std::string built below takes the first id only.
                SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(id),
                                                  sizeof id - 2, nullptr);
                std::string upper(id);
                // toupper accepts only values of an unsigned char, and a plain char with its high
                // bit set could be negative.
                for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
                // Matches the beginning of the product id, so the rig's cameras may differ in its
                // last digit.
                if (upper.find("VID_F00D&PID_520") == std::string::npos) continue;
                if (SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_DRIVER, nullptr,
                                                      reinterpret_cast<BYTE*>(driver), sizeof driver - 1, nullptr)) {
                    expectedKey = std::string(DRIVER_CLASS_PREFIX) + driver;
                    // Leaves the device loop only, so the device list below is still destroyed.
                    break;
                }
            }
            SetupDiDestroyDeviceInfoList(set);
        }
    }
    ASSERT_FALSE(expectedKey.empty()) << "no virtual camera installed in the Image class (did make prefix run?)";
    // Start is enough although it drops the start-up event: the key is already looked up within
    // StartApp, before any event is handled.
    Start();
    EXPECT_EQ(fDeviceKeyFound, 1);
    EXPECT_EQ(std::string(szDeviceDriverKey), expectedKey);
}

// Answers a modal dialog of the main thread from another thread.
struct DialogAnswer {
    std::string title;
    // Runs on the helper thread while the main thread is inside the dialog's modal loop, which
    // answers the messages sent to it. It has to close the dialog, or the command that opened it
    // never returns.
    std::function<void(HWND)> act;
    // The edit field as the dialog first showed it, read before act changes anything. Like found,
    // it belongs to the helper thread until that thread is joined.
    std::string seenEdit;
    bool found = false;
};

void AnswerDialog(DWORD uiThread, DialogAnswer* answer) {
    // Looks up to 100 times, 50 ms apart, for about 5 seconds. If the dialog never comes up the
    // function simply returns and found stays false.
    for (int i = 0; i < 100; ++i) {
        for (HWND w : ThreadWindows(uiThread)) {
            // The dialog is known by its edit control, not by its title, which changes with the
            // language of the resources.
            if (ClassOf(w) == "#32770" && GetDlgItem(w, IDC_TIMELIMIT_EDIT)) {
                char edit[32] = "";
                GetDlgItemTextA(w, IDC_TIMELIMIT_EDIT, edit, sizeof edit);
                answer->seenEdit = edit;
                answer->found = true;
                answer->act(w);
                return;
            }
        }
        Sleep(50);
    }
}

TEST_F(App, TimeLimitDialogRoundTrip) {
    Start();
    ASSERT_TRUE(Settled());
    gcap.dwTimeLimit = 30;
    gcap.fUseTimeLimit = 0;
    struct Case {
        const char* typed;
        bool check;
        WPARAM button;
        DWORD limit;
        int use;
    } cases[] = {{"abc", true, IDOK, 0, 1}, {"125", false, IDOK, 125, 0}, {"999", true, IDCANCEL, 125, 0}};
    // What the field should show when the dialog opens: "30" at first, then "0" because "abc" is
    // read as 0, then "125". The third case types 999 but cancels, so 125 and the cleared check
    // box remain.
    std::string previous = "30";
    for (const Case& c : cases) {
        DialogAnswer answer;
        answer.act = [&](HWND dlg) {
            SendMessageA(GetDlgItem(dlg, IDC_TIMELIMIT_EDIT), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.typed));
            SendMessageA(GetDlgItem(dlg, IDC_USETIMELIMIT), BM_SETCHECK, c.check ? BST_CHECKED : BST_UNCHECKED, 0);
            SendMessageA(dlg, WM_COMMAND, c.button, 0);
        };
        // The helper must be running before the command is sent: SendMessage returns only once the
        // modal dialog has been closed. The join then makes it certain that nothing uses answer or
        // c any longer.
        std::thread helper(AnswerDialog, GetCurrentThreadId(), &answer);
        SendMessageA(hwndMain, WM_COMMAND, IDM_TIME_LIMIT, 0);
        helper.join();
        ASSERT_TRUE(answer.found) << c.typed;
        EXPECT_EQ(answer.seenEdit, previous);
        EXPECT_EQ(gcap.dwTimeLimit, c.limit) << c.typed;
        EXPECT_EQ(gcap.fUseTimeLimit, c.use) << c.typed;
        previous = std::to_string(gcap.dwTimeLimit);
    }
}

TEST_F(App, TwoErrorsShowOneBoxWithTheSecondText) {
    Start();
    ASSERT_TRUE(Settled());
    // Another window titled "Error" must be left alone.
    HWND decoy = CreateWindowExA(0, "STATIC", "Error", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(decoy);
    // Arguments are put in place of the format's marks, so the second call yields "second 50%". It
    // replaces the text in the box that is already open.
    ShowErrorBox("first %s", "failure");
    ShowErrorBox("second %d%%", 50);
    // A condition that never holds makes Pump run the messages for the whole time given.
    Pump([] { return false; }, 100);
    std::vector<HWND> boxes = Dialogs("Error");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], ErrorBoxWindow());
    char text[256] = "";
    GetDlgItemTextA(boxes[0], IDC_ERRORTEXT, text, sizeof text);
    EXPECT_STREQ(text, "second 50%");
    RECT rc;
    GetWindowRect(boxes[0], &rc);
    EXPECT_EQ(rc.left, 250);
    EXPECT_EQ(rc.top, 250);

    // A posted message request shows the string, as literal text.
    PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_SHOW_MESSAGE, IDS_CHECK_CONNECTION);
    Pump(
        [&] {
            // Copied anew on every round into the outer buffer, so the check after the Pump sees
            // the last text the box had.
            GetDlgItemTextA(boxes[0], IDC_ERRORTEXT, text, sizeof text);
            return ResString(IDS_CHECK_CONNECTION) == text;
        },
        2000);
    EXPECT_EQ(std::string(text), ResString(IDS_CHECK_CONNECTION));
    EXPECT_EQ(Dialogs("Error").size(), 1u);

    CloseErrorBox();
    EXPECT_EQ(ErrorBoxWindow(), nullptr);
    EXPECT_TRUE(Dialogs("Error").empty());
    EXPECT_TRUE(IsWindow(decoy));
    EXPECT_EQ(WindowText(decoy), "Error");
    DestroyWindow(decoy);
}

// Any program may post the control message; nothing it carries is read as
// memory. Only a text this program's own threads handed over is shown.
TEST_F(App, ControlMessagesReadNoPointerFromTheMessage) {
    Start();
    ASSERT_TRUE(Settled());
    // Whoever takes over a handed text also owns its memory. That is why the block is freed at the
    // end only if no box appeared.
    char* foreign = static_cast<char*>(std::malloc(64));
    std::snprintf(foreign, 64, "text of another program");
    PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_SHOW_TEXT, reinterpret_cast<LPARAM>(foreign));
    PostMessageA(hwndMain, WM_CAP_CONTROL, 0x10000 | CONTROL_SHOW_TEXT, reinterpret_cast<LPARAM>(foreign));
    // 0x1234 lies in the lowest 64 KB of the address space, which Windows never maps, so reading
    // it would bring the whole process down.
    PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_SHOW_TEXT, 0x1234);
    PostMessageA(hwndMain, WM_CAP_CONTROL, 7, 0x1234);
    Pump([] { return false; }, 300);
    const bool shown = ErrorBoxWindow() != nullptr;
    EXPECT_FALSE(shown) << szErrorText;
    if (!shown) std::free(foreign);  // still ours: nobody took it

    // A streaming thread's text still reaches the box, on the window's thread.
    std::thread stream([] { ShowErrorBox("still failed %d", 7); });
    stream.join();
    char text[256] = "";
    EXPECT_TRUE(Pump(
        [&] {
            if (!ErrorBoxWindow()) return false;
            GetDlgItemTextA(ErrorBoxWindow(), IDC_ERRORTEXT, text, sizeof text);
            return std::strcmp(text, "still failed 7") == 0;
        },
        2000))
        << text;
    CloseErrorBox();
    // Taken once: a later control message shows nothing again.
    PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_SHOW_TEXT, 0);
    Pump([] { return false; }, 200);
    EXPECT_EQ(ErrorBoxWindow(), nullptr);
}

TEST_F(App, SystemErrorTextFollowsTheHeading) {
    Start();
    ASSERT_TRUE(Settled());
    char system[512] = "";
    // Asked for with the thread's default language, so that the expected text is the system's own
    // wording and no fixed English is needed.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), system, sizeof system, nullptr);
    ASSERT_STRNE(system, "");
    ShowErrorWithSystemText(IDS_STOP_RECORD, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(szErrorText), ResString(IDS_STOP_RECORD) + "\n\n" + system);
    // Without a heading the system text stands alone, with no empty lines before it.
    ShowErrorWithSystemText(0, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(szErrorText), system);
    // Set directly before the call, because almost any system call in between could change the
    // thread's last error.
    SetLastError(ERROR_FILE_NOT_FOUND);
    ShowErrorWithSystemText(IDS_PREVIEW_OFF, 0);  // 0: the thread's last error
    char notFound[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), notFound, sizeof notFound, nullptr);
    EXPECT_EQ(std::string(szErrorText), ResString(IDS_PREVIEW_OFF) + "\n\n" + notFound);
    const std::string longText(5000, 'x');
    ShowErrorBox("%s", longText.c_str());
    // 5000 characters are cut to the size of the text buffer less its terminator.
    EXPECT_EQ(std::strlen(szErrorText), static_cast<size_t>(ERROR_TEXT_SIZE - 1));
    CloseErrorBox();
}

TEST_F(App, UndeletableOldCaptureFileStopsStartCapture) {
    Start();
    ASSERT_TRUE(Settled());
    const std::string file = dir_ + "\\old.avi";
    // The temporary stream closes the file at the end of the statement, so the handle opened next
    // is the only one on it.
    std::ofstream(file) << "old";
    // A share mode of 0 lets nobody else open or delete the file, so removing the old recording
    // fails for as long as this handle is open.
    HANDLE held = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::snprintf(gcap.szCaptureFile, sizeof gcap.szCaptureFile, "%s", file.c_str());
    EXPECT_EQ(SendMessageA(hwndMain, WM_COMMAND, IDM_START_CAPTURE, 0), 1);
    ASSERT_TRUE(ErrorBoxWindow());
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the message begins with the heading. The rest is the system's own text.
    EXPECT_EQ(std::string(szErrorText).rfind(ResString(IDS_STOP_RECORD) + "\n\n", 0), 0u) << szErrorText;
    CloseHandle(held);
    CloseErrorBox();
    // FALSE means that nothing stands in the way of a recording, either because the file was
    // deleted or because there was none.
    EXPECT_FALSE(DeleteCaptureFile(file.c_str()));  // now it goes
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(DeleteCaptureFile(file.c_str()));  // and a missing one is fine
    EXPECT_EQ(ErrorBoxWindow(), nullptr);
}

// "Ready to Capture" that cannot be shown (its window refused) is no
// consent: as after Cancel, nothing is recorded and the preview comes back.
TEST_F(App, ReadyToCaptureThatCannotBeShownCountsAsCancel) {
    RememberCamera(1);
    StartWithDevices("[Preview]\nStreamCheckTime=60000\n");
    ASSERT_TRUE(Settled());
    ASSERT_EQ(gcap.fPreviewing, 1);
    CopyText(gcap.szCaptureFile, (dir_ + "\\clip.avi").c_str());
    // Static because the hook procedure must be a plain function and cannot capture. Both are set
    // again for each pass.
    static int seen;
    static bool refuse;
    for (bool r : {true, false}) {
        SCOPED_TRACE(r ? "the question refused" : "the question cancelled");
        seen = 0;
        refuse = r;
        HHOOK hook = SetWindowsHookExA(
            WH_CBT,
            [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
                const HWND w = reinterpret_cast<HWND>(wParam);
                // A nonzero answer to HCBT_CREATEWND makes the system abandon the window, which
                // gives the program a dialog that could not be shown.
                if (code == HCBT_CREATEWND && ClassOf(w) == "#32770") {
                    ++seen;
                    if (refuse) return 1;
                }
                // Posted, so that Cancel is handled by the dialog's own message loop once the
                // activation is over.
                if (code == HCBT_ACTIVATE && !refuse && ClassOf(w) == "#32770")
                    PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
                return CallNextHookEx(nullptr, code, wParam, lParam);
            },
            nullptr, GetCurrentThreadId());
        ASSERT_NE(hook, nullptr);
        SendMessageA(hwndMain, WM_COMMAND, IDM_START_CAPTURE, 0);
        // Removed before the assertions, so that a failing one cannot leave the hook on the thread
        // for later tests.
        UnhookWindowsHookEx(hook);
        ASSERT_GE(seen, 1) << "the recording never reached its question";
        EXPECT_EQ(gcap.fCapturing, 0);
        EXPECT_EQ(gcap.fPreviewing, 1);
        // The capture was held at the Smart Tee, not at the camera, so the
        // rebuilt preview runs at once (the watchdog is far off here).
        EXPECT_TRUE(FramesFlow()) << "the camera's frame count stopped after the question";
    }
}

// New system colours reach the status bar through the main window (only
// top-level windows are told): its edge is drawn in the new colour at once.
TEST_F(App, StatusBarFollowsSystemColourChanges) {
    Start();
    ASSERT_TRUE(Settled());
    const INT element = COLOR_BTNHIGHLIGHT;
    const COLORREF before = GetSysColor(element);
    // The new colour must differ from the present one, or the checks would hold with nothing
    // changed.
    const COLORREF fresh = before == RGB(10, 200, 30) ? RGB(200, 10, 30) : RGB(10, 200, 30);
    // System colours belong to the whole desktop. The destructor puts the old one back even when a
    // failed assertion leaves the test early.
    struct Restore {
        INT element;
        COLORREF colour;
        ~Restore() { SetSysColors(1, &element, &colour); }
    } restore{element, before};
    ASSERT_TRUE(SetSysColors(1, &element, &fresh));
    SendMessageA(hwndMain, WM_SYSCOLORCHANGE, 0, 0);  // as the system tells every top-level window
    LOGBRUSH brush = {};
    // GetObject succeeds only on a live object, so this also shows that the global holds a new
    // brush and not the handle of a deleted one.
    ASSERT_TRUE(GetObjectA(hbrStatusHilite, sizeof brush, &brush));
    EXPECT_EQ(brush.lbColor, fresh);
    // The pane's right edge line is drawn with it.
    HWND pane = GetDlgItem(hwndStatus, STATUS_PANE_ID);
    // Paints at once whatever has been marked invalid. If the colour change had not invalidated
    // the pane, nothing would be drawn and the old edge would be read below.
    UpdateWindow(pane);
    RECT rc;
    GetClientRect(pane, &rc);
    HDC dc = GetDC(pane);
    const COLORREF edge = GetPixel(dc, rc.right - 1, rc.bottom / 2);
    ReleaseDC(pane, dc);
    EXPECT_EQ(edge, fresh);
}

// ---- a camera open: device choices, arrivals and commands around them ----

std::string OpenCameraName() {
    char name[512] = "";
    MonikerDisplayName(gcap.pVideoMoniker, name, sizeof name);
    return name;
}

// Tells the window that camera 1 or 2 arrived or went, as the system does.
void SendCameraChange(WPARAM event, int camera) {
    // Only the notice is sent; the camera itself is left as it is. Tests that pull or plug it
    // write the camera state first, so the program finds the state the notice speaks of.
    const rig::CameraInfo* info = rig::FindCamera(camera);
    ASSERT_NE(info, nullptr);
    char path[512] = "";
    WideCharToMultiByte(CP_ACP, 0, info->devicePath, -1, path, sizeof path, nullptr, nullptr);
    std::vector<char> buf(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + sizeof path, 0);
    auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buf.data());
    std::memcpy(di->dbcc_name, path, std::strlen(path) + 1);
    // The size counts the name's terminator, without which the receiver could not tell that the
    // name is complete.
    di->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + std::strlen(path) + 1);
    di->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    di->dbcc_classguid = kCaptureCategory;
    SendMessageA(hwndMain, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(di));
}

// Counts the dialogs this thread opens while it lives and cancels each one.
class DialogCanceller {
public:
    DialogCanceller() {
        // The hook procedure cannot reach an object, so the count is static and starts again from
        // 0 with each canceller. Only one should exist at a time.
        opened = 0;
        hook_ = SetWindowsHookExA(
            WH_CBT,
            [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
                const HWND w = reinterpret_cast<HWND>(wParam);
                // The program's error box is left alone: it is neither counted nor cancelled, so
                // tests can still look at it.
                if (code == HCBT_ACTIVATE && ClassOf(w) == "#32770" && w != ErrorBoxWindow()) {
                    ++opened;
                    PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
                }
                return CallNextHookEx(nullptr, code, wParam, lParam);
            },
            nullptr, GetCurrentThreadId());
    }
    ~DialogCanceller() { UnhookWindowsHookEx(hook_); }
    static int opened;

private:
    HHOOK hook_;
};
int DialogCanceller::opened;

class AppWithCamera : public App {
protected:
    // Opens camera `camera` as the one used last and waits for its preview.
    void OpenCamera(int camera, const std::string& ini = "") {
        RememberCamera(camera);
        // The extra lines follow directly after the [Preview] section, so they must be keys of
        // that section or open one of their own.
        StartWithDevices("[Preview]\nStreamCheckTime=60000\n" + ini);
        ASSERT_TRUE(Settled());
        ASSERT_EQ(gcap.fPreviewing, 1) << "camera " << camera << " did not open";
        // The display name carries an identifier that differs between the two cameras. Without
        // this check a start that fell back to the other camera would go unnoticed.
        ASSERT_NE(OpenCameraName().find(camera == 2 ? "91BEF6CC" : "52E54F29"), std::string::npos) << OpenCameraName();
    }
    void TearDown() override {
        gcap.fCapturing = 0;  // a pretended recording has nothing to stop
        App::TearDown();
    }
};

// Camera 2 chosen, unplugged, and the program closed: the next start opens
// camera 2 again, and a run that had no microphone keeps the audio choice.
TEST_F(AppWithCamera, ClosingAfterAnUnplugKeepsTheChosenDeviceAndTheAudioChoice) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(2));
    const std::string chosen = OpenCameraName();
    EXPECT_EQ(gcap.pAudioDeviceFilter, nullptr);  // no microphone asked for
    rig::CameraState unplugged;
    unplugged.plugged = 0;
    // The state is written before the notice, so that whoever looks for the camera in response
    // finds it gone.
    rig::WriteCameraState(2, unplugged);
    SendCameraChange(DBT_DEVICEREMOVECOMPLETE, 2);
    ASSERT_TRUE(Settled());
    // No camera is open when the program closes, so the name saved below must have been remembered
    // from before the unplugging.
    ASSERT_EQ(gcap.pVideoMoniker, nullptr);
    Close();
    EXPECT_EQ(RegString("VideoDevice2"), chosen);
    EXPECT_EQ(RegDword("CaptureAudio"), 1u);
}

// With the preview off (or a recording running) an arriving camera opens
// nothing: the open camera, its still route and the Preview mark stay.
TEST_F(AppWithCamera, CameraArrivingBesideTheOpenOneChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(2));
    ASSERT_EQ(fUseStillPin, 1);  // camera 2 takes snapshots from its still pin
    SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
    ASSERT_EQ(gcap.fWantPreview, 0);
    const std::string current = szCurVdo;
    // Camera 1 was plugged in all along; the notice is enough, since it is what the program acts
    // on.
    SendCameraChange(DBT_DEVICEARRIVAL, 1);
    EXPECT_EQ(std::string(szCurVdo), current);
    EXPECT_EQ(gcap.fWantPreview, 0);
    EXPECT_EQ(fUseStillPin, 1);
    EXPECT_TRUE(Queued().empty());
    ASSERT_TRUE(Settled());
    // The next Preview command shows camera 2 again at once.
    SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
    EXPECT_EQ(gcap.fWantPreview, 1);
    EXPECT_EQ(gcap.fPreviewing, 1);
    EXPECT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << OpenCameraName();
}

// Camera 1 gone, the system wakes, and camera 1's arrival waits out the
// grace time after the wake-up; camera 2 is announced meanwhile. The camera
// that arrived first is the one opened: the later notice does not put camera
// 2 (here busy in another program) in its place.
TEST_F(AppWithCamera, ArrivalWhileAnotherCamerasArrivalWaitsLeavesThatCameraToOpen) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(1, "S3DelayTime=60000\nS3PNPDelayTime=2000\n"));
    rig::CameraState s = rig::ReadCameraState(1);
    s.plugged = 0;
    rig::WriteCameraState(1, s);
    SendCameraChange(DBT_DEVICEREMOVECOMPLETE, 1);
    ASSERT_TRUE(Settled());
    ASSERT_EQ(gcap.pVideoDeviceFilter, nullptr);

    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    SendMessageA(hwndMain, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    s.plugged = 1;
    rig::WriteCameraState(1, s);
    SendCameraChange(DBT_DEVICEARRIVAL, 1);
    ASSERT_GE(gStateMachine.nStateMachineEventCount, 1u) << "the arrival was acted on at once";
    SendCameraChange(DBT_DEVICEARRIVAL, 2);
    // Both conditions are needed: the preview could already be running while the second arrival
    // still waits in the queue and could replace the camera.
    ASSERT_TRUE(Pump([] { return gcap.fPreviewing == 1 && gStateMachine.nStateMachineEventCount == 0; }, 20000));
    EXPECT_NE(OpenCameraName().find("52E54F29"), std::string::npos) << OpenCameraName();
}

// Camera 2 chosen while the preview is off (the status stays closed with
// the camera open), then camera 1 arrives: camera 2 stays, and so does the
// Preview mark.
TEST_F(AppWithCamera, CameraArrivingBesideOneChosenWithThePreviewOffChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(1));
    SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
    ASSERT_EQ(gcap.fWantPreview, 0);
    // Slots follow the order of the cameras: FIRST is camera 1, FIRST + 1 is camera 2.
    SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST + 1, 0);
    ASSERT_TRUE(Settled());
    ASSERT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << OpenCameraName();
    const std::string current = szCurVdo;
    SendCameraChange(DBT_DEVICEARRIVAL, 1);
    EXPECT_EQ(std::string(szCurVdo), current);
    EXPECT_EQ(gcap.fWantPreview, 0);
    EXPECT_TRUE(Queued().empty());
    ASSERT_TRUE(Settled());
    EXPECT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << OpenCameraName();
    EXPECT_EQ(gcap.fPreviewing, 0);
}

// Camera 2 chosen while the preview is off, then unplugged: its going closes
// it (nothing is left open on a camera that is gone), and its return opens
// it again with its picture.
TEST_F(AppWithCamera, CameraChosenWithThePreviewOffClosesWhenUnpluggedAndOpensOnReturn) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(1));
    SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
    SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST + 1, 0);
    ASSERT_TRUE(Settled());
    ASSERT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << OpenCameraName();
    ASSERT_NE(gcap.pVideoDeviceFilter, nullptr);
    // The device list outlives the application, so the destructor lists camera 2 again even if an
    // assertion ends the test while it is missing.
    struct Relist {
        ~Relist() { rig::ListCameraDevice(2); }
    } relist;
    rig::CameraState s = rig::ReadCameraState(2);
    s.plugged = 0;
    rig::WriteCameraState(2, s);
    SendCameraChange(DBT_DEVICEREMOVECOMPLETE, 2);
    rig::UnlistCameraDevice(2);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(gcap.pVideoDeviceFilter, nullptr);
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);
    s.plugged = 1;
    rig::WriteCameraState(2, s);
    // The camera is plugged in and listed again before its arrival is announced, because the
    // program looks it up when it acts on the notice.
    rig::ListCameraDevice(2);
    SendCameraChange(DBT_DEVICEARRIVAL, 2);
    EXPECT_TRUE(Pump([] { return gcap.fPreviewing == 1 && gStateMachine.nStateMachineEventCount == 0; }, 20000));
    EXPECT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << OpenCameraName();
}

// Camera 1 goes while the program waits (the queue held, as while a start
// waits for its graph to run), so its going waits in the queue, and so does
// the restart its stream check asks for; the user chooses camera 2
// meanwhile. Both were camera 1's: camera 2 stays open and previewing once
// the wait is over, on the graph the choice built.
TEST_F(AppWithCamera, CameraChosenWhileTheOpenCamerasGoingWaitsStaysOpen) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(1));
    HoldStateMachine();  // the next start's ResetStateMachine ends it, should an assertion fail
    rig::CameraState s = rig::ReadCameraState(1);
    s.plugged = 0;
    rig::WriteCameraState(1, s);
    SendCameraChange(DBT_DEVICEREMOVECOMPLETE, 1);
    ASSERT_EQ(RemovalQueued(), 1);
    // Stands in for the stream check of the camera that has gone. Its request now waits behind the
    // removal.
    PUSH_StateMachineEvent(SM_EVENT_STREAM_RESTART);
    SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST + 1, 0);
    ASSERT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << OpenCameraName();
    // Held here, the choice's graph keeps its address: a graph built again
    // would have another.
    IGraphBuilder* chosen = gcap.pFilterGraph;
    ASSERT_NE(chosen, nullptr);
    chosen->AddRef();
    ReleaseStateMachine();
    ASSERT_TRUE(Settled());
    // Compared while the extra reference is still held. After the Release a new graph could be
    // given the same address.
    const bool rebuilt = gcap.pFilterGraph != chosen;
    chosen->Release();
    EXPECT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << OpenCameraName();
    EXPECT_NE(gcap.pVideoDeviceFilter, nullptr) << "camera 2 was closed by camera 1's going";
    EXPECT_FALSE(rebuilt) << "camera 1's restart opened camera 2 again";
    EXPECT_EQ(gcap.fPreviewing, 1);
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_PREVIEWING);
}

// Start Capture without a capture file, the file question cancelled: the
// open camera keeps its still route and the preview comes back only when
// it is wanted.
TEST_F(AppWithCamera, StartCaptureFallbackKeepsTheStillRouteAndThePreviewMark) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(2));
    gcap.szCaptureFile[0] = '\0';
    for (int want : {0, 1}) {
        SCOPED_TRACE(want ? "preview wanted" : "preview off");
        if (gcap.fWantPreview != want) SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
        ASSERT_EQ(gcap.fWantPreview, want);
        // Made anew in each pass, so the count starts at 0 and the hook is gone before the next
        // Preview command.
        DialogCanceller cancel;
        SendMessageA(hwndMain, WM_COMMAND, IDM_START_CAPTURE, 0);
        EXPECT_EQ(DialogCanceller::opened, 1);  // the file question
        EXPECT_EQ(gcap.fCapturing, 0);
        EXPECT_EQ(fUseStillPin, 1);
        EXPECT_EQ(gcap.fPreviewing, want);
        EXPECT_EQ(gcap.fWantPreview, want);
    }
}

// Other programs may post any command during a recording: what would
// change the file, the devices or the graph is ignored, as the menu grays it.
TEST_F(AppWithCamera, CommandsThatWouldChangeARecordingWaitForItsEnd) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(2));
    const std::string file = dir_ + "\\recording.avi";
    // A real file on the disk, because starting a capture deletes an old file of that name. If the
    // command got through, the file would disappear.
    std::ofstream(file) << "being recorded";
    CopyText(gcap.szCaptureFile, file.c_str());
    const int audio = gcap.fCaptureAudio;
    gcap.fCapturing = 1;  // as while a recording runs
    DialogCanceller cancel;
    const UINT ids[] = {IDM_SET_CAPTURE_FILE, IDM_START_CAPTURE,      IDM_CAPTURE_AUDIO,      IDM_AUDIO_FORMAT,
                        IDM_PREVIEW,          IDM_VIDEO_DEVICE_FIRST, IDM_AUDIO_DEVICE_FIRST, IDM_TIME_LIMIT,
                        IDM_MPEG2_CAPTURE,    IDM_STILL_FORMAT_FIRST};
    for (UINT id : ids) {
        SendMessageA(hwndMain, WM_COMMAND, id, 0);
        EXPECT_EQ(DialogCanceller::opened, 0) << "command " << id;
        EXPECT_NE(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES) << "command " << id;
        EXPECT_STREQ(gcap.szCaptureFile, file.c_str()) << "command " << id;
        EXPECT_EQ(gcap.fCaptureAudio, audio) << "command " << id;
        EXPECT_EQ(gcap.fWantPreview, 1) << "command " << id;
        EXPECT_EQ(gcap.fMpeg2Capture, 0) << "command " << id;
        EXPECT_EQ(gcap.fPreviewing, 1) << "command " << id;
        EXPECT_EQ(fUseStillPin, 1) << "command " << id;
        EXPECT_NE(OpenCameraName().find("91BEF6CC"), std::string::npos) << "command " << id;
    }
}

// A device command whose slot holds no device does nothing at all.
TEST_F(AppWithCamera, DeviceCommandForAnEmptySlotKeepsTheOpenDevices) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(1, "ConnectAudio=yes\n"));
    ASSERT_NE(gcap.pAudioMoniker, nullptr) << "the rig's microphone is not listed";
    const std::string camera = OpenCameraName();
    IMoniker* microphone = gcap.pAudioMoniker;
    // The first slot after the listed cameras, FIRST + 2 when there are two, and the last slots of
    // both ranges, which a rig with so few devices leaves empty.
    const UINT ids[] = {static_cast<UINT>(IDM_VIDEO_DEVICE_FIRST + gcap.nVideoDevices), IDM_VIDEO_DEVICE_LAST,
                        IDM_AUDIO_DEVICE_LAST};
    for (UINT id : ids) {
        SendMessageA(hwndMain, WM_COMMAND, id, 0);
        EXPECT_EQ(OpenCameraName(), camera) << "command " << id;
        EXPECT_EQ(gcap.pAudioMoniker, microphone) << "command " << id;
        EXPECT_EQ(gcap.fPreviewing, 1) << "command " << id;
        EXPECT_EQ(ErrorBoxWindow(), nullptr) << "command " << id << ": " << szErrorText;
    }
}

// Another program posts a device command after a camera went away, before
// anyone opened the Devices menu again: the command picks from the devices
// there are now, as the menu would show them, and never closes the open
// camera for one that is gone.
TEST_F(AppWithCamera, DeviceCommandAfterAnUnplugPicksFromTheDevicesThereAre) {
    ASSERT_NO_FATAL_FAILURE(OpenCamera(2));
    const std::string camera = OpenCameraName();
    ASSERT_EQ(gcap.nVideoDevices, 2);  // camera 1 in slot 0, camera 2 in slot 1
    rig::CameraState unplugged;
    unplugged.plugged = 0;
    rig::WriteCameraState(1, unplugged);
    ASSERT_TRUE(SUCCEEDED(rig::UnlistCameraDevice(1)));
    SendCameraChange(DBT_DEVICEREMOVECOMPLETE, 1);
    ASSERT_TRUE(Settled());
    ASSERT_EQ(OpenCameraName(), camera);

    // With camera 1 off the list, slot 0 is camera 2, which is already open. From the old list the
    // same command would have meant camera 1.
    SendMessageA(hwndMain, WM_COMMAND, IDM_VIDEO_DEVICE_FIRST, 0);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(OpenCameraName(), camera);
    EXPECT_EQ(gcap.fPreviewing, 1);
    // Shows that the command itself had the list made again, with no menu opened.
    EXPECT_EQ(gcap.nVideoDevices, 1);
    EXPECT_EQ(ErrorBoxWindow(), nullptr) << szErrorText;
}

TEST(CaptureFile, AviExtensionRules) {
    // The extension counts as present when written all in lower or all in upper case; the mixed
    // ".Avi" does not and gets another. A name of four characters is left alone, and from five on
    // the extension is added.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"C:\\v\\clip", "C:\\v\\clip.avi"},
                 {"C:\\v\\clip.avi", "C:\\v\\clip.avi"},
                 {"C:\\v\\clip.AVI", "C:\\v\\clip.AVI"},
                 {"C:\\v\\clip.Avi", "C:\\v\\clip.Avi.avi"},
                 {"abcd", "abcd"},
                 {"abcde", "abcde.avi"}};
    for (const Case& c : cases) {
        char name[MAX_PATH];
        CopyText(name, c.in);
        AddAviExtension(name, sizeof name);
        EXPECT_STREQ(name, c.out) << c.in;
    }
    // Seven characters and the terminator fill the array; with ".avi" it would need 12 bytes.
    char tight[8] = "abcdefg";  // no room: unchanged, still terminated
    AddAviExtension(tight, sizeof tight);
    EXPECT_STREQ(tight, "abcdefg");
}

TEST(CaptureFile, FreeSpaceLimitIsAtMostTwentyMebibytes) {
    CopyText(gcap.szCaptureFile, "C:\\clip.avi");
    // Called with 1 at the start of a recording, it sets the limit; with 2 while recording, it
    // compares the free space with it and answers TRUE when the space has run out.
    ASSERT_TRUE(CheckDiskSpace(1));
    ULARGE_INTEGER avail;
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &avail, nullptr, nullptr));
    // The limit is the smaller of the floor and the space there is. With 500 MiB free it is 20
    // MiB; with 5 MiB free it is 5 MiB, so a nearly full disk does not end the recording at once.
    EXPECT_EQ(gcap.qwFreeSpaceLimit, avail.QuadPart < FREE_SPACE_FLOOR ? avail.QuadPart : FREE_SPACE_FLOOR);
    EXPECT_FALSE(CheckDiskSpace(2));
    gcap.qwFreeSpaceLimit = ~0ull;  // as if the disk had filled since the start
    EXPECT_TRUE(CheckDiskSpace(2));
    CopyText(gcap.szCaptureFile, "\\\\server\\share\\clip.avi");
    EXPECT_FALSE(CheckDiskSpace(1));
    EXPECT_FALSE(CheckDiskSpace(2));  // no answer: recording goes on
    // The capture state is shared by the whole process, so the file name must not reach the next
    // test.
    gcap.szCaptureFile[0] = '\0';
}

void SaveScreenShot(HWND hwnd, const std::string& path) {
    RECT r;
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(mem, bmp);
    // Copies from the screen and not from the window, so whatever lies over the window ends up in
    // the picture. The caller lets the window paint first.
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GetDIBits requires that the bitmap is not selected into a device context.
    SelectObject(mem, old);
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = w;
    // A positive height means that the rows run from bottom to top, the usual order in a bitmap
    // file.
    bi.biHeight = h;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = BI_RGB;
    // Rows are padded to a multiple of 4 bytes: a width of 10 gives 30 bytes, and (30 + 3) & ~3
    // makes 32.
    const int stride = (w * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<size_t>(stride) * h);
    GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    // The pixels follow the two headers directly, 14 + 40 = 54 bytes into the file, because 24-bit
    // images have no colour table.
    fh.bfOffBits = sizeof fh + sizeof bi;
    fh.bfSize = static_cast<DWORD>(fh.bfOffBits + pixels.size());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
    out.write(reinterpret_cast<const char*>(&bi), sizeof bi);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
}

// Adds nothing to App; a suite name of its own lets this test be selected and run by itself once
// per language.
class MenuLanguage : public App {};

TEST_F(MenuLanguage, MenuBarIsInTheUserInterfaceLanguage) {
    const char* lang = std::getenv("TESSARIN_EXPECT_LANG");
    if (!lang) GTEST_SKIP() << "run with TESSARIN_EXPECT_LANG and a matching LANG";
    struct Expected {
        const char* lang;
        std::vector<std::wstring> top;
        std::wstring firstFileItem;
    } table[] = {
        {"de", {L"&Datei", L"&Geräte", L"&Optionen", L"&Aufnahme", L"&Hilfe"}, L"&Aufnahmedatei festlegen..."},
        {"ja", {L"ファイル(&F)", L"デバイス(&D)", L"オプション(&O)", L"キャプチャ(&C)", L"ヘルプ(&H)"}, L""},
        {"en", {L"&File", L"&Devices", L"&Options", L"&Capture", L"&Help"}, L"Set &Capture File..."},
    };
    const Expected* expected = nullptr;
    for (const Expected& e : table)
        if (std::strcmp(e.lang, lang) == 0) expected = &e;
    ASSERT_NE(expected, nullptr) << lang;

    Start("[Preview]\nDebug=1\n");
    ASSERT_TRUE(Settled());
    HMENU bar = GetMenu(hwndMain);
    // The Debug menu is switched on as the sixth item. The loop below compares the five that are
    // translated in the table.
    ASSERT_EQ(GetMenuItemCount(bar), 6);
    for (int i = 0; i < 5; ++i) {
        wchar_t text[128] = L"";
        // Read as wide characters, since the ANSI code page may not hold the Japanese titles.
        GetMenuStringW(bar, i, text, 128, MF_BYPOSITION);
        EXPECT_EQ(std::wstring(text), expected->top[i]) << lang << " item " << i;
    }
    if (!expected->firstFileItem.empty()) {
        wchar_t text[128] = L"";
        GetMenuStringW(GetSubMenu(bar, 0), 0, text, 128, MF_BYPOSITION);
        EXPECT_EQ(std::wstring(text), expected->firstFileItem);
    }
    // The strings follow the same language: they differ from the English text.
    if (std::strcmp(lang, "en") != 0) {
        EXPECT_NE(ResString(IDS_PLUG_IN_DEVICE), "Please plug-in device to start preview");
    }

    // Painting and a short run of the message loop bring the window onto the screen before it is
    // copied from there.
    UpdateWindow(hwndMain);
    Pump([] { return false; }, 300);
    const char* shotDir = std::getenv("TESSARIN_SHOT_DIR");
    // The language is part of the name, so runs in different languages keep their own pictures.
    // Without a directory in the environment they go to the current one.
    const std::string shot = std::string(shotDir ? shotDir : ".") + "\\menu-" + lang + ".bmp";
    SaveScreenShot(hwndMain, shot);
    std::printf("screenshot: %s\n", shot.c_str());
}

}  // namespace
