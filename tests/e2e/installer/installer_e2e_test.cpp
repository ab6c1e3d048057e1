// The setup program as a new user meets it, in a fresh prefix of its own
// (run-installer-test.sh makes it, with the rig registered): an older
// package installed silently, upgraded by the current one, the installed
// program started from its Start menu entry, setup and uninstall refused
// while it runs, and an uninstall that leaves nothing of the package and
// everything of the user; then what real machines add: files held open by
// another process, a file that cannot be written, a folder whose name a
// script would misread, folders a user could write, edited settings, and
// another program's window of the class Tessarin uses. The steps build on
// each other and run in order.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rig/control/rigcontrol.h"
#include "rig/drive/drive.h"
#include "tests/support/process_end.h"
#include "tests/support/version_info.h"

namespace {

const DWORD PROGRAM_TIME_LIMIT_MS = 120000;
const wchar_t UNINSTALL_ROOT[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessarin";
const wchar_t USER_KEY[] = L"Software\\KovraTessarin";
// Exit codes the setup program documents.
const DWORD EXIT_RUNNING = 3;  // also: a file of the package is in use
const DWORD EXIT_NEWER_INSTALLED = 4;
const DWORD EXIT_WRITE_FAILED = 5;
const DWORD EXIT_FOLDER_REFUSED = 6;
const DWORD EXIT_NOT_INSTALLED_COPY = 7;

std::wstring Env(const wchar_t* wszName) {
    wchar_t wsz[2048] = {};
    DWORD cch = GetEnvironmentVariableW(wszName, wsz, ARRAYSIZE(wsz));
    return cch && cch < ARRAYSIZE(wsz) ? std::wstring(wsz) : std::wstring();
}

const std::wstring SETUP_OLD = Env(L"TESSARIN_SETUP_OLD");
const std::wstring SETUP_NEW = Env(L"TESSARIN_SETUP_NEW");
const std::wstring STAGE_NEW = Env(L"TESSARIN_STAGE_NEW");
const std::wstring STAGE_OLD = Env(L"TESSARIN_STAGE_OLD");
const std::wstring UNINSTALLER_NEW = Env(L"TESSARIN_UNINSTALLER_NEW");
const std::wstring UNINSTALLER_OLD = Env(L"TESSARIN_UNINSTALLER_OLD");
const std::wstring VERSION_OLD = Env(L"TESSARIN_VERSION_OLD");
const std::wstring VERSION_NEW = Env(L"TESSARIN_VERSION_NEW");

// What the package puts in its folder, relative to it.
const wchar_t* const INSTALLED_FILES[] = {L"Tessarin.exe", L"Tessarin.ini", L"OEM.ini", L"Driver\\Ostreva.exe",
                                          L"Driver\\Ostrevax64.exe"};

std::wstring Folder(int csidl) {
    wchar_t wsz[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, wsz);
    return wsz;
}
std::wstring InstallDir() { return Folder(CSIDL_PROGRAM_FILES) + L"\\Kovra\\Tessarin"; }
std::wstring VendorDir() { return Folder(CSIDL_PROGRAM_FILES) + L"\\Kovra"; }
std::wstring Shortcut() { return Folder(CSIDL_COMMON_PROGRAMS) + L"\\Tessarin.lnk"; }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string Narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t c : wide) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

std::vector<char> ReadFileBytes(const std::wstring& path) {
    std::vector<char> bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    char buf[65536];
    DWORD cb = 0;
    while (ReadFile(h, buf, sizeof(buf), &cb, nullptr) && cb > 0) bytes.insert(bytes.end(), buf, buf + cb);
    CloseHandle(h);
    return bytes;
}

// Runs a command line to its end; its exit code, or 0xFFFFFFFF.
DWORD RunToEnd(std::wstring commandLine) {
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << Narrow(commandLine) << ", error " << GetLastError();
        return 0xFFFFFFFF;
    }
    return testsupport::WaitForExitCode(pi, PROGRAM_TIME_LIMIT_MS, Narrow(commandLine));
}

DWORD RunSetup(const std::wstring& setup) { return RunToEnd(L"\"" + setup + L"\" /S"); }

// Holds a file open the way a running program does: without sharing it for
// writing or deletion. Closed when it goes out of scope.
class HeldFile {
public:
    explicit HeldFile(const std::wstring& path)
        : m_h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)) {
        EXPECT_NE(m_h, INVALID_HANDLE_VALUE) << "cannot hold " << Narrow(path);
    }
    ~HeldFile() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    HANDLE m_h;
};

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD cb = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &cb, nullptr);
    CloseHandle(h);
    return ok && cb == bytes.size();
}

