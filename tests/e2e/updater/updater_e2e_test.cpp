// The updaters run for real in the tests' own Wine prefix: fake devices with
// hardware ids of our own, a generated driver package T5200KSX.inf whose
// install writes into the device's driver key, and the programs started with
// a scratch folder as their current directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "tests/support/process_end.h"
#include "tests/support/filetree.h"

namespace {

const DWORD PROGRAM_TIME_LIMIT_MS = 60000;

std::string WindowsPath(const char* szUnixPath) {
    std::string path = std::string("Z:") + szUnixPath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

const std::string OUT_DIR = WindowsPath(UPDATER_OUT_DIR);
const std::string PROBE_EXE = WindowsPath(UPDATER_PROBE_EXE);
const std::string NEWDEV_STANDIN_DLL = WindowsPath(UPDATER_NEWDEV_STANDIN_DLL);
const std::string NEWDEV_STANDIN_X86_DLL = WindowsPath(UPDATER_NEWDEV_X86_DLL);

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Long paths (the long current directory case) go through the wide
// functions with the \\?\ prefix, which have no MAX_PATH limit.
std::wstring LongPath(const std::string& path) {
    int cch = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], cch);
    wide.resize(static_cast<size_t>(cch - 1));
    return L"\\\\?\\" + wide;
}

void WriteTextFile(const std::string& path, const std::string& text) {
    HANDLE h =
        CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot write " << path;
    DWORD cb = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &cb, nullptr);
    CloseHandle(h);
}

void MakeDirectory(const std::string& path) { CreateDirectoryW(LongPath(path).c_str(), nullptr); }

void DeleteTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = dir + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    RemoveDirectoryW(dir.c_str());
}

// Polls for a condition with a bound; true as soon as it holds.
template <typename Pred>
bool WaitFor(Pred pred, DWORD msLimit) {
    DWORD start = GetTickCount();
    for (;;) {
        if (pred()) return true;
        if (GetTickCount() - start > msLimit) return false;
        Sleep(20);
    }
}

// The driver package: one model per hardware id, with an install that
// writes into the driver key which processor's install ran.
std::string DriverPackage(const std::vector<std::string>& hardwareIds) {
    std::string inf =
        "[Version]\r\n"
        "Signature=\"$Windows NT$\"\r\n"
        "Class=Image\r\n"
        "ClassGUID={6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\r\n"
        "Provider=%Maker%\r\n"
        "DriverVer=12/01/2026,1.0.0.1\r\n"
        "\r\n"
        "[Manufacturer]\r\n"
        "%Maker%=Cameras,NTx86,NTamd64\r\n"
        "\r\n";
    const char* const aszArch[] = {"NTx86", "NTamd64"};
    for (const char* szArch : aszArch) {
        inf += std::string("[Cameras.") + szArch + "]\r\n";
        for (const std::string& id : hardwareIds) inf += "%Camera%=Install." + std::string(szArch) + "," + id + "\r\n";
        inf += "\r\n";
    }
    inf +=
        "[Install.NTx86]\r\n"
        "AddReg=Package.AddReg,X86.AddReg\r\n"
        "[Install.NTx86.Services]\r\n"
        "AddService=,2\r\n"
        "[Install.NTamd64]\r\n"
        "AddReg=Package.AddReg,Amd64.AddReg\r\n"
        "[Install.NTamd64.Services]\r\n"
        "AddService=,2\r\n"
        "\r\n"
        "[Package.AddReg]\r\n"
        "HKR,,TestPackage,0,\"T5200KSX\"\r\n"
        "HKR,CamNotify,Capture,0x10001,1\r\n"
        "[X86.AddReg]\r\n"
        "HKR,,InstalledBy,0,\"x86\"\r\n"
        "[Amd64.AddReg]\r\n"
        "HKR,,InstalledBy,0,\"amd64\"\r\n"
        "\r\n"
        "[Strings]\r\n"
        "Maker=\"Tessarin Test\"\r\n"
        "Camera=\"Tessarin Test Camera\"\r\n";
    return inf;
}

