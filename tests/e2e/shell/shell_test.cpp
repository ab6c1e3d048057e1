// The real Tessarin.exe, copied into a private folder so the INI files beside
// it are the test's own, started as a user would start it and driven from
// outside: its caption, its dialogs, its registry values at close and at the
// end of a session, its exit code.
#include <windows.h>

#include <dshow.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "rig/drive/drive.h"
#include "tessarin_version.h"

namespace {

constexpr DWORD kStartWait = 30000;
constexpr DWORD kWait = 10000;
const char kAppKey[] = "Software\\KovraTessarin";
const char kCheckConnection[] =
    "Please check the device connection and make sure that the device is not being used by another "
    "application or user.";
const char kPlugIn[] = "Please plug-in device to start preview";

struct RegValue {
    bool present = false;
    DWORD type = 0;
    std::string text;
    DWORD number = 0;
};

RegValue ReadValue(const char* name) {
    RegValue v;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kAppKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return v;
    BYTE data[2048] = {};
    DWORD size = sizeof data - 1;
    if (RegQueryValueExA(key, name, nullptr, &v.type, data, &size) == ERROR_SUCCESS) {
        v.present = true;
        if (v.type == REG_SZ)
            v.text.assign(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), size));
        if (v.type == REG_DWORD && size == 4) std::memcpy(&v.number, data, 4);
    }
    RegCloseKey(key);
    return v;
}

bool KeyExists() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kAppKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void DeleteKey() { RegDeleteTreeA(HKEY_CURRENT_USER, kAppKey); }

void WriteValue(const char* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kAppKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
}

void WriteValue(const char* name, const std::string& text) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kAppKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size()));
    RegCloseKey(key);
}

// The video capture devices the system lists, as the program will see them.
int ListedVideoDevices() {
    int n = 0;
    ICreateDevEnum* devEnum = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&devEnum))))
        return -1;
    IEnumMoniker* e = nullptr;
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0) == S_OK && e) {
        IMoniker* m = nullptr;
        while (e->Next(1, &m, nullptr) == S_OK) ++n, m->Release();
        e->Release();
    }
    devEnum->Release();
    return n;
}