// A value of the uninstall entry, read in the 64-bit registry view.
bool ReadEntry(const wchar_t* wszName, DWORD dwType, void* pData, DWORD cb) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return false;
    DWORD dwActual = 0;
    LONG r = RegQueryValueExW(h, wszName, nullptr, &dwActual, static_cast<BYTE*>(pData), &cb);
    RegCloseKey(h);
    return r == ERROR_SUCCESS && dwActual == dwType;
}

std::wstring EntryValue(const wchar_t* wszName) {
    wchar_t wsz[1024] = {};
    if (!ReadEntry(wszName, REG_SZ, wsz, sizeof(wsz) - sizeof(wchar_t))) return std::wstring();
    return wsz;
}

DWORD EntryDword(const wchar_t* wszName) {
    DWORD dw = 0xFFFFFFFF;
    return ReadEntry(wszName, REG_DWORD, &dw, sizeof(dw)) ? dw : 0xFFFFFFFF;
}

// Uninstall entries that name Tessarin, in either registry view.
int TessarinEntries() {
    int n = 0;
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY hRoot = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_ROOT, 0, KEY_READ | view, &hRoot) != ERROR_SUCCESS) continue;
        wchar_t wszSub[256];
        for (DWORD i = 0;; ++i) {
            DWORD cch = ARRAYSIZE(wszSub);
            if (RegEnumKeyExW(hRoot, i, wszSub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            wchar_t wszName[256] = {};
            DWORD cb = sizeof(wszName);
            if (RegGetValueW(hRoot, wszSub, L"DisplayName", RRF_RT_REG_SZ, nullptr, wszName, &cb) == ERROR_SUCCESS &&
                std::wstring(wszName).find(L"Tessarin") != std::wstring::npos)
                ++n;
        }
        RegCloseKey(hRoot);
    }
    return n;
}

// The files and folders the system removes at the next restart, one after
// another, as one string.
std::wstring PendingRemovals() {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &h) !=
        ERROR_SUCCESS)
        return std::wstring();
    std::vector<wchar_t> buf(65536);
    DWORD cb = static_cast<DWORD>(buf.size() * sizeof(wchar_t)), dwType = 0;
    LONG r =
        RegQueryValueExW(h, L"PendingFileRenameOperations", nullptr, &dwType, reinterpret_cast<BYTE*>(buf.data()), &cb);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS || dwType != REG_MULTI_SZ) return std::wstring();
    std::wstring all(buf.data(), cb / sizeof(wchar_t));
    for (wchar_t& c : all)
        if (c == 0) c = L'|';
    return all;
}

size_t FindNoCase(const std::wstring& haystack, const std::wstring& needle) {
    std::wstring h = haystack, n = needle;
    CharLowerBuffW(&h[0], static_cast<DWORD>(h.size()));
    CharLowerBuffW(&n[0], static_cast<DWORD>(n.size()));
    return h.find(n);
}

bool UninstallEntryExists() {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

std::wstring ShortcutTarget(const std::wstring& lnk) {
    std::wstring target;
    IShellLinkW* pLink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&pLink))))
        return target;
    IPersistFile* pFile = nullptr;
    if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile)))) {
        if (SUCCEEDED(pFile->Load(lnk.c_str(), STGM_READ))) {
            wchar_t wsz[MAX_PATH] = {};
            if (SUCCEEDED(pLink->GetPath(wsz, MAX_PATH, nullptr, 0))) target = wsz;
        }
        pFile->Release();
    }
    pLink->Release();
    return target;
}

// Same file, letter case aside (the shortcut may carry a short or long form).
bool SamePath(const std::wstring& a, const std::wstring& b) {
    wchar_t wszA[MAX_PATH] = {}, wszB[MAX_PATH] = {};
    GetLongPathNameW(a.c_str(), wszA, MAX_PATH);
    GetLongPathNameW(b.c_str(), wszB, MAX_PATH);
    return *wszA && lstrcmpiW(wszA, wszB) == 0;
}