const char BROKEN_DRIVER_PACKAGE[] = "this is not a driver package\r\n[\r\n";

// A scratch world for one run: "Camera Driver\" holds the programs, work\ is the current
// directory with the INI file and the driver package.
class UpdaterE2E : public testing::Test {
protected:
    void SetUp() override {
        RemoveFakeDevices();
        ASSERT_TRUE(FakeDevicesInWalkOrder().empty()) << "fake devices of an earlier run are left";

        char szTemp[MAX_PATH];
        GetTempPathA(MAX_PATH, szTemp);
        static int nCounter = 0;
        m_root = std::string(szTemp) + "tessarin-updater-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(++nCounter);
        // The programs' folder is named as an installed package's would be,
        // with a space; the current directory is another folder.
        m_bin = m_root + "\\Camera Driver";
        m_work = m_root + "\\work";
        MakeDirectory(m_root);
        MakeDirectory(m_bin);
        MakeDirectory(m_work);

        // The driver installation library of the platform reports success
        // even for a missing or unusable package; the stand-in in the
        // prefix's system folder fails as documented and logs each call. The
        // updaters take the library from there only. Wine takes the override
        // that makes it prefer the file to its built-in library from the
        // registry for the programs by name (a child process does not see an
        // override set in our environment).
        PlaceProgram(NEWDEV_STANDIN_DLL, SystemFolder(), "newdev.dll");
        m_log = m_root + "\\newdev.log";
        SetEnvironmentVariableA("TESSARIN_NEWDEV_LOG", m_log.c_str());
        for (const char* szProgram : PROGRAM_NAMES) SetStandInOverride(szProgram, true);
    }
    void TearDown() override {
        for (const char* szProgram : PROGRAM_NAMES) SetStandInOverride(szProgram, false);
        SetEnvironmentVariableA("TESSARIN_NEWDEV_LOG", nullptr);
        RemoveFakeDevices();
        DeleteTree(LongPath(m_root));
    }

    void AddDevice(const std::string& name, const std::string& hardwareId) {
        std::string error;
        ASSERT_FALSE(CreateFakeDevice(name, hardwareId, &error).empty()) << error;
    }
    static std::string Device(const std::string& name) { return std::string(FAKE_DEVICE_PREFIX) + name; }

    void WriteIni(const std::string& text) { WriteTextFile(m_work + "\\Grentavo.ini", text); }
    void WritePackage(const std::string& text) { WriteTextFile(m_work + "\\T5200KSX.inf", text); }

    // What a device got: empty when it has no driver, else who installed
    // the package ("amd64" or "x86").
    static std::string InstalledBy(const std::string& name) {
        std::string id = Device(name);
        if (DriverKeyOf(id).empty()) return std::string();
        EXPECT_EQ(DriverValueOf(id, "TestPackage"), "T5200KSX") << name << " has a driver not from our package";
        return DriverValueOf(id, "InstalledBy");
    }

    static std::string SystemFolder() {
        char szDir[MAX_PATH] = {};
        GetSystemDirectoryA(szDir, MAX_PATH);
        return szDir;
    }
    // Where a 32-bit program's system folder is.
    static std::string SystemFolder32() {
        char szDir[MAX_PATH] = {};
        GetSystemWow64DirectoryA(szDir, MAX_PATH);
        return szDir;
    }

    // Copies a program from out/ (or anywhere) into a folder under a name.
    void PlaceProgram(const std::string& source, const std::string& dir, const char* szName) {
        ASSERT_TRUE(FileExists(source)) << source << " is missing: build the win32 and win64 targets first";
        ASSERT_TRUE(CopyFileA(source.c_str(), (dir + "\\" + szName).c_str(), FALSE)) << source;
    }