// A running copy of the program in its own folder, with the registry key
// of the program removed before and after.
class Tessarin : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitialize(nullptr);
        DeleteKey();
        char tmp[MAX_PATH];
        GetTempPathA(MAX_PATH, tmp);
        static int serial;
        dir_ = std::string(tmp) + "tessarin-shell-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++serial);
        CreateDirectoryA(dir_.c_str(), nullptr);
        exe_ = dir_ + "\\Tessarin.exe";
        ASSERT_TRUE(CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), exe_.c_str(), FALSE))
            << "cannot copy " << TESSARIN_EXE << ", error " << GetLastError();
    }

    void TearDown() override {
        if (proc_.Running()) {
            // Dialogs left open by a failed test would hold the close.
            for (HWND d = tdrive::FindDialog(proc_.pid()); d; d = tdrive::FindDialog(proc_.pid())) {
                tdrive::Post(d, WM_COMMAND, IDCANCEL, 0);
                if (!tdrive::WaitFor([&] { return !IsWindow(d); }, 2000)) break;
            }
            tdrive::Post(main_, WM_CLOSE, 0, 0);
            if (!proc_.WaitExit(kWait)) proc_.Kill();
        }
        for (const char* f : {"\\Tessarin.exe", "\\Tessarin.ini", "\\OEM.ini"}) DeleteFileA((dir_ + f).c_str());
        RemoveDirectoryA(dir_.c_str());
        DeleteKey();
        if (unplugged_) SetRigCamerasPlugged(true);
        CoUninitialize();
    }

    // Whether the program will find a camera is decided here, from the rig,
    // never read back from the program: one that fails to open the rig's
    // camera must not pass as one that had none. Unplugged, the rig's
    // cameras leave the prefix with no video device listed at all.
    void SetRigCamerasPlugged(bool plugged) {
        for (int n = 1; n <= rig::kCameraCount; ++n) {
            rig::CameraState s = rig::ReadCameraState(n);
            s.plugged = plugged ? 1 : 0;
            EXPECT_TRUE(rig::WriteCameraState(n, s));
            EXPECT_EQ(S_OK, plugged ? rig::ListCameraDevice(n) : rig::UnlistCameraDevice(n)) << "camera " << n;
        }
        unplugged_ = !plugged;
        const int listed = ListedVideoDevices();
        if (plugged)
            ASSERT_GT(listed, 0) << "the rig's cameras are not listed (did make prefix run?)";
        else
            ASSERT_EQ(listed, 0) << "video devices still listed with the rig's cameras unplugged";
    }

    void WriteIni(const std::string& name, const std::string& content) {
        std::string path = dir_ + "\\" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f) << path;
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }

    // Starts the program and waits for its main window.
    void Start(const std::vector<std::string>& env = {}) {
        std::string error;
        ASSERT_TRUE(proc_.Start(exe_, dir_, env, &error)) << error;
        main_ = tdrive::WaitMainWindow(proc_.pid(), kStartWait);
        ASSERT_TRUE(main_) << "no main window\n" << tdrive::Describe(proc_.pid());
    }

    // The first pass of the state machine writes the status bar (the plug-in
    // hint, or the device); after that the program is idle.
    void WaitSettled() {
        ASSERT_TRUE(tdrive::WaitFor([&] { return !tdrive::StatusText(main_).empty(); }, kStartWait))
            << "the status bar stayed empty\n"
            << tdrive::Describe(proc_.pid());
    }

    // Ends the program with the given message and expects exit code 0.
    void Finish(UINT msg, WPARAM wp) {
        ASSERT_TRUE(tdrive::Post(main_, msg, wp, 0));
        DWORD code = 99;
        ASSERT_TRUE(proc_.WaitExit(kWait, &code)) << "still running\n" << tdrive::Describe(proc_.pid());
        EXPECT_EQ(code, 0u);
    }
    void Exit() { Finish(WM_COMMAND, IDM_EXIT); }

    HWND OpenDialog(UINT command, const std::string& title) {
        EXPECT_TRUE(tdrive::PostCommand(main_, command));
        HWND dlg = tdrive::WaitDialog(proc_.pid(), title, kWait);
        EXPECT_TRUE(dlg) << "no dialog \"" << title << "\"\n" << tdrive::Describe(proc_.pid());
        return dlg;
    }

    void CloseDialog(HWND dlg, int button) {
        ASSERT_TRUE(tdrive::Click(dlg, button));
        EXPECT_TRUE(tdrive::WaitFor([&] { return !IsWindow(dlg); }, kWait)) << "dialog still open\n"
                                                                            << tdrive::Describe(proc_.pid());
    }

    // Sets the Time Limit dialog's fields and answers it.
    void SetTimeLimit(const std::string& text, bool use, int button) {
        HWND dlg = OpenDialog(IDM_TIME_LIMIT, "Capture Time Limit");
        ASSERT_TRUE(dlg);
        ASSERT_TRUE(tdrive::SetItemText(dlg, IDC_TIMELIMIT_EDIT, text));
        ASSERT_TRUE(tdrive::SetCheck(dlg, IDC_USETIMELIMIT, use));
        CloseDialog(dlg, button);
    }

    // Shows what the Time Limit dialog holds, then cancels it.
    void ExpectTimeLimitDialog(const std::string& text, int checked) {
        HWND dlg = OpenDialog(IDM_TIME_LIMIT, "Capture Time Limit");
        ASSERT_TRUE(dlg);
        EXPECT_EQ(tdrive::ItemText(dlg, IDC_TIMELIMIT_EDIT), text);
        EXPECT_EQ(tdrive::GetCheck(dlg, IDC_USETIMELIMIT), checked);
        CloseDialog(dlg, IDCANCEL);
    }

    std::string dir_;
    std::string exe_;
    tdrive::Process proc_;
    bool unplugged_ = false;  // the rig's cameras taken away by this test
    HWND main_ = nullptr;
};

// ---- the program file ------------------------------------------------------

