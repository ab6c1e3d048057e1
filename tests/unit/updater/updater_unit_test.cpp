// Reading the camera id list, matching hardware ids and building the driver
// package path, run in scratch directories under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/trace.h"
#include "updater/device_ids.h"
#include "updater/driver_update.h"
#include "tests/support/filetree.h"

namespace {

// A fresh scratch directory as the current directory for one test; the old
// current directory comes back afterwards. Each case gets its own folder so
// the platform's cache of INI files never serves an earlier file.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char szTemp[MAX_PATH];
        GetTempPathA(MAX_PATH, szTemp);
        static int nCounter = 0;
        m_path = std::string(szTemp) + "tessarin-updater-unit-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(++nCounter);
        CreateDirectoryA(m_path.c_str(), nullptr);
        GetCurrentDirectoryA(MAX_PATH, m_szOld);
        SetCurrentDirectoryA(m_path.c_str());
    }
    ~ScratchDirectory() {
        SetCurrentDirectoryA(m_szOld);
        DeleteFileA((m_path + "\\Grentavo.ini").c_str());
        RemoveDirectoryA(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

    void WriteIni(const std::string& text) const {
        HANDLE h = CreateFileA((m_path + "\\Grentavo.ini").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD cb = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &cb, nullptr);
        CloseHandle(h);
    }

private:
    std::string m_path;
    char m_szOld[MAX_PATH] = {};
};

std::vector<std::string> ReadIds() {
    DeviceIdTable table;
    ReadDeviceIds(table, ".\\Grentavo.ini");
    std::vector<std::string> ids;
    for (int i = 0; i < table.nIds; ++i) {
        EXPECT_FALSE(table.afDone[i]);
        ids.push_back(table.aszId[i]);
    }
    return ids;
}

struct IniCase {
    const char* name;
    const char* text;  // nullptr: no INI file at all
    std::vector<std::string> expected;
};

std::string ManyKeys(int nKeys) {
    std::string text = "[DeviceInfo]\r\n";
    for (int n = 0; n < nKeys; ++n) {
        char line[64];
        if (n == 0)
            wsprintfA(line, "DeviceId=VID_AAAA&PID_%04d\r\n", n);
        else
            wsprintfA(line, "DeviceId%d=VID_AAAA&PID_%04d\r\n", n, n);
        text += line;
    }
    return text;
}

TEST(DeviceIdReading, FollowsTheKeyOrderAndStopRules) {
    const IniCase cases[] = {
        {"no file", nullptr, {}},
        {"no DeviceId key", "[DeviceInfo]\r\nDeviceId1=VID_1111&PID_2222\r\n", {}},
        {"other section only", "[Other]\r\nDeviceId=VID_1111&PID_2222\r\n", {}},
        {"DeviceId and DeviceId2 without DeviceId1",
         "[DeviceInfo]\r\nDeviceId=VID_1111&PID_2222\r\nDeviceId2=VID_3333&PID_4444\r\n",
         {"VID_1111&PID_2222"}},
        {"16-character DeviceId1 ends the reading",
         "[DeviceInfo]\r\nDeviceId=VID_1111&PID_2222\r\nDeviceId1=VID_3333&PID_444\r\n"
         "DeviceId2=VID_5555&PID_6666\r\n",
         {"VID_1111&PID_2222"}},
        {"empty DeviceId1 ends the reading",
         "[DeviceInfo]\r\nDeviceId=VID_1111&PID_2222\r\nDeviceId1=\r\nDeviceId2=VID_5555&PID_6666\r\n",
         {"VID_1111&PID_2222"}},
        {"20-character value counts with its first 17",
         "[DeviceInfo]\r\nDeviceId=VID_1111&PID_2222&MI\r\nDeviceId1=VID_3333&PID_4444\r\n",
         {"VID_1111&PID_2222", "VID_3333&PID_4444"}},
        {"lower-case ids are upper-cased",
         "[DeviceInfo]\r\nDeviceId=vid_0c45&pid_62c0\r\nDeviceId1=Vid_abcd&Pid_Ef01\r\n",
         {"VID_0C45&PID_62C0", "VID_ABCD&PID_EF01"}},
        {"three consecutive keys",
         "[DeviceInfo]\r\nDeviceId=VID_1111&PID_0000\r\nDeviceId1=VID_1111&PID_0001\r\n"
         "DeviceId2=VID_1111&PID_0002\r\n",
         {"VID_1111&PID_0000", "VID_1111&PID_0001", "VID_1111&PID_0002"}},
    };
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        if (c.text) dir.WriteIni(c.text);
        EXPECT_EQ(ReadIds(), c.expected);
    }
}