    // Starts <programs' folder>\<name> with work\ as current directory and no arguments
    // but its own name, as the package's installer starts it.
    PROCESS_INFORMATION Start(const char* szName) { return Start(szName, m_work); }
    PROCESS_INFORMATION Start(const char* szName, const std::string& cwd) {
        std::string exe = m_bin + "\\" + szName;
        std::string commandLine = szName;
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        EXPECT_TRUE(
            CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi))
            << "cannot start " << exe << ", error " << GetLastError();
        return pi;
    }

    // Runs <programs' folder>\<name> to its end and returns its exit code.
    DWORD Run(const char* szName) { return Run(szName, m_work); }
    DWORD Run(const char* szName, const std::string& cwd) {
        PROCESS_INFORMATION pi = Start(szName, cwd);
        if (!pi.hProcess) return 0xFFFFFFFF;
        return testsupport::WaitForExitCode(pi, PROGRAM_TIME_LIMIT_MS, szName);
    }

    // The driver update calls made so far: "<hardware id> <1 or 0>" each.
    std::vector<std::string> UpdateCalls() const {
        std::vector<std::string> calls;
        std::string text = testsupport::ReadWholeFile(m_log);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            size_t tab1 = line.find('\t');
            size_t tab2 = line.find('\t', tab1 + 1);
            if (tab1 != std::string::npos)
                calls.push_back(line.substr(0, tab1) + " " + line.substr(tab1 + 1, tab2 - tab1 - 1));
            pos = end + 2;
        }
        return calls;
    }

    static constexpr const char* PROGRAM_NAMES[] = {"Ostreva.exe", "Ostrevax64.exe"};

    static void SetStandInOverride(const char* szProgram, bool fOn) {
        if (!fOn) {
            RegDeleteKeyA(HKEY_CURRENT_USER, OverrideKey(szProgram).c_str());
            return;
        }
        SetOverride(szProgram, "native,builtin");
    }
    static std::string OverrideKey(const char* szProgram) {
        return std::string("Software\\Wine\\AppDefaults\\") + szProgram + "\\DllOverrides";
    }
    // How Wine loads newdev.dll for the program ("" refuses it).
    static void SetOverride(const char* szProgram, const char* szLoadOrder) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, OverrideKey(szProgram).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &hKey, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(hKey, "newdev", 0, REG_SZ, reinterpret_cast<const BYTE*>(szLoadOrder),
                       static_cast<DWORD>(std::strlen(szLoadOrder) + 1));
        RegCloseKey(hKey);
    }

    std::string m_root, m_bin, m_work, m_log;
};

using Calls = std::vector<std::string>;

const char CAMERA_00[] = "USB\\VID_7E57&PID_0101&REV_0100&MI_00";
const char CAMERA_01[] = "USB\\VID_7E57&PID_0101&REV_0100&MI_01";
const char UNRELATED[] = "USB\\VID_7E57&PID_0999&REV_0100";

TEST_F(UpdaterE2E, InstallsTheListedCameraOnceAndLeavesOtherDevicesAlone) {
    AddDevice("A00", CAMERA_00);
    AddDevice("A01", CAMERA_01);
    AddDevice("U00", UNRELATED);
    ASSERT_EQ(FakeDevicesInWalkOrder(), (std::vector<std::string>{Device("A00"), Device("A01"), Device("U00")}));
    // Lower case in the INI file; the package could serve every device.
    WriteIni("[DeviceInfo]\r\nDeviceId=vid_7e57&pid_0101\r\n");
    WritePackage(DriverPackage({CAMERA_00, CAMERA_01, UNRELATED}));
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");

    EXPECT_EQ(Run("Ostrevax64.exe"), 0u);

    EXPECT_EQ(InstalledBy("A00"), "amd64");
    // Interface 1 has the same camera id: after the success on interface 0
    // the id is done and no second update is made.
    EXPECT_EQ(UpdateCalls(), (Calls{std::string(CAMERA_00) + " 1"}));
    EXPECT_EQ(InstalledBy("A01"), "");
    EXPECT_EQ(InstalledBy("U00"), "");
}