// The shipped program carries the menu and dialogs of all twelve languages,
// the icon, the shutter sound and its version.
TEST_F(Tessarin, ProgramCarriesItsResources) {
    HMODULE exe = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(exe) << GetLastError();
    auto languages = [&](LPCSTR type, WORD id) {
        std::vector<WORD> found;
        EnumResourceLanguagesA(
            exe, type, MAKEINTRESOURCEA(id),
            [](HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR p) -> BOOL {
                reinterpret_cast<std::vector<WORD>*>(p)->push_back(lang);
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&found));
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<WORD> twelve = {1028, 1031, 1033, 1036, 1040, 1041, 1042, 1043, 1046, 2052, 2070, 3082};
    EXPECT_EQ(languages(RT_MENU, IDM_MAINMENU), twelve);
    for (WORD dlg : {IDD_ABOUT, IDD_READYTOCAPTURE, IDD_TIMELIMIT}) EXPECT_EQ(languages(RT_DIALOG, dlg), twelve) << dlg;
    EXPECT_EQ(languages(RT_STRING, IDS_PREVIEW_OFF / 16 + 1), twelve);
    EXPECT_TRUE(FindResourceA(exe, MAKEINTRESOURCEA(IDD_ERRORBOX), RT_DIALOG));
    EXPECT_TRUE(FindResourceA(exe, TESSARIN_ICON_NAME, RT_GROUP_ICON));
    EXPECT_TRUE(FindResourceA(exe, MAKEINTRESOURCEA(IDW_SHUTTER), "WAVE"));
    FreeLibrary(exe);

    DWORD handle = 0;
    DWORD len = GetFileVersionInfoSizeA(exe_.c_str(), &handle);
    ASSERT_GT(len, 0u);
    std::vector<char> info(len);
    ASSERT_TRUE(GetFileVersionInfoA(exe_.c_str(), 0, len, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLen = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedLen));
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(27, 1)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(3, 0)));
}

// ---- caption -------------------------------------------------------------

TEST_F(Tessarin, CaptionIsTessarinWithoutAppName) {
    Start();
    EXPECT_EQ(tdrive::TextOf(main_), "Tessarin");
    EXPECT_TRUE(tdrive::IsVisible(main_));
    WaitSettled();
    Exit();
}