// The installation of one version is all there and whole: every file of
// that package (but the one named), its uninstaller, its entry naming that
// uninstaller, its shortcut, and no work folder of a setup left behind.
void ExpectWholeInstallation(const std::wstring& version, const wchar_t* wszExcept = nullptr) {
    EXPECT_EQ(EntryValue(L"DisplayVersion"), version);
    const std::wstring stage = version == VERSION_NEW ? STAGE_NEW : STAGE_OLD;
    for (const wchar_t* wszFile : INSTALLED_FILES) {
        if (wszExcept && lstrcmpiW(wszFile, wszExcept) == 0) continue;
        std::vector<char> installed = ReadFileBytes(InstallDir() + L"\\" + wszFile);
        EXPECT_FALSE(installed.empty()) << Narrow(wszFile) << " is missing";
        EXPECT_TRUE(installed == ReadFileBytes(stage + L"\\" + wszFile))
            << Narrow(wszFile) << " is not the one of " << Narrow(version);
    }
    std::vector<char> uninstaller = ReadFileBytes(InstallDir() + L"\\uninstall.exe");
    EXPECT_FALSE(uninstaller.empty()) << "the uninstaller is missing";
    EXPECT_TRUE(uninstaller == ReadFileBytes(version == VERSION_NEW ? UNINSTALLER_NEW : UNINSTALLER_OLD))
        << "the uninstaller is not the one of " << Narrow(version);
    EXPECT_NE(EntryValue(L"QuietUninstallString").find(InstallDir() + L"\\uninstall.exe"), std::wstring::npos)
        << Narrow(EntryValue(L"QuietUninstallString"));
    EXPECT_TRUE(Exists(Shortcut())) << "the Start menu entry is missing";
    EXPECT_FALSE(Exists(InstallDir() + L"\\.setup-new")) << "a setup's work folder is left";
    EXPECT_FALSE(Exists(InstallDir() + L"\\.setup-old")) << "a setup's work folder is left";
}

// While a file of the installation is held, setup refuses silently and the
// installation stays whole.
void ExpectSetupRefusedWhileHeld(const std::wstring& installedVersion) {
    for (const wchar_t* wszHeld : {L"Tessarin.exe", L"Driver\\Ostreva.exe", L"uninstall.exe"}) {
        SCOPED_TRACE(Narrow(wszHeld) + " held");
        {
            HeldFile held(InstallDir() + L"\\" + wszHeld);
            EXPECT_EQ(RunSetup(SETUP_NEW), EXIT_RUNNING);
        }
        ExpectWholeInstallation(installedVersion);
    }
}

// A file that cannot be put in place (a folder has its name) ends setup with
// the installation whole: what was swapped in already goes back.
void ExpectFailedWriteLeavesItWhole(const std::wstring& installedVersion) {
    const std::wstring blocked = InstallDir() + L"\\Driver\\Ostrevax64.exe";
    const std::vector<char> before = ReadFileBytes(blocked);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(DeleteFileW(blocked.c_str()));
    ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));

    EXPECT_EQ(RunSetup(SETUP_NEW), EXIT_WRITE_FAILED);
    ExpectWholeInstallation(installedVersion, L"Driver\\Ostrevax64.exe");

    ASSERT_TRUE(RemoveDirectoryW(blocked.c_str()));
    ASSERT_TRUE(WriteFileBytes(blocked, std::string(before.begin(), before.end())));
}

// Every installed file equals the staged file of the current package.
void ExpectCurrentPrograms() {
    for (const wchar_t* wszFile : INSTALLED_FILES) {
        std::vector<char> installed = ReadFileBytes(InstallDir() + L"\\" + wszFile);
        EXPECT_FALSE(installed.empty()) << Narrow(wszFile) << " is not installed";
        EXPECT_TRUE(installed == ReadFileBytes(STAGE_NEW + L"\\" + wszFile))
            << Narrow(wszFile) << " is not the current package's";
    }
}

// A dialog of the process whose texts include the one given, or nullptr
// when none shows within a minute.
HWND WaitForDialogSaying(DWORD pid, const std::string& text) {
    HWND found = nullptr;
    tdrive::WaitFor(
        [&] {
            found = tdrive::FindDialog(pid);
            return found && IsWindowVisible(found) && tdrive::DescribeChildren(found).find(text) != std::string::npos;
        },
        60000);
    return found && tdrive::DescribeChildren(found).find(text) != std::string::npos ? found : nullptr;
}

class InstallerE2E : public testing::Test {
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void SetUp() override {
        ASSERT_FALSE(SETUP_OLD.empty() || SETUP_NEW.empty() || STAGE_NEW.empty() || VERSION_NEW.empty())
            << "run through run-installer-test.sh";
    }
    static PROCESS_INFORMATION s_app;
};
PROCESS_INFORMATION InstallerE2E::s_app = {};