TEST_F(UpdaterE2E, AFailedUpdateLeavesTheIdOpenForTheNextDevice) {
    AddDevice("A00", CAMERA_00);
    AddDevice("A01", CAMERA_01);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    // No model for interface 0: its update fails.
    WritePackage(DriverPackage({CAMERA_01}));
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");

    EXPECT_EQ(Run("Ostrevax64.exe"), 0u);

    EXPECT_EQ(UpdateCalls(), (Calls{std::string(CAMERA_00) + " 0", std::string(CAMERA_01) + " 1"}));
    EXPECT_EQ(InstalledBy("A00"), "");
    EXPECT_EQ(InstalledBy("A01"), "amd64");
}

TEST_F(UpdaterE2E, EveryIdUpToTheFirstBadKeyIsUpdated) {
    AddDevice("B", "USB\\VID_7E57&PID_0202&REV_0002");
    AddDevice("C", "USB\\VID_7E57&PID_0303&REV_0003");
    AddDevice("D", "USB\\VID_7E57&PID_0404&REV_0004");
    // DeviceId2 is one character short: it and DeviceId3 are not read.
    WriteIni(
        "[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0202\r\nDeviceId1=VID_7E57&PID_0303&XX\r\n"
        "DeviceId2=VID_7E57&PID_040\r\nDeviceId3=VID_7E57&PID_0404\r\n");
    WritePackage(DriverPackage(
        {"USB\\VID_7E57&PID_0202&REV_0002", "USB\\VID_7E57&PID_0303&REV_0003", "USB\\VID_7E57&PID_0404&REV_0004"}));
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");

    EXPECT_EQ(Run("Ostrevax64.exe"), 0u);

    EXPECT_EQ(InstalledBy("B"), "amd64");
    EXPECT_EQ(InstalledBy("C"), "amd64");
    EXPECT_EQ(InstalledBy("D"), "");
    EXPECT_EQ(UpdateCalls().size(), 2u);
}

TEST_F(UpdaterE2E, WithoutTheIniFileNothingIsInstalled) {
    AddDevice("A00", CAMERA_00);
    WritePackage(DriverPackage({CAMERA_00}));
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");

    EXPECT_EQ(Run("Ostrevax64.exe"), 0u);

    EXPECT_EQ(InstalledBy("A00"), "");
    EXPECT_EQ(UpdateCalls(), Calls{});
}

TEST_F(UpdaterE2E, ACurrentDirectoryTooLongForThePackagePathInstallsNothing) {
    AddDevice("A00", CAMERA_00);
    // 250 characters: the directory itself is fine, but with
    // "\T5200KSX.inf" the path would pass 260 characters.
    std::string dir = m_work;
    while (dir.size() < 250) {
        std::string part = "\\" + std::string(std::min<size_t>(40, 250 - dir.size() - 1), 'd');
        dir += part;
        MakeDirectory(dir);
    }
    ASSERT_EQ(dir.size(), 250u);
    WriteTextFile(dir + "\\Grentavo.ini", "[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    WriteTextFile(dir + "\\T5200KSX.inf", DriverPackage({CAMERA_00}));
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");

    EXPECT_EQ(Run("Ostrevax64.exe", dir), 0u);

    EXPECT_EQ(InstalledBy("A00"), "");
    EXPECT_EQ(UpdateCalls(), Calls{});
}

// Without a usable driver installation library every matching device counts
// as a failed update: nothing is installed, the run says why in its trace,
// and the exit code stays 0.
TEST_F(UpdaterE2E, WithoutTheDriverLibraryNothingIsInstalledAndTheExitCodeIsZero) {
    AddDevice("A00", CAMERA_00);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    WritePackage(DriverPackage({CAMERA_00}));
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");
    // An empty override: the platform refuses to load the library at all.
    SetOverride("Ostrevax64.exe", "");
    const std::string trace = m_bin + "\\trace.txt";
    SetEnvironmentVariableA("TESSARIN_TRACE", trace.c_str());

    DWORD dwExit = Run("Ostrevax64.exe");
    SetEnvironmentVariableA("TESSARIN_TRACE", nullptr);

    EXPECT_EQ(dwExit, 0u);
    EXPECT_EQ(InstalledBy("A00"), "");
    EXPECT_EQ(UpdateCalls(), Calls{});
    const std::string text = testsupport::ReadWholeFile(trace);
    EXPECT_NE(text.find("no driver can be installed: the system's newdev.dll cannot be loaded"), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("no driver update for ") + CAMERA_00), std::string::npos) << text;
}