TEST_F(Tessarin, CaptionComesFromAppNameFromTheStart) {
    const std::string longName(70, 'n');
    struct Case {
        std::string ini;
        std::string caption;
    } cases[] = {
        {"[Preview]\r\nAppName=Garden Camera\r\n", "Garden Camera"},
        {"[Preview]\r\nAppName=\r\n", "Tessarin"},
        {"[Preview]\r\nAppName=" + longName.substr(0, 60) + "abcdefghij\r\n", longName.substr(0, 60) + "abc"},
        {"[Still]\r\nAppName=Wrong Section\r\n", "Tessarin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        WriteIni("Tessarin.ini", c.ini);
        Start();
        // Read at once: the caption must be right before anything else runs.
        EXPECT_EQ(tdrive::TextOf(main_), c.caption);
        WaitSettled();
        Exit();
    }
}

// ---- registry at close and at the end of a session -----------------------

const char* const kPersistedValues[] = {"CaptureFile", "VideoDevice2", "AudioDevice2", "CaptureAudio",
                                        "WantPreview", "UseTimeLimit", "TimeLimit"};

void ExpectAllValuesWritten() {
    for (const char* name : kPersistedValues) {
        RegValue v = ReadValue(name);
        EXPECT_TRUE(v.present) << name;
        bool text = std::string(name) == "CaptureFile" || std::string(name).find("Device2") != std::string::npos;
        EXPECT_EQ(v.type, text ? static_cast<DWORD>(REG_SZ) : static_cast<DWORD>(REG_DWORD)) << name;
    }
}

TEST_F(Tessarin, ClosingWritesTheRegistryValuesOnlyThen) {
    for (bool hasCamera : {true, false})
        for (UINT how : {static_cast<UINT>(WM_COMMAND), static_cast<UINT>(WM_CLOSE)}) {
            SCOPED_TRACE(std::string(how == WM_CLOSE ? "close box" : "Exit command") +
                         (hasCamera ? ", the rig's cameras listed" : ", no camera listed"));
            ASSERT_NO_FATAL_FAILURE(SetRigCamerasPlugged(hasCamera));
            DeleteKey();
            Start();
            WaitSettled();
            EXPECT_FALSE(KeyExists()) << "values were written before the close";
            if (hasCamera)
                EXPECT_TRUE(tdrive::WaitFor([&] { return tdrive::StatusText(main_) != kPlugIn; }, kWait))
                    << "the rig's camera was not opened";
            else
                EXPECT_EQ(tdrive::StatusText(main_), kPlugIn);
            Finish(how, how == WM_COMMAND ? IDM_EXIT : 0);
            ExpectAllValuesWritten();
            // A first run: no capture file, no time limit, preview wanted; audio
            // stays on, also when a camera was opened without a microphone
            // (the rig's microphone is opened only when the settings ask for it).
            EXPECT_EQ(ReadValue("CaptureFile").text, "");
            EXPECT_EQ(ReadValue("CaptureAudio").number, 1u);
            EXPECT_EQ(ReadValue("WantPreview").number, 1u);
            EXPECT_EQ(ReadValue("UseTimeLimit").number, 0u);
            EXPECT_EQ(ReadValue("TimeLimit").number, 0u);
            // No audio device is opened unless the settings ask for one.
            EXPECT_EQ(ReadValue("AudioDevice2").text, "");
            if (hasCamera) {
                EXPECT_EQ(ReadValue("VideoDevice2").text.rfind("@device:", 0), 0u) << ReadValue("VideoDevice2").text;
            } else {
                EXPECT_EQ(ReadValue("VideoDevice2").text, "");
            }
        }
}

TEST_F(Tessarin, RemembersItsValuesAcrossARun) {
    WriteValue("CaptureFile", std::string("C:\\captures\\garden.avi"));
    WriteValue("CaptureAudio", 0);
    WriteValue("UseTimeLimit", 1);
    WriteValue("TimeLimit", 90);
    Start();
    WaitSettled();
    ExpectTimeLimitDialog("90", 1);
    DeleteKey();
    Exit();
    EXPECT_EQ(ReadValue("CaptureFile").text, "C:\\captures\\garden.avi");
    EXPECT_EQ(ReadValue("CaptureAudio").number, 0u);
    EXPECT_EQ(ReadValue("UseTimeLimit").number, 1u);
    EXPECT_EQ(ReadValue("TimeLimit").number, 90u);
}

// A remembered camera that is gone is replaced by the camera in use at
// close; a run that opened none keeps the remembered names, so the user's
// devices open again once they are back. A remembered microphone this run
// could not open stays remembered too.
TEST_F(Tessarin, RememberedDevicesAreReplacedOnlyByADeviceInUse) {
    const std::string goneVideo =
        "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\{5E1DA7A0-0000-4000-8000-00000000DEAD}";
    const std::string goneAudio =
        "@device:sw:{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\{5E1DA7A0-0000-4000-8000-00000000BEEF}";
    for (bool hasCamera : {true, false}) {
        SCOPED_TRACE(hasCamera ? "the rig's cameras listed" : "no camera listed");
        ASSERT_NO_FATAL_FAILURE(SetRigCamerasPlugged(hasCamera));
        WriteValue("VideoDevice2", goneVideo);
        WriteValue("AudioDevice2", goneAudio);
        Start();
        WaitSettled();
        if (hasCamera)
            EXPECT_TRUE(tdrive::WaitFor([&] { return tdrive::StatusText(main_) != kPlugIn; }, kWait))
                << "the rig's camera was not opened";
        else
            EXPECT_EQ(tdrive::StatusText(main_), kPlugIn);
        Exit();
        if (hasCamera) {
            EXPECT_EQ(ReadValue("VideoDevice2").text.rfind("@device:", 0), 0u) << ReadValue("VideoDevice2").text;
            EXPECT_NE(ReadValue("VideoDevice2").text, goneVideo);
        } else {
            EXPECT_EQ(ReadValue("VideoDevice2").text, goneVideo);
        }
        EXPECT_EQ(ReadValue("AudioDevice2").text, goneAudio);
        DeleteKey();
    }
}

TEST_F(Tessarin, SessionEndWritesTheValuesAndKeepsTheWindow) {
    Start();
    WaitSettled();
    struct Case {
        WPARAM ending;
        LPARAM flags;
        bool writes;
        const char* what;
    } cases[] = {
        {FALSE, 0, false, "session goes on"},
        {TRUE, 0, true, "session ends"},
        {FALSE, static_cast<LPARAM>(ENDSESSION_LOGOFF), false, "log-off cancelled by another program"},
        {TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF), true, "log-off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteKey();
        ASSERT_TRUE(tdrive::SendEndSession(main_, c.ending != FALSE, c.flags));
        if (c.writes) {
            ExpectAllValuesWritten();
        } else {
            EXPECT_FALSE(KeyExists());
        }
        EXPECT_TRUE(IsWindow(main_));
        EXPECT_TRUE(proc_.Running());
    }
}

// ---- notifications -------------------------------------------------------

// Notifications that name no capture device of the list, or that come in
// shapes the program does not act on, change nothing and never stall it;
// a sleep cycle leaves it running and closable.
TEST_F(Tessarin, ForeignNotificationsAndSleepLeaveItRunning) {
    Start();
    WaitSettled();
    const std::string before = tdrive::StatusText(main_);
    const GUID usbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    const std::string unlisted =
        "\\\\?\\usb#vid_ffff&pid_fffe&mi_00#9&1a2b3c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
    struct Case {
        WPARAM event;
        std::string path;
        GUID cls;
        const char* what;
    } cases[] = {
        {DBT_DEVICEARRIVAL, unlisted, tdrive::kCaptureInterfaceClass, "unlisted camera arrives"},
        {DBT_DEVICEREMOVECOMPLETE, unlisted, tdrive::kCaptureInterfaceClass, "unlisted camera leaves"},
        {DBT_DEVICEARRIVAL, unlisted, usbDevice, "other interface class"},
        {DBT_DEVICEQUERYREMOVE, unlisted, tdrive::kCaptureInterfaceClass, "other event"},
        {DBT_DEVICEARRIVAL, std::string(3000, 'v'), tdrive::kCaptureInterfaceClass, "very long path"},
        {DBT_DEVICEREMOVECOMPLETE, std::string(3000, 'v'), tdrive::kCaptureInterfaceClass, "very long path leaves"},
        {DBT_DEVICEARRIVAL, "", tdrive::kCaptureInterfaceClass, "empty path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(tdrive::SendDeviceInterfaceChange(main_, c.event, c.path, c.cls)) << tdrive::Describe(proc_.pid());
    }
    EXPECT_TRUE(tdrive::SendDeviceChangeOfType(main_, DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME));
    EXPECT_TRUE(tdrive::SendDeviceChangeOfType(main_, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_PORT));
    EXPECT_EQ(tdrive::StatusText(main_), before);

    // A query, repeated suspends and resumes are all answered. (The answer
    // to the query is the platform's default processing, which differs
    // between platforms, so it is not compared.)
    for (WPARAM event :
         {PBT_APMQUERYSUSPEND, PBT_APMSUSPEND, PBT_APMSUSPEND, PBT_APMRESUMESUSPEND, PBT_APMRESUMEAUTOMATIC})
        EXPECT_TRUE(tdrive::SendPower(main_, event)) << event;
    EXPECT_TRUE(proc_.Running());
    WaitSettled();
    Exit();
}

// ---- dialogs -------------------------------------------------------------

TEST_F(Tessarin, TimeLimitDialogRoundTrip) {
    Start();
    WaitSettled();
    ExpectTimeLimitDialog("0", 0);
    SetTimeLimit("25", true, IDOK);
    ExpectTimeLimitDialog("25", 1);
    // Cancel changes nothing.
    SetTimeLimit("77", false, IDCANCEL);
    ExpectTimeLimitDialog("25", 1);
    EXPECT_FALSE(KeyExists()) << "dialog values reach the registry only at close";
    Exit();
    EXPECT_EQ(ReadValue("TimeLimit").number, 25u);
    EXPECT_EQ(ReadValue("UseTimeLimit").number, 1u);
}

TEST_F(Tessarin, TimeLimitInLettersIsZero) {
    WriteValue("TimeLimit", 40);
    Start();
    WaitSettled();
    SetTimeLimit("abc", true, IDOK);
    ExpectTimeLimitDialog("0", 1);
    Exit();
    EXPECT_EQ(ReadValue("TimeLimit").number, 0u);
    EXPECT_EQ(ReadValue("UseTimeLimit").number, 1u);
}

TEST_F(Tessarin, AboutDialogOpensAndCloses) {
    Start();
    WaitSettled();
    // Once with its OK button, once with the close box.
    for (bool closeBox : {false, true}) {
        HWND dlg = OpenDialog(IDM_ABOUT, "About Tessarin...");
        ASSERT_TRUE(dlg);
        EXPECT_EQ(tdrive::ItemText(dlg, IDC_ABOUT_PROGRAM), "Video Capture Application");
        EXPECT_EQ(tdrive::ItemText(dlg, IDC_ABOUT_VERSION), "Version " TESSARIN_VERSION_TEXT);
        if (closeBox) {
            ASSERT_TRUE(tdrive::Post(dlg, WM_CLOSE, 0, 0));
            EXPECT_TRUE(tdrive::WaitFor([&] { return !IsWindow(dlg); }, kWait)) << tdrive::Describe(proc_.pid());
        } else {
            CloseDialog(dlg, IDOK);
        }
    }
    EXPECT_EQ(tdrive::TextOf(main_), "Tessarin");
    Exit();
}

// The save dialog of the Set Capture File command: the name typed there
// becomes the capture file, with ".avi" added unless it ends in exactly
// ".avi" or ".AVI"; cancelling leaves no capture file.
TEST_F(Tessarin, CaptureFileDialogRoundTrip) {
    const int kFileNameField = 0x47C;  // the name box of the platform's save dialog
    struct Case {
        const char* typed;
        const char* stored;
        bool cancel;
    } cases[] = {
        {"garden", "garden.avi", false},     {"clip.avi", "clip.avi", false}, {"clip.AVI", "clip.AVI", false},
        {"clip.Avi", "clip.Avi.avi", false}, {"ignored", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        DeleteKey();
        WriteValue("CaptureFile", dir_ + "\\earlier.avi");
        Start();
        WaitSettled();
        HWND dlg = OpenDialog(IDM_SET_CAPTURE_FILE, "Set Capture File");
        ASSERT_TRUE(dlg);
        if (c.cancel) {
            CloseDialog(dlg, IDCANCEL);
        } else {
            ASSERT_TRUE(tdrive::SetItemText(dlg, kFileNameField, dir_ + "\\" + c.typed))
                << tdrive::Describe(proc_.pid());
            CloseDialog(dlg, IDOK);
        }
        Exit();
        EXPECT_EQ(ReadValue("CaptureFile").text, *c.stored ? dir_ + "\\" + c.stored : std::string());
    }
}

// With no capture file yet, the dialog starts in the image folder of the
// settings, which it creates.
TEST_F(Tessarin, CaptureFileDialogStartsInTheImageFolder) {
    const int kFolderBox = 0x471;      // the "Save in" box of the platform's save dialog
    const int kFileNameField = 0x47C;  // its name box
    WriteIni("Tessarin.ini", "[Preview]\r\nImgSaveFolder=" + dir_ + "\\shots\r\n");
    Start();
    WaitSettled();
    HWND dlg = OpenDialog(IDM_SET_CAPTURE_FILE, "Set Capture File");
    ASSERT_TRUE(dlg);
    // The dialog is handed "<folder>\\." and shows the folder either opened
    // or, as this platform does, selected by name in its parent.
    EXPECT_TRUE(tdrive::ItemText(dlg, kFolderBox) == "shots" || tdrive::ItemText(dlg, kFileNameField) == "shots")
        << tdrive::Describe(proc_.pid());
    EXPECT_NE(GetFileAttributesA((dir_ + "\\shots").c_str()), INVALID_FILE_ATTRIBUTES);
    CloseDialog(dlg, IDCANCEL);
    Exit();
    RemoveDirectoryA((dir_ + "\\shots").c_str());
}

// ---- the error box ---------------------------------------------------------

// The private message that asks the program to show a string in its error
// box (what a failed preview start posts).
constexpr UINT kCapControl = WM_USER;
constexpr WPARAM kShowMessage = 2;

// A window of another program that happens to look like the error box: a
// dialog titled "Error" with a text control 154. It lives on a thread of
// its own that answers messages, so a program that wrongly talks to it
// cannot hang the test.
class DecoyErrorBox {
public:
    DecoyErrorBox() {
        ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, Run, this, 0, &threadId_);
        WaitForSingleObject(ready_, 10000);
    }
    ~DecoyErrorBox() {
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
        CloseHandle(ready_);
    }
    HWND hwnd() const { return hwnd_; }
    std::string Text() const { return tdrive::ItemText(hwnd_, IDC_ERRORTEXT); }

private:
    static DWORD WINAPI Run(LPVOID p) {
        auto* self = static_cast<DecoyErrorBox*>(p);
        self->hwnd_ = CreateWindowExA(0, MAKEINTATOM(0x8002), "Error", WS_POPUP | WS_CAPTION | WS_VISIBLE, 600, 600,
                                      300, 120, nullptr, nullptr, nullptr, nullptr);
        CreateWindowExA(0, "Static", "decoy", WS_CHILD | WS_VISIBLE, 10, 10, 200, 20, self->hwnd_,
                        reinterpret_cast<HMENU>(IDC_ERRORTEXT), nullptr, nullptr);
        SetEvent(self->ready_);
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        DestroyWindow(self->hwnd_);
        return 0;
    }
    HANDLE ready_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    HWND hwnd_ = nullptr;
};

TEST_F(Tessarin, ErrorBoxIsOneAndHoldsTheLatestMessage) {
    Start();
    WaitSettled();
    ASSERT_TRUE(tdrive::Post(main_, kCapControl, kShowMessage, IDS_CHECK_CONNECTION));
    HWND box = tdrive::WaitDialog(proc_.pid(), "Error", kWait);
    ASSERT_TRUE(box) << tdrive::Describe(proc_.pid());
    EXPECT_EQ(tdrive::ItemText(box, IDC_ERRORTEXT), kCheckConnection);

    ASSERT_TRUE(tdrive::Post(main_, kCapControl, kShowMessage, IDS_PLUG_IN_DEVICE));
    EXPECT_TRUE(tdrive::WaitFor([&] { return tdrive::ItemText(box, IDC_ERRORTEXT) == kPlugIn; }, kWait))
        << tdrive::Describe(proc_.pid());
    int boxes = 0;
    for (HWND w : tdrive::TopLevelWindows(proc_.pid())) {
        if (tdrive::ClassOf(w) == "#32770" && tdrive::TextOf(w) == "Error") ++boxes;
    }
    EXPECT_EQ(boxes, 1);

    CloseDialog(box, IDOK);
    // After the user closed it, the next message opens a new box.
    ASSERT_TRUE(tdrive::Post(main_, kCapControl, kShowMessage, IDS_CHECK_CONNECTION));
    box = tdrive::WaitDialog(proc_.pid(), "Error", kWait);
    ASSERT_TRUE(box);
    EXPECT_EQ(tdrive::ItemText(box, IDC_ERRORTEXT), kCheckConnection);
    ASSERT_TRUE(tdrive::Post(box, WM_CLOSE, 0, 0));
    EXPECT_TRUE(tdrive::WaitFor([&] { return !IsWindow(box); }, kWait)) << tdrive::Describe(proc_.pid());
    Exit();
}

// Another program's window titled "Error" is not the program's error box:
// it must neither receive the program's text nor stand in for the box.
TEST_F(Tessarin, ErrorBoxIgnoresOtherProgramsErrorWindows) {
    DecoyErrorBox decoy;
    ASSERT_TRUE(decoy.hwnd());
    Start();
    WaitSettled();
    ASSERT_TRUE(tdrive::Post(main_, kCapControl, kShowMessage, IDS_CHECK_CONNECTION));
    HWND box = tdrive::WaitDialog(proc_.pid(), "Error", kWait);
    ASSERT_TRUE(box) << "the program showed no box of its own\n" << tdrive::Describe(proc_.pid());
    EXPECT_EQ(tdrive::ItemText(box, IDC_ERRORTEXT), kCheckConnection);
    ASSERT_TRUE(tdrive::Post(main_, kCapControl, kShowMessage, IDS_PLUG_IN_DEVICE));
    EXPECT_TRUE(tdrive::WaitFor([&] { return tdrive::ItemText(box, IDC_ERRORTEXT) == kPlugIn; }, kWait));
    CloseDialog(box, IDOK);
    EXPECT_TRUE(IsWindow(decoy.hwnd()));
    EXPECT_EQ(decoy.Text(), "decoy");
    Exit();
    EXPECT_TRUE(IsWindow(decoy.hwnd()));
}

// ---- languages -----------------------------------------------------------

// Run with the whole test under a German or a Japanese user locale (see
// CMakeLists.txt), which the program inherits: it must show its own dialogs
// and texts in that language. A screenshot is kept for the record.
TEST_F(Tessarin, DialogsFollowTheUsersLanguage) {
    const char* expect = std::getenv("TESSARIN_EXPECT_LANG");
    if (!expect) GTEST_SKIP() << "no locale given";
    struct Case {
        int langid;
        const wchar_t* aboutTitle;
        const wchar_t* plugIn;
    } cases[] = {
        {1031, L"Info \u00FCber Tessarin...",
         L"Bitte schlie\u00DFen Sie das Ger\u00E4t an, um die Vorschau zu starten"},
        {1041, L"Tessarin \u306E\u30D0\u30FC\u30B8\u30E7\u30F3\u60C5\u5831...",
         L"\u30D7\u30EC\u30D3\u30E5\u30FC\u3092\u958B\u59CB\u3059\u308B\u306B\u306F\u30C7\u30D0\u30A4\u30B9\u3092"
         L"\u63A5\u7D9A\u3057\u3066\u304F\u3060\u3055\u3044"},
    };
    const Case* c = nullptr;
    for (const Case& k : cases) {
        if (k.langid == std::atoi(expect)) c = &k;
    }
    ASSERT_TRUE(c) << "no texts for language " << expect;

    // With no camera the status bar holds the plug-in hint, translated.
    ASSERT_NO_FATAL_FAILURE(SetRigCamerasPlugged(false));
    Start();
    WaitSettled();
    EXPECT_EQ(tdrive::TextOfW(tdrive::FindStatusPane(main_)), c->plugIn);
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_ABOUT));
    HWND dlg = nullptr;
    ASSERT_TRUE(tdrive::WaitFor(
        [&] { return (dlg = tdrive::FindDialogWithControl(proc_.pid(), IDC_ABOUT_VERSION)) && IsWindowVisible(dlg); },
        kWait))
        << tdrive::Describe(proc_.pid());
    EXPECT_EQ(tdrive::TextOfW(dlg), c->aboutTitle);
    EXPECT_EQ(tdrive::ItemTextW(dlg, IDC_ABOUT_VERSION).find(L"" TESSARIN_VERSION_TEXT) == std::wstring::npos, false);
    std::string shot = std::string(SCREENSHOT_DIR) + "/shell-about-" + expect + ".png";
    if (tdrive::Screenshot(shot)) std::printf("screenshot: %s\n", shot.c_str());
    CloseDialog(dlg, IDOK);
    Exit();
}

}  // namespace