TEST_F(InstallerE2E, AnOlderPackageInstallsSilentlyIntoAFreshSystem) {
    ASSERT_FALSE(Exists(InstallDir())) << "the prefix is not fresh";
    ASSERT_EQ(RunSetup(SETUP_OLD), 0u);
    EXPECT_EQ(EntryValue(L"DisplayVersion"), VERSION_OLD);
    EXPECT_TRUE(Exists(InstallDir() + L"\\Tessarin.exe"));
}

TEST_F(InstallerE2E, AnUpgradeWhileAFileIsHeldLeavesTheOldVersionWhole) { ExpectSetupRefusedWhileHeld(VERSION_OLD); }

TEST_F(InstallerE2E, AnUpgradeWhoseWritingFailsLeavesTheOldVersionWhole) {
    ExpectFailedWriteLeavesItWhole(VERSION_OLD);
}

TEST_F(InstallerE2E, TheCurrentPackageUpgradesItInPlace) {
    ASSERT_EQ(RunSetup(SETUP_NEW), 0u);

    EXPECT_EQ(TessarinEntries(), 1);
    // The older package's settings files had other defaults and were not
    // edited: the new defaults replace them.
    ExpectCurrentPrograms();
    EXPECT_FALSE(Exists(InstallDir() + L"\\Tessarin.ini.new"));
    EXPECT_FALSE(Exists(InstallDir() + L"\\OEM.ini.new"));
    EXPECT_TRUE(Exists(InstallDir() + L"\\uninstall.exe"));

    const std::wstring dir = InstallDir();
    EXPECT_EQ(EntryValue(L"DisplayName"), L"Tessarin");
    EXPECT_EQ(EntryValue(L"DisplayVersion"), VERSION_NEW);
    EXPECT_EQ(EntryValue(L"Publisher"), L"Kovra");
    EXPECT_EQ(EntryValue(L"DisplayIcon"), dir + L"\\Tessarin.exe,0");
    EXPECT_EQ(EntryValue(L"InstallLocation"), dir);
    // The uninstaller runs where it is, so whoever runs it gets its own exit
    // code.
    EXPECT_EQ(EntryValue(L"UninstallString"), L"\"" + dir + L"\\uninstall.exe\"");
    EXPECT_EQ(EntryValue(L"QuietUninstallString"), L"\"" + dir + L"\\uninstall.exe\" /S");
    EXPECT_TRUE(ReadFileBytes(dir + L"\\uninstall.exe") == ReadFileBytes(UNINSTALLER_NEW));
    EXPECT_EQ(EntryDword(L"NoModify"), 1u);
    EXPECT_EQ(EntryDword(L"NoRepair"), 1u);
    DWORD dwSizeKb = EntryDword(L"EstimatedSize");
    EXPECT_GT(dwSizeKb, ReadFileBytes(dir + L"\\Tessarin.exe").size() / 1024);
    EXPECT_LT(dwSizeKb, 200u * 1024);

    ASSERT_TRUE(Exists(Shortcut())) << "no Start menu entry";
    EXPECT_TRUE(SamePath(ShortcutTarget(Shortcut()), dir + L"\\Tessarin.exe"))
        << "shortcut points at " << Narrow(ShortcutTarget(Shortcut()));

    // The programs and the setup program itself carry the package's number.
    for (const wchar_t* wszFile :
         {L"Tessarin.exe", L"Driver\\Ostreva.exe", L"Driver\\Ostrevax64.exe", L"uninstall.exe"}) {
        VersionInfo info = ReadVersionInfo(dir + L"\\" + wszFile);
        ASSERT_TRUE(info.fFound) << Narrow(wszFile);
        EXPECT_EQ(FixedFileVersionText(info), VERSION_NEW) << Narrow(wszFile);
        EXPECT_EQ(info.Value(L"ProductVersion"), VERSION_NEW) << Narrow(wszFile);
    }
    VersionInfo setup = ReadVersionInfo(SETUP_NEW);
    ASSERT_TRUE(setup.fFound);
    EXPECT_EQ(FixedFileVersionText(setup), VERSION_NEW);
    EXPECT_EQ(setup.Value(L"ProductVersion"), VERSION_NEW);
    EXPECT_NE(SETUP_NEW.find(L"Tessarin-" + VERSION_NEW + L"-setup.exe"), std::wstring::npos);
}

TEST_F(InstallerE2E, AnOlderPackageOverANewerOneIsRefusedAndChangesNothing) {
    EXPECT_EQ(RunSetup(SETUP_OLD), EXIT_NEWER_INSTALLED);
    EXPECT_EQ(EntryValue(L"DisplayVersion"), VERSION_NEW);
    ExpectCurrentPrograms();
}