// The hand-over from the 32-bit program: the real 32-bit Ostreva.exe, and
// the same source built for x64 with the hand-over enabled, which runs on
// every machine and also carries the cases a 32-bit program cannot show.
struct HandOverProgram {
    const char* szLabel;
    std::string path;
    bool f32Bit;
};

void PrintTo(const HandOverProgram& program, std::ostream* os) { *os << program.szLabel; }

class HandOverE2E : public UpdaterE2E, public testing::WithParamInterface<HandOverProgram> {
protected:
    void SetUp() override {
        // These cases run only where 32-bit programs run (run-32bit.sh
        // chooses the machine).
        if (GetParam().f32Bit) {
            ASSERT_TRUE(FileExists(NEWDEV_STANDIN_X86_DLL))
                << NEWDEV_STANDIN_X86_DLL << " is missing (built by the win32 build)";
        }
        UpdaterE2E::SetUp();
        if (GetParam().f32Bit) PlaceProgram(NEWDEV_STANDIN_X86_DLL, SystemFolder32(), "newdev.dll");
        m_hRelease = CreateEventA(nullptr, TRUE, FALSE, "TessarinUpdaterTestRelease");
        ASSERT_NE(m_hRelease, nullptr);
    }
    void TearDown() override {
        if (m_hRelease) {
            SetEvent(m_hRelease);
            CloseHandle(m_hRelease);
        }
        SetEnvironmentVariableA("TESSARIN_NEWDEV_REFUSE_AS_WOW64", nullptr);
        UpdaterE2E::TearDown();
    }

    void PlaceUpdater() { PlaceProgram(GetParam().path, m_bin, "Ostreva.exe"); }

    // The machine's trace setting for the updaters; "" removes it.
    static void SetMachineTrace(const std::string& path) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\KovraTessarin", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &hKey, nullptr),
                  ERROR_SUCCESS);
        if (path.empty())
            RegDeleteValueA(hKey, "UpdaterTrace");
        else
            RegSetValueExA(hKey, "UpdaterTrace", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>(path.size() + 1));
        RegCloseKey(hKey);
    }

    HANDLE m_hRelease = nullptr;
};

TEST_P(HandOverE2E, StartsThe64BitProgramBesideItAndWaitsForIt) {
    AddDevice("H00", CAMERA_00);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    WritePackage(BROKEN_DRIVER_PACKAGE);
    PlaceUpdater();
    PlaceProgram(PROBE_EXE, m_bin, "Ostrevax64.exe");
    // A planted program of the same name in the current directory.
    PlaceProgram(PROBE_EXE, m_work, "Ostrevax64.exe");
    const std::string started = m_bin + "\\Ostrevax64.exe.ran";
    const std::string planted = m_work + "\\Ostrevax64.exe.ran";

    PROCESS_INFORMATION pi = Start("Ostreva.exe");
    ASSERT_NE(pi.hProcess, nullptr);
    // The marker is complete once both of its lines are there (the probe
    // creates it, then writes it).
    auto markerComplete = [&] {
        const std::string text = testsupport::ReadWholeFile(started);
        return std::count(text.begin(), text.end(), '\n') >= 2;
    };
    bool fStarted = WaitFor(markerComplete, PROGRAM_TIME_LIMIT_MS);
    EXPECT_TRUE(fStarted) << "the 64-bit program beside the updater was not started";
    if (fStarted) {
        // It is still held by the test: the updater must be waiting for it.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the updater ended while the 64-bit program was still running";
        EXPECT_EQ(testsupport::ReadWholeFile(started), "Ostrevax64.exe\n" + m_work + "\n")
            << "command line and current directory of the 64-bit program";
    }
    SetEvent(m_hRelease);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, PROGRAM_TIME_LIMIT_MS), WAIT_OBJECT_0);
    DWORD dwExit = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(dwExit, 0u);
    EXPECT_FALSE(FileExists(planted)) << "the program planted in the current directory ran";
    EXPECT_EQ(UpdateCalls(), (Calls{std::string(CAMERA_00) + " 0"}));
}