TEST(DeviceIdReading, ReadsAtMostNinetyKeys) {
    ScratchDirectory dir;
    dir.WriteIni(ManyKeys(91));  // DeviceId, DeviceId1 ... DeviceId90
    std::vector<std::string> ids = ReadIds();
    ASSERT_EQ(ids.size(), 90u);
    EXPECT_EQ(ids.front(), "VID_AAAA&PID_0000");
    EXPECT_EQ(ids.back(), "VID_AAAA&PID_0089");
}

TEST(DeviceIdMatching, FirstOpenEntryInTableOrderContainedInTheHardwareId) {
    DeviceIdTable table;
    table.nIds = 3;
    lstrcpyA(table.aszId[0], "VID_1111&PID_2222");
    lstrcpyA(table.aszId[1], "VID_0C45&PID_62C0");
    lstrcpyA(table.aszId[2], "VID_0C45&PID_62C0");

    EXPECT_EQ(FindOpenEntry(table, "USB\\VID_0C45&PID_62C0&REV_0100&MI_00"), 1);
    EXPECT_EQ(FindOpenEntry(table, "USB\\VID_1111&PID_2222"), 0);
    EXPECT_EQ(FindOpenEntry(table, "USB\\VID_1111&PID_2223"), -1);
    // Matching is on the upper-cased id: a lower-case hardware id as the
    // platform might report it does not match until it is upper-cased.
    char szHardwareId[] = "usb\\vid_1111&pid_2222&rev_0001";
    EXPECT_EQ(FindOpenEntry(table, szHardwareId), -1);
    UpperCaseAscii(szHardwareId);
    EXPECT_STREQ(szHardwareId, "USB\\VID_1111&PID_2222&REV_0001");
    EXPECT_EQ(FindOpenEntry(table, szHardwareId), 0);

    // Done entries are passed over; a duplicate later entry still matches.
    table.afDone[1] = true;
    EXPECT_EQ(FindOpenEntry(table, "USB\\VID_0C45&PID_62C0&REV_0100&MI_01"), 2);
    table.afDone[2] = true;
    EXPECT_EQ(FindOpenEntry(table, "USB\\VID_0C45&PID_62C0&REV_0100&MI_01"), -1);
}

TEST(DeviceIdMatching, AnEmptyEntryMatchesNoDevice) {
    DeviceIdTable table;
    table.nIds = 2;
    lstrcpyA(table.aszId[1], "VID_1111&PID_2222");
    EXPECT_EQ(FindOpenEntry(table, "USB\\VID_0C45&PID_62C0&REV_0100"), -1);
    EXPECT_EQ(FindOpenEntry(table, ""), -1);
    EXPECT_EQ(FindOpenEntry(table, "USB\\VID_1111&PID_2222&REV_0100"), 1);
}

struct FolderCase {
    const char* path;
    const char* folder;
    bool inside;
};