TEST_F(InstallerE2E, TheSameVersionAgainRepairsTheInstallation) {
    ASSERT_TRUE(DeleteFileW((InstallDir() + L"\\OEM.ini").c_str()));
    EXPECT_EQ(RunSetup(SETUP_NEW), 0u);
    ExpectCurrentPrograms();
    EXPECT_EQ(TessarinEntries(), 1);
}

TEST_F(InstallerE2E, ARepairWhileAFileIsHeldLeavesTheInstallationWhole) { ExpectSetupRefusedWhileHeld(VERSION_NEW); }

TEST_F(InstallerE2E, ARepairWhoseWritingFailsLeavesTheInstallationWhole) {
    ExpectFailedWriteLeavesItWhole(VERSION_NEW);
}

// The running check looks at the package's files, not at windows: another
// program's window of the class Tessarin's main window has does not count.
TEST_F(InstallerE2E, AWindowOfAnotherProgramWithClassAtom1000DoesNotBlockSetup) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = MAKEINTRESOURCEW(1000);
    ASSERT_NE(RegisterClassW(&wc), 0) << "error " << GetLastError();
    HWND hwnd = CreateWindowExW(0, MAKEINTRESOURCEW(1000), L"Another program", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_EQ(FindWindowW(MAKEINTRESOURCEW(1000), nullptr), hwnd);

    EXPECT_EQ(RunSetup(SETUP_NEW), 0u);
    ExpectWholeInstallation(VERSION_NEW);

    DestroyWindow(hwnd);
    UnregisterClassW(MAKEINTRESOURCEW(1000), wc.hInstance);
}

TEST_F(InstallerE2E, TheProgramStartedFromItsShortcutShowsCamera1Live) {
    const std::wstring target = ShortcutTarget(Shortcut());
    ASSERT_FALSE(target.empty());
    const DWORD dwTickBefore = rig::ReadLastFrameTick(1);

    std::wstring commandLine = L"\"" + target + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, InstallDir().c_str(), &si,
                               &s_app))
        << "error " << GetLastError();
    HWND hwnd = tdrive::WaitMainWindow(s_app.dwProcessId, 60000);
    ASSERT_NE(hwnd, nullptr) << "no main window";
    // Camera 1 delivers frames to the program's running graph.
    DWORD dwTick = 0;
    bool fLive = tdrive::WaitFor(
        [&] {
            dwTick = rig::ReadLastFrameTick(1);
            return dwTick != 0 && dwTick != dwTickBefore;
        },
        60000);
    EXPECT_TRUE(fLive) << "camera 1 delivers no frames; status bar: " << tdrive::StatusText(hwnd);
    EXPECT_TRUE(tdrive::WaitFor([&] { return rig::ReadLastFrameTick(1) != dwTick; }, 20000)) << "the frames stopped";
    const std::string status = tdrive::StatusText(hwnd);
    EXPECT_FALSE(status.empty());
    EXPECT_EQ(status.find("plug-in"), std::string::npos) << status;
}