TEST_P(HandOverE2E, NeverRunsAPlantedProgramWhenNoneIsBesideIt) {
    AddDevice("H00", CAMERA_00);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    WritePackage(BROKEN_DRIVER_PACKAGE);
    PlaceUpdater();
    PlaceProgram(PROBE_EXE, m_work, "Ostrevax64.exe");
    // And one on the search path.
    std::string pathDir = m_root + "\\path";
    MakeDirectory(pathDir);
    PlaceProgram(PROBE_EXE, pathDir, "Ostrevax64.exe");
    char szOldPath[32768] = {};
    GetEnvironmentVariableA("PATH", szOldPath, sizeof(szOldPath));
    SetEnvironmentVariableA("PATH", (pathDir + ";" + szOldPath).c_str());

    DWORD dwExit = Run("Ostreva.exe");
    SetEnvironmentVariableA("PATH", szOldPath);

    EXPECT_EQ(dwExit, 0u);
    EXPECT_FALSE(FileExists(m_work + "\\Ostrevax64.exe.ran")) << "the program in the current directory ran";
    EXPECT_FALSE(FileExists(pathDir + "\\Ostrevax64.exe.ran")) << "the program on the search path ran";
}

TEST_P(HandOverE2E, StopsWalkingAfterAHandOverAndLeavesTheRestToThe64BitProgram) {
    AddDevice("H00", CAMERA_00);
    AddDevice("H01", CAMERA_01);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    // Interface 0 fails, interface 1 could be installed.
    WritePackage(DriverPackage({CAMERA_01}));
    PlaceUpdater();

    // With a 64-bit program that installs nothing, interface 1 stays as it
    // was: the updater itself did not go on after the hand-over.
    PlaceProgram(PROBE_EXE, m_bin, "Ostrevax64.exe");
    SetEvent(m_hRelease);
    EXPECT_EQ(Run("Ostreva.exe"), 0u);
    EXPECT_TRUE(FileExists(m_bin + "\\Ostrevax64.exe.ran"));
    EXPECT_EQ(UpdateCalls(), (Calls{std::string(CAMERA_00) + " 0"}));
    EXPECT_EQ(InstalledBy("H00"), "");
    EXPECT_EQ(InstalledBy("H01"), "");

    // With the real 64-bit program, it installs interface 1.
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");
    EXPECT_EQ(Run("Ostreva.exe"), 0u);
    EXPECT_EQ(InstalledBy("H00"), "");
    EXPECT_EQ(InstalledBy("H01"), "amd64");
}

// A 32-bit program on 64-bit Windows is refused with ERROR_IN_WOW64, which
// hands over by design; only the x64 build of the same source can show that
// another failure on an interface other than 0 does not.
TEST_F(UpdaterE2E, OtherFailuresDoNotHandOver) {
    AddDevice("H01", CAMERA_01);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    WritePackage(BROKEN_DRIVER_PACKAGE);
    PlaceProgram(WindowsPath(UPDATER_HANDOVER_X64_EXE), m_bin, "Ostreva.exe");
    PlaceProgram(PROBE_EXE, m_bin, "Ostrevax64.exe");

    EXPECT_EQ(Run("Ostreva.exe"), 0u);
    EXPECT_EQ(UpdateCalls(), (Calls{std::string(CAMERA_01) + " 0"}));
    EXPECT_FALSE(FileExists(m_bin + "\\Ostrevax64.exe.ran"));
}