TEST(TracePath, OnlyFilesInsideTheFolderCount) {
    const FolderCase cases[] = {
        {"C:\\Program Files\\Kovra\\Driver\\trace.txt", "C:\\Program Files\\Kovra\\Driver", true},
        {"c:\\program files\\kovra\\driver\\logs\\trace.txt", "C:\\Program Files\\Kovra\\Driver\\", true},
        {"C:\\Windows\\Temp\\t.txt", "C:\\Windows\\Temp", true},
        // A sibling whose name starts like the folder.
        {"C:\\Windows\\TempX\\t.txt", "C:\\Windows\\Temp", false},
        {"C:\\Windows\\Temp", "C:\\Windows\\Temp", false},
        {"C:\\Windows\\Temp\\", "C:\\Windows\\Temp", false},
        {"C:\\Windows\\Temp\\..\\System32\\x.dll", "C:\\Windows\\Temp", false},
        {"C:\\Windows\\Temp\\a/../../win.ini", "C:\\Windows\\Temp", false},
        {"C:\\Users\\me\\trace.txt", "C:\\Windows\\Temp", false},
        {"C:\\Windows\\Temp\\t.txt", "", false},
        {"\\\\?\\C:\\Windows\\Temp\\t.txt", "C:\\Windows\\Temp", false},
    };
    for (const FolderCase& c : cases)
        EXPECT_EQ(PathIsInsideFolder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
    EXPECT_FALSE(PathIsInsideFolder(nullptr, "C:\\Windows\\Temp"));
}

// A failure that ends the run is shown where a user can see it and only
// traced where nobody can: an unattended run never waits for a click.
class FailureReport : public testing::Test {
protected:
    void SetUp() override {
        char szTemp[MAX_PATH];
        GetTempPathA(MAX_PATH, szTemp);
        m_trace = std::string(szTemp) + "tessarin-updater-unit-trace-" + std::to_string(GetCurrentProcessId()) + ".txt";
        DeleteFileA(m_trace.c_str());
        SetTraceFile(m_trace.c_str());
    }
    void TearDown() override {
        SetTraceFile(nullptr);
        DeleteFileA(m_trace.c_str());
    }
    std::string m_trace;
};

TEST_F(FailureReport, WithoutAVisibleDesktopItIsTracedAndNoBoxWaits) {
    HWINSTA hOld = GetProcessWindowStation();
    // A window station of our own that no user sees, as a service has.
    HWINSTA hHidden = CreateWindowStationA("TessarinUpdaterUnitHidden", 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(hHidden, nullptr) << GetLastError();
    USEROBJECTFLAGS flags = {};
    flags.dwFlags = 0;
    SetUserObjectInformationA(hHidden, UOI_FLAGS, &flags, sizeof(flags));
    ASSERT_TRUE(SetProcessWindowStation(hHidden));
    bool fVisible = InteractiveDesktopVisible();
    DWORD start = GetTickCount();
    // On a new thread, which takes its desktop from the window station now
    // in force (this thread may have one of the visible station already).
    std::thread report([] { ReportFailure("Get Device Information Fail 1!!"); });
    report.join();
    DWORD took = GetTickCount() - start;
    SetProcessWindowStation(hOld);
    CloseWindowStation(hHidden);

    EXPECT_FALSE(fVisible);
    EXPECT_LT(took, 10000u);
    const std::string text = testsupport::ReadWholeFile(m_trace);
    EXPECT_NE(text.find("Get Device Information Fail 1!! (not shown"), std::string::npos) << text;
}

TEST_F(FailureReport, OnAVisibleDesktopTheBoxIsShown) {
    ASSERT_TRUE(InteractiveDesktopVisible()) << "the tests run on a visible desktop";
    // A helper closes the box once it is there (bounded, so a box that is
    // never found leaves the test waiting in it: the run's time limit ends
    // that).
    const DWORD dwThread = GetCurrentThreadId();
    std::atomic<bool> fSeen{false};
    std::thread closer([&] {
        for (int i = 0; i < 1500 && !fSeen; ++i) {
            EnumThreadWindows(
                dwThread,
                [](HWND hwnd, LPARAM lParam) -> BOOL {
                    char szClass[16] = {};
                    GetClassNameA(hwnd, szClass, sizeof(szClass));
                    if (lstrcmpA(szClass, "#32770") != 0) return TRUE;
                    reinterpret_cast<std::atomic<bool>*>(lParam)->store(true);
                    PostMessageA(hwnd, WM_COMMAND, IDOK, 0);
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&fSeen));
            Sleep(20);
        }
    });
    ReportFailure("Get Device Information Fail 1!!");
    closer.join();
    EXPECT_TRUE(fSeen) << "no message box was shown";
    const std::string text = testsupport::ReadWholeFile(m_trace);
    EXPECT_NE(text.find("Get Device Information Fail 1!!"), std::string::npos) << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos) << text;
}

TEST(DriverPackagePath, IsTheCurrentDirectoryPlusThePackageName) {
    ScratchDirectory dir;
    char szPath[MAX_PATH];
    ASSERT_TRUE(BuildDriverPackagePath(szPath, sizeof(szPath)));
    char szDir[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, szDir);
    EXPECT_EQ(std::string(szPath), std::string(szDir) + "\\T5200KSX.inf");

    // Exactly enough room, then one character too few: never a cut path.
    size_t cchExact = strlen(szPath) + 1;
    char szSmall[MAX_PATH];
    EXPECT_TRUE(BuildDriverPackagePath(szSmall, cchExact));
    EXPECT_STREQ(szSmall, szPath);
    EXPECT_FALSE(BuildDriverPackagePath(szSmall, cchExact - 1));
    EXPECT_STREQ(szSmall, "");
}

TEST(DriverPackagePath, DriveRootGetsNoDoubledSeparator) {
    char szOld[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, szOld);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    char szPath[MAX_PATH];
    bool fOk = BuildDriverPackagePath(szPath, sizeof(szPath));
    SetCurrentDirectoryA(szOld);
    ASSERT_TRUE(fOk);
    EXPECT_STREQ(szPath, "C:\\T5200KSX.inf");
}

}  // namespace