TEST_F(InstallerE2E, SetupAndUninstallWhileTheProgramRunsChangeNothing) {
    ASSERT_NE(s_app.hProcess, nullptr) << "the program is not running";
    ASSERT_EQ(WaitForSingleObject(s_app.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const std::vector<char> exeBefore = ReadFileBytes(InstallDir() + L"\\Tessarin.exe");

    EXPECT_EQ(RunSetup(SETUP_NEW), EXIT_RUNNING);
    EXPECT_EQ(RunToEnd(EntryValue(L"QuietUninstallString")), EXIT_RUNNING);

    // Interactively, setup asks to close the program; giving up changes
    // nothing either.
    std::wstring commandLine = L"\"" + SETUP_NEW + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION setup = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &setup));
    HWND hwndAsk = tdrive::WaitDialog(setup.dwProcessId, "", 60000);
    EXPECT_NE(hwndAsk, nullptr) << "setup did not ask to close Tessarin";
    if (hwndAsk) {
        EXPECT_NE(tdrive::DescribeChildren(hwndAsk).find("Tessarin is running"), std::string::npos)
            << tdrive::DescribeChildren(hwndAsk);
        tdrive::Click(hwndAsk, IDCANCEL);
    }
    EXPECT_EQ(WaitForSingleObject(setup.hProcess, 30000), WAIT_OBJECT_0);
    DWORD dwSetupExit = 0;
    GetExitCodeProcess(setup.hProcess, &dwSetupExit);
    if (dwSetupExit == STILL_ACTIVE) TerminateProcess(setup.hProcess, 1);
    CloseHandle(setup.hProcess);
    CloseHandle(setup.hThread);
    EXPECT_EQ(dwSetupExit, EXIT_RUNNING);

    // The uninstaller, interactively, asks first, then asks to close
    // Tessarin; giving up there changes nothing.
    std::wstring uninstallLine = EntryValue(L"UninstallString");
    PROCESS_INFORMATION uninstall = {};
    ASSERT_TRUE(
        CreateProcessW(nullptr, &uninstallLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &uninstall));
    HWND hwndConfirm = WaitForDialogSaying(uninstall.dwProcessId, "Remove Tessarin from this computer?");
    EXPECT_NE(hwndConfirm, nullptr) << "the uninstaller did not ask first";
    if (hwndConfirm) tdrive::Click(hwndConfirm, IDYES);
    HWND hwndRunning = WaitForDialogSaying(uninstall.dwProcessId, "Tessarin is running");
    EXPECT_NE(hwndRunning, nullptr) << "the uninstaller did not ask to close Tessarin";
    if (hwndRunning) tdrive::Click(hwndRunning, IDCANCEL);
    EXPECT_EQ(testsupport::WaitForExitCode(uninstall, 30000, "the uninstaller"), EXIT_RUNNING);

    EXPECT_TRUE(ReadFileBytes(InstallDir() + L"\\Tessarin.exe") == exeBefore);
    ExpectCurrentPrograms();
    EXPECT_TRUE(Exists(Shortcut()));
    EXPECT_EQ(EntryValue(L"DisplayVersion"), VERSION_NEW);

    // Closed the ordinary way, it writes the user's choices.
    HWND hwnd = tdrive::FindMainWindow(s_app.dwProcessId);
    ASSERT_NE(hwnd, nullptr);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(s_app.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(s_app.hProcess);
    CloseHandle(s_app.hThread);
    s_app = {};
}

// Uninstall never removes the entry while a file it owns stays: with
// Tessarin.exe held it refuses and everything stays whole.
TEST_F(InstallerE2E, AnUninstallWhileTessarinExeIsHeldOrphansNothing) {
    {
        HeldFile held(InstallDir() + L"\\Tessarin.exe");
        EXPECT_EQ(RunToEnd(EntryValue(L"QuietUninstallString")), EXIT_RUNNING);
    }
    ExpectWholeInstallation(VERSION_NEW);
    EXPECT_EQ(TessarinEntries(), 1);
}

// A copy of the uninstaller anywhere else is not the installed one: it
// removes neither the installation's entry nor its shortcut nor its files.
TEST_F(InstallerE2E, ACopyOfTheUninstallerElsewhereChangesNothing) {
    const std::wstring elsewhere = Folder(CSIDL_COMMON_APPDATA) + L"\\Tessarin uninstaller copy";
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, elsewhere.c_str(), nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(
        CopyFileW((InstallDir() + L"\\uninstall.exe").c_str(), (elsewhere + L"\\uninstall.exe").c_str(), FALSE));

    EXPECT_EQ(RunToEnd(L"\"" + elsewhere + L"\\uninstall.exe\" /S"), EXIT_NOT_INSTALLED_COPY);
    ExpectWholeInstallation(VERSION_NEW);

    DeleteFileW((elsewhere + L"\\uninstall.exe").c_str());
    RemoveDirectoryW(elsewhere.c_str());
}

TEST_F(InstallerE2E, UninstallRemovesWhatItInstalledAndKeepsTheUsersThings) {
    HKEY hUser = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, USER_KEY, 0, KEY_READ, &hUser), ERROR_SUCCESS)
        << "the program wrote no choices";
    DWORD nValues = 0;
    RegQueryInfoKeyW(hUser, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(hUser);
    EXPECT_GT(nValues, 0u);
    const std::wstring pictures = Folder(CSIDL_MYPICTURES);
    CreateDirectoryW(pictures.c_str(), nullptr);
    const std::wstring picture = pictures + L"\\IMG_0001.jpg";
    HANDLE h = CreateFileW(picture.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD cb = 0;
    WriteFile(h, "\xFF\xD8\xFF\xD9", 4, &cb, nullptr);
    CloseHandle(h);

    EXPECT_EQ(RunToEnd(EntryValue(L"QuietUninstallString")), 0u);
    // The uninstaller's own file and the emptied folders go a moment after
    // it ended.
    EXPECT_TRUE(tdrive::WaitFor([] { return !Exists(VendorDir()); }, 30000)) << "the vendor folder is left";

    for (const wchar_t* wszFile : INSTALLED_FILES)
        EXPECT_FALSE(Exists(InstallDir() + L"\\" + wszFile)) << Narrow(wszFile) << " is left";
    EXPECT_FALSE(Exists(InstallDir() + L"\\uninstall.exe"));
    EXPECT_FALSE(Exists(InstallDir())) << "the program folder is left";
    EXPECT_FALSE(Exists(Shortcut())) << "the Start menu entry is left";
    EXPECT_FALSE(UninstallEntryExists());
    EXPECT_EQ(TessarinEntries(), 0);
    // The uninstaller moved itself into the system's temporary folder: it is
    // there only as a file the system deletes at the next restart.
    const std::wstring pending = PendingRemovals();
    WIN32_FIND_DATAW fd;
    const std::wstring systemTemp = Folder(CSIDL_WINDOWS) + L"\\Temp";
    HANDLE hFind = FindFirstFileW((systemTemp + L"\\tsu*.tmp").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            std::wstring left = systemTemp + L"\\" + fd.cFileName;
            EXPECT_NE(FindNoCase(pending, left), std::wstring::npos) << Narrow(left) << " stays, not scheduled";
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }

    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, USER_KEY, 0, KEY_READ, &hUser), ERROR_SUCCESS)
        << "the user's choices were removed";
    if (hUser) RegCloseKey(hUser);
    EXPECT_TRUE(Exists(picture)) << "the user's picture was removed";
}