// A 64-bit program that never ends does not keep the updater waiting: after
// its bound the updater says so in its trace and ends with exit code 0. The
// bound is ten minutes in the programs; a test build of the same source has
// a short one.
TEST_F(UpdaterE2E, AHandOverThatDoesNotEndIsWaitedForOnlyUpToTheBound) {
    AddDevice("H00", CAMERA_00);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    WritePackage(BROKEN_DRIVER_PACKAGE);
    PlaceProgram(WindowsPath(UPDATER_HANDOVER_SHORT_WAIT_EXE), m_bin, "Ostreva.exe");
    PlaceProgram(PROBE_EXE, m_bin, "Ostrevax64.exe");
    // The probe waits while this event is not set.
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, "TessarinUpdaterTestRelease");
    ASSERT_NE(hRelease, nullptr);
    const std::string trace = m_bin + "\\trace.txt";
    SetEnvironmentVariableA("TESSARIN_TRACE", trace.c_str());

    DWORD dwExit = Run("Ostreva.exe");
    SetEnvironmentVariableA("TESSARIN_TRACE", nullptr);
    SetEvent(hRelease);
    CloseHandle(hRelease);

    EXPECT_EQ(dwExit, 0u);
    EXPECT_TRUE(FileExists(m_bin + "\\Ostrevax64.exe.ran")) << "the 64-bit program was not started";
    const std::string text = testsupport::ReadWholeFile(trace);
    EXPECT_NE(text.find("Ostrevax64.exe has not ended within"), std::string::npos) << text;
}

// The layout the package ships in: both programs side by side in one
// folder, started from the folder that holds the INI file and the driver
// package. The 64-bit program beside the updater does the install, never one
// of the same name in the current directory.
TEST_P(HandOverE2E, ARefusalAsA32BitProgramHandsOverForAnyDevice) {
    // The 32-bit build is refused by nature: the stand-in in its system
    // folder sees a 32-bit process on 64-bit Windows. The x64 build is
    // refused by the stand-in as if it were one.
    if (!GetParam().f32Bit) SetEnvironmentVariableA("TESSARIN_NEWDEV_REFUSE_AS_WOW64", "Ostreva.exe");
    AddDevice("H01", CAMERA_01);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    WritePackage(DriverPackage({CAMERA_01}));
    PlaceUpdater();
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");
    PlaceProgram(PROBE_EXE, m_work, "Ostrevax64.exe");
    SetEvent(m_hRelease);  // a wrongly started probe ends at once

    EXPECT_EQ(Run("Ostreva.exe"), 0u);

    EXPECT_EQ(InstalledBy("H01"), "amd64");
    EXPECT_FALSE(FileExists(m_work + "\\Ostrevax64.exe.ran")) << "the program in the current directory ran";
    // The updater's own call was refused with ERROR_IN_WOW64; the 64-bit
    // program's call installed.
    EXPECT_EQ(UpdateCalls(), (Calls{std::string(CAMERA_01) + " 0", std::string(CAMERA_01) + " 1"}));
    const std::string log = testsupport::ReadWholeFile(m_log);
    EXPECT_EQ(log.find(std::string(CAMERA_01) + "\t0\t0xE0000235"), 0u) << log;
}

// A newdev.dll beside the programs and one in the current directory, each
// with the override that would let the platform take it: the install still
// goes through the system folder's library, and neither planted copy is
// ever loaded.
TEST_P(HandOverE2E, LoadsNoPlantedDriverLibrary) {
    const std::string planted = WindowsPath(UPDATER_PLANTED_NEWDEV_DLL);
    AddDevice("P00", "USB\\VID_7E57&PID_0505&REV_0100");
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0505\r\n");
    WritePackage(DriverPackage({"USB\\VID_7E57&PID_0505&REV_0100"}));
    PlaceUpdater();
    PlaceProgram(OUT_DIR + "\\Ostrevax64.exe", m_bin, "Ostrevax64.exe");
    PlaceProgram(planted, m_bin, "newdev.dll");
    PlaceProgram(planted, m_work, "newdev.dll");

    for (const char* szProgram : PROGRAM_NAMES) {
        SCOPED_TRACE(szProgram);
        EXPECT_EQ(Run(szProgram), 0u);
        EXPECT_FALSE(FileExists(m_bin + "\\newdev.dll.loaded")) << "the newdev.dll beside the programs was loaded";
        EXPECT_FALSE(FileExists(m_work + "\\newdev.dll.loaded"))
            << "the newdev.dll in the current directory was loaded";
    }
    // Each run installed through the system's library (the 32-bit program
    // by handing over to the 64-bit one).
    EXPECT_EQ(InstalledBy("P00"), "amd64");
    Calls calls = UpdateCalls();
    EXPECT_GE(calls.size(), 2u);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "USB\\VID_7E57&PID_0505&REV_0100 1"), 2);
}

// The updaters run with administrator rights and anyone can set
// TESSARIN_TRACE for their own account: a path from there counts only under
// the program's folder or the system's temporary folder; the machine's
// setting in HKLM counts wherever it points.
TEST_P(HandOverE2E, TracesOnlyWhereAnAdministratorAllows) {
    PlaceUpdater();
    char szWindows[MAX_PATH] = {};
    GetSystemWindowsDirectoryA(szWindows, MAX_PATH);
    const std::string systemTemp =
        std::string(szWindows) + "\\Temp\\tessarin-updater-e2e-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const std::string machine = m_root + "\\machine-trace.txt";
    struct TraceCase {
        std::string asked;       // TESSARIN_TRACE
        std::string fromHklm;    // HKLM value, "" for none
        std::string written;     // the file that gets the lines, "" for none
        std::string notWritten;  // a file that must not come to be
    };
    const TraceCase cases[] = {
        {m_bin + "\\trace.txt", "", m_bin + "\\trace.txt", ""},
        {systemTemp, "", systemTemp, ""},
        {m_work + "\\trace.txt", "", "", m_work + "\\trace.txt"},
        {m_bin + "\\..\\work\\dots.txt", "", "", m_work + "\\dots.txt"},
        {m_work + "\\trace.txt", machine, machine, m_work + "\\trace.txt"},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.asked + " / " + c.fromHklm);
        SetMachineTrace(c.fromHklm);
        SetEnvironmentVariableA("TESSARIN_TRACE", c.asked.c_str());
        EXPECT_EQ(Run("Ostreva.exe"), 0u);
        SetEnvironmentVariableA("TESSARIN_TRACE", nullptr);
        SetMachineTrace("");
        if (!c.written.empty()) {
            const std::string text = testsupport::ReadWholeFile(c.written);
            // No INI file in the current directory: one line says there is
            // nothing to do.
            EXPECT_NE(text.find("nothing to update: no device ids"), std::string::npos) << text;
            if (c.written == machine) {
                EXPECT_NE(text.find("TESSARIN_TRACE is ignored"), std::string::npos) << text;
            }
            DeleteFileA(c.written.c_str());
        }
        if (!c.notWritten.empty()) {
            EXPECT_FALSE(FileExists(c.notWritten)) << "a trace outside the allowed folders";
        }
    }
}

// Where nothing can be installed at all, the trace says why in one line;
// the exit code stays 0.
TEST_P(HandOverE2E, SaysInTheTraceWhyNothingCouldBeInstalled) {
    AddDevice("H01", CAMERA_01);
    WriteIni("[DeviceInfo]\r\nDeviceId=VID_7E57&PID_0101\r\n");
    PlaceUpdater();
    const std::string trace = m_bin + "\\trace.txt";
    SetEnvironmentVariableA("TESSARIN_TRACE", trace.c_str());
    EXPECT_EQ(Run("Ostreva.exe"), 0u);
    SetEnvironmentVariableA("TESSARIN_TRACE", nullptr);
    const std::string text = testsupport::ReadWholeFile(trace);
    EXPECT_NE(text.find("no driver can be installed: " + m_work + "\\T5200KSX.inf cannot be found"), std::string::npos)
        << text;
    EXPECT_EQ(InstalledBy("H01"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Updaters, HandOverE2E,
    testing::Values(HandOverProgram{"Ostreva32", OUT_DIR + "\\Ostreva.exe", true},
                    HandOverProgram{"HandOverBuildX64", WindowsPath(UPDATER_HANDOVER_X64_EXE), false}),
    [](const testing::TestParamInfo<HandOverProgram>& info) { return std::string(info.param.szLabel); });

}  // namespace