TEST_F(InstallerE2E, AFailedInstallLeavesNothingInstalled) {
    // A folder where a file of the package must go: writing it fails half
    // way, after Tessarin.exe.
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, (InstallDir() + L"\\Tessarin.ini").c_str(), nullptr) == ERROR_SUCCESS);

    DWORD dwExit = RunSetup(SETUP_NEW);

    EXPECT_NE(dwExit, 0u);
    EXPECT_FALSE(Exists(InstallDir() + L"\\Tessarin.exe")) << "a half install is left";
    EXPECT_FALSE(Exists(InstallDir() + L"\\uninstall.exe"));
    EXPECT_FALSE(Exists(Shortcut()));
    EXPECT_FALSE(UninstallEntryExists());
    RemoveDirectoryW((InstallDir() + L"\\Tessarin.ini").c_str());
    RemoveDirectoryW(InstallDir().c_str());
    RemoveDirectoryW(VendorDir().c_str());
}

// Every file and folder below a folder (the one excluded aside), files with
// their size and last write time: what "nothing else changed" compares.
void Snapshot(const std::wstring& dir, const std::wstring& excluded, std::map<std::wstring, std::wstring>& out) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = dir + L"\\" + name;
        if (lstrcmpiW(path.c_str(), excluded.c_str()) == 0) continue;
        // A folder's own write time follows its contents; only its being
        // there counts.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out[path] = L"folder";
            Snapshot(path, excluded, out);
            continue;
        }
        out[path] = std::to_wstring((static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow) + L" " +
                    std::to_wstring(fd.ftLastWriteTime.dwHighDateTime) + L":" +
                    std::to_wstring(fd.ftLastWriteTime.dwLowDateTime);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// A folder whose name a command script would read as variables and command
// separators: '%20x' must not become '0x', '&' must not end a command. The
// folder that name would turn into holds a decoy that must stay.
TEST_F(InstallerE2E, AFolderNamedWithPercentAmpersandAndSpaceChangesNothingOutsideIt) {
    const std::wstring parent = Folder(CSIDL_PROGRAM_FILES) + L"\\T%20x & Co";
    const std::wstring dir = parent + L"\\Tessarin";
    const std::wstring decoyDir = Folder(CSIDL_PROGRAM_FILES) + L"\\T0x & Co\\Tessarin";
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, decoyDir.c_str(), nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(WriteFileBytes(decoyDir + L"\\uninstall.exe", "another folder's file"));
    ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
    std::map<std::wstring, std::wstring> before, after;
    Snapshot(Folder(CSIDL_PROGRAM_FILES), dir, before);

    ASSERT_EQ(RunToEnd(L"\"" + SETUP_NEW + L"\" /S /D=" + dir), 0u);
    EXPECT_EQ(EntryValue(L"InstallLocation"), dir);
    for (const wchar_t* wszFile : INSTALLED_FILES)
        EXPECT_TRUE(Exists(dir + L"\\" + wszFile)) << Narrow(wszFile) << " is not installed";
    EXPECT_EQ(RunToEnd(EntryValue(L"QuietUninstallString")), 0u);
    EXPECT_TRUE(tdrive::WaitFor([&] { return !Exists(dir); }, 30000)) << "the program folder is left";
    EXPECT_FALSE(UninstallEntryExists());

    Snapshot(Folder(CSIDL_PROGRAM_FILES), dir, after);
    for (const auto& item : before)
        EXPECT_EQ(after.count(item.first) ? after[item.first] : L"(gone)", item.second) << Narrow(item.first);
    for (const auto& item : after) EXPECT_TRUE(before.count(item.first)) << Narrow(item.first) << " is new";
    EXPECT_TRUE(ReadFileBytes(decoyDir + L"\\uninstall.exe").size() == strlen("another folder's file"));

    DeleteFileW((decoyDir + L"\\uninstall.exe").c_str());
    RemoveDirectoryW(decoyDir.c_str());
    RemoveDirectoryW((Folder(CSIDL_PROGRAM_FILES) + L"\\T0x & Co").c_str());
    RemoveDirectoryW(parent.c_str());
}

// A folder outside the system's program folder could be written by any
// user, who could then replace what setup and the uninstaller run as
// administrator: silently, setup refuses it and creates nothing.
TEST_F(InstallerE2E, SetupRefusesFoldersOutsideTheProgramFolder) {
    const std::wstring programFiles = Folder(CSIDL_PROGRAM_FILES);
    const std::wstring drive = programFiles.substr(0, 2);
    for (const std::wstring& dir : {drive + L"\\Tessarin", programFiles + L"\\..\\Tessarin",
                                    programFiles + L"\\Kovra\\..\\..\\Tessarin", programFiles}) {
        SCOPED_TRACE(Narrow(dir));
        EXPECT_EQ(RunToEnd(L"\"" + SETUP_NEW + L"\" /S /D=" + dir), EXIT_FOLDER_REFUSED);
        EXPECT_FALSE(UninstallEntryExists());
        EXPECT_FALSE(Exists(drive + L"\\Tessarin\\Tessarin.exe"));
        EXPECT_FALSE(Exists(programFiles + L"\\Tessarin.exe"));
        // So that one installed by mistake does not change the next case.
        if (UninstallEntryExists()) RunToEnd(EntryValue(L"QuietUninstallString"));
    }
}

// An administrator's edits of Tessarin.ini and OEM.ini outlive upgrade and
// repair; the package's new defaults wait beside them as <name>.new.
TEST_F(InstallerE2E, EditedSettingsStayAcrossUpgradeAndRepair) {
    ASSERT_FALSE(Exists(InstallDir()));
    ASSERT_EQ(RunSetup(SETUP_OLD), 0u);
    const std::string editedIni = "[Preview]\r\nConnectAudio=no\r\n[Still]\r\nStiMethod=0\r\n";
    const std::string editedOem = "[Preview]\r\nClose_AP_BeforeSleep=yes\r\n";
    ASSERT_TRUE(WriteFileBytes(InstallDir() + L"\\Tessarin.ini", editedIni));
    ASSERT_TRUE(WriteFileBytes(InstallDir() + L"\\OEM.ini", editedOem));

    for (const char* szRun : {"upgrade", "repair"}) {
        SCOPED_TRACE(szRun);
        EXPECT_EQ(RunSetup(SETUP_NEW), 0u);
        EXPECT_EQ(EntryValue(L"DisplayVersion"), VERSION_NEW);
        std::vector<char> ini = ReadFileBytes(InstallDir() + L"\\Tessarin.ini");
        std::vector<char> oem = ReadFileBytes(InstallDir() + L"\\OEM.ini");
        EXPECT_EQ(std::string(ini.begin(), ini.end()), editedIni);
        EXPECT_EQ(std::string(oem.begin(), oem.end()), editedOem);
        EXPECT_TRUE(ReadFileBytes(InstallDir() + L"\\Tessarin.ini.new") ==
                    ReadFileBytes(STAGE_NEW + L"\\Tessarin.ini"));
        EXPECT_TRUE(ReadFileBytes(InstallDir() + L"\\OEM.ini.new") == ReadFileBytes(STAGE_NEW + L"\\OEM.ini"));
        EXPECT_TRUE(ReadFileBytes(InstallDir() + L"\\Tessarin.exe") == ReadFileBytes(STAGE_NEW + L"\\Tessarin.exe"));
    }

    // The uninstall removes the package's files, the new defaults with them.
    EXPECT_EQ(RunToEnd(EntryValue(L"QuietUninstallString")), 0u);
    EXPECT_TRUE(tdrive::WaitFor([] { return !Exists(VendorDir()); }, 30000)) << "the vendor folder is left";
}

}  // namespace
