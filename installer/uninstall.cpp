// The uninstaller of Tessarin, `uninstall.exe` in the program folder. It
// runs where it is, from a folder only administrators can write, so its
// exit code is the result, and it reads no script and builds no command
// line. It removes exactly what setup put in place; the user's choices
// (HKCU\Software\KovraTessarin), pictures and recordings are not the
// package's and stay.
//
//   uninstall.exe [/S]     /S: no questions, the exit code tells the result
//
// Exit codes: 0 removed; 3010 removed, some files go at the next restart;
// 1 cancelled; 3 a file of the package is in use (nothing changed); 5 a
// file could be neither removed nor scheduled (the entry stays, so the
// uninstall can run again); 7 this copy is not the installed one (nothing
// changed).
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>

namespace {

const DWORD EXIT_CANCELLED = 1;
const DWORD EXIT_IN_USE = 3;
const DWORD EXIT_REMOVE_FAILED = 5;
const DWORD EXIT_NOT_INSTALLED_COPY = 7;
const DWORD EXIT_RESTART_NEEDED = 3010;

const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessarin";
const wchar_t TITLE[] = L"Tessarin Uninstall";

// Everything the package may own in its folder besides this program; setup
// (installer/tessarin.nsi) installs the same list.
const wchar_t* const PACKAGE_FILES[] = {
    L"Tessarin.exe", L"Tessarin.ini",        L"Tessarin.ini.new",       L"OEM.ini",
    L"OEM.ini.new",  L"Driver\\Ostreva.exe", L"Driver\\Ostrevax64.exe", L"uninstall.exe"};
// Where a setup ended half way left its new and replaced files.
const wchar_t* const SETUP_WORK_FOLDERS[] = {L"\\.setup-new", L"\\.setup-old"};

std::wstring OwnPath() {
    wchar_t wsz[MAX_PATH * 2] = {};
    DWORD cch = GetModuleFileNameW(nullptr, wsz, ARRAYSIZE(wsz));
    return cch && cch < ARRAYSIZE(wsz) ? std::wstring(wsz) : std::wstring();
}

std::wstring Parent(const std::wstring& path) {
    size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool IsSilent() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    bool fSilent = false;
    for (int i = 1; argv && i < argc; ++i)
        if (lstrcmpiW(argv[i], L"/S") == 0) fSilent = true;
    LocalFree(argv);
    return fSilent;
}

std::wstring ReadEntry(const wchar_t* wszName) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return std::wstring();
    wchar_t wsz[MAX_PATH * 2] = {};
    DWORD cb = sizeof(wsz) - sizeof(wchar_t), dwType = 0;
    LONG r = RegQueryValueExW(h, wszName, nullptr, &dwType, reinterpret_cast<BYTE*>(wsz), &cb);
    RegCloseKey(h);
    return r == ERROR_SUCCESS && dwType == REG_SZ ? std::wstring(wsz) : std::wstring();
}

// A file is in use when it cannot be opened for writing without sharing: a
// running program (in any session: the file system refuses, not a window of
// this desktop) or a process that holds it open.
bool InUse(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    }
    CloseHandle(h);
    return false;
}

// The folders whose package files this uninstall removes.
std::wstring Folders(const std::wstring& dir, int i) { return i == 0 ? dir : dir + SETUP_WORK_FOLDERS[i - 1]; }
const int FOLDER_COUNT = 1 + ARRAYSIZE(SETUP_WORK_FOLDERS);

// The first package file in use, or "" when none is; this program's own
// file does not count.
std::wstring FirstInUse(const std::wstring& dir, const std::wstring& self) {
    for (int i = 0; i < FOLDER_COUNT; ++i)
        for (const wchar_t* wszFile : PACKAGE_FILES) {
            std::wstring path = Folders(dir, i) + L"\\" + wszFile;
            if (lstrcmpiW(path.c_str(), self.c_str()) != 0 && InUse(path)) return path;
        }
    return std::wstring();
}

// Removes a file now, or has the system remove it at the next restart.
// False when it could do neither: the file stays.
bool RemoveFile(const std::wstring& path, bool& fRestart) {
    // A read-only file is the package's all the same.
    DWORD dwAttributes = GetFileAttributesW(path.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path.c_str(), dwAttributes & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(path.c_str())) return true;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        fRestart = true;
        return true;
    }
    return false;
}

// True when everything still listed in a folder is the package's: a file
// deleted a moment ago stays listed until whoever had it open (an icon
// reader, a virus scanner) lets go.
bool HoldsOnlyPackageFiles(const std::wstring& path) {
    static const wchar_t* const OWN_NAMES[] = {L"Tessarin.exe", L"Tessarin.ini", L"Tessarin.ini.new", L"OEM.ini",
                                               L"OEM.ini.new",  L"Ostreva.exe",  L"Ostrevax64.exe",   L"uninstall.exe",
                                               L"Driver",       L".setup-new",   L".setup-old"};
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return true;
    bool fOwn = true;
    do {
        if (lstrcmpW(fd.cFileName, L".") == 0 || lstrcmpW(fd.cFileName, L"..") == 0) continue;
        bool fKnown = false;
        for (const wchar_t* wszName : OWN_NAMES)
            if (lstrcmpiW(fd.cFileName, wszName) == 0) fKnown = true;
        if (!fKnown) fOwn = false;
    } while (fOwn && FindNextFileW(h, &fd));
    FindClose(h);
    return fOwn;
}

// A folder goes only when empty: anything the user put there stays. While
// only the package's just deleted files are still listed in it, it is
// tried again for a while; a folder that still cannot go then, or whose
// files go at the restart, is scheduled to follow them.
void RemoveFolder(const std::wstring& path, bool& fRestart) {
    const DWORD WAIT_LIMIT_MS = 5000, POLL_MS = 50;
    const DWORD dwStart = GetTickCount();
    for (;;) {
        if (RemoveDirectoryW(path.c_str())) return;
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
        if (!HoldsOnlyPackageFiles(path)) return;
        if (fRestart || GetTickCount() - dwStart >= WAIT_LIMIT_MS) break;
        Sleep(POLL_MS);
    }
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) fRestart = true;
}

// A running program cannot be deleted but can be moved: this one moves out
// of the program folder into the system's temporary folder and is deleted
// there at the next restart, so the program folder can go now. It is never
// run from there, and the move keeps its permissions. Where it cannot move,
// it is deleted in place at the restart.
bool RemoveSelf(const std::wstring& self, bool& fRestart) {
    wchar_t wszWindows[MAX_PATH] = {}, wszTemp[MAX_PATH] = {};
    GetWindowsDirectoryW(wszWindows, MAX_PATH);
    std::wstring tempDir = std::wstring(wszWindows) + L"\\Temp";
    if (GetTempFileNameW(tempDir.c_str(), L"tsu", 0, wszTemp)) {
        if (MoveFileExW(self.c_str(), wszTemp, MOVEFILE_REPLACE_EXISTING)) {
            MoveFileExW(wszTemp, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            return true;
        }
        DeleteFileW(wszTemp);
    }
    if (MoveFileExW(self.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        fRestart = true;
        return true;
    }
    return false;
}

void Tell(bool fSilent, const std::wstring& text, UINT uIcon) {
    if (!fSilent) MessageBoxW(nullptr, text.c_str(), TITLE, MB_OK | uIcon);
}

DWORD Uninstall() {
    const bool fSilent = IsSilent();
    const std::wstring self = OwnPath();
    const std::wstring dir = Parent(self);
    if (dir.empty()) return EXIT_REMOVE_FAILED;
    // A folder that is a process's current folder cannot be removed.
    wchar_t wszSystem[MAX_PATH] = {};
    GetSystemDirectoryW(wszSystem, MAX_PATH);
    SetCurrentDirectoryW(wszSystem);

    // Only the copy the entry names removes the entry and the shortcut; a
    // copy elsewhere while Tessarin is installed changes nothing.
    const std::wstring installed = ReadEntry(L"InstallLocation");
    const bool fOwnsEntry = !installed.empty() && lstrcmpiW(installed.c_str(), dir.c_str()) == 0;
    if (!installed.empty() && !fOwnsEntry) {
        Tell(fSilent, L"Tessarin is installed in " + installed + L". Uninstall it in Settings > Apps.", MB_ICONSTOP);
        return EXIT_NOT_INSTALLED_COPY;
    }
    if (!fSilent &&
        MessageBoxW(nullptr, L"Remove Tessarin from this computer? Your settings, pictures and recordings stay.", TITLE,
                    MB_YESNO | MB_ICONQUESTION) != IDYES)
        return EXIT_CANCELLED;

    // Nothing changes while a file of the package is in use.
    for (;;) {
        std::wstring busy = FirstInUse(dir, self);
        if (busy.empty()) break;
        if (fSilent) return EXIT_IN_USE;
        std::wstring text = lstrcmpiW(busy.c_str(), (dir + L"\\Tessarin.exe").c_str()) == 0
                                ? L"Tessarin is running. Please close it, then choose Retry."
                                : busy + L" is in use. Please close the program that uses it, then choose Retry.";
        if (MessageBoxW(nullptr, text.c_str(), TITLE, MB_RETRYCANCEL | MB_ICONEXCLAMATION) != IDRETRY)
            return EXIT_IN_USE;
    }

    bool fRestart = false, fAllGone = true;
    for (int i = FOLDER_COUNT - 1; i >= 0; --i)
        for (const wchar_t* wszFile : PACKAGE_FILES) {
            std::wstring path = Folders(dir, i) + L"\\" + wszFile;
            if (lstrcmpiW(path.c_str(), self.c_str()) != 0 && !RemoveFile(path, fRestart)) fAllGone = false;
        }
    if (fOwnsEntry) {
        wchar_t wszPrograms[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_CURRENT, wszPrograms)) &&
            !RemoveFile(std::wstring(wszPrograms) + L"\\Tessarin.lnk", fRestart))
            fAllGone = false;
    }
    // An entry never goes while a file it owns stays unscheduled: the
    // uninstall can then run again.
    if (!fAllGone) {
        Tell(fSilent, L"Some files of Tessarin in " + dir + L" could not be removed. Please try again.", MB_ICONSTOP);
        return EXIT_REMOVE_FAILED;
    }
    if (!RemoveSelf(self, fRestart)) {
        Tell(fSilent, self + L" could not be removed. Please try again.", MB_ICONSTOP);
        return EXIT_REMOVE_FAILED;
    }
    for (int i = FOLDER_COUNT - 1; i >= 1; --i) {
        RemoveFolder(Folders(dir, i) + L"\\Driver", fRestart);
        RemoveFolder(Folders(dir, i), fRestart);
    }
    RemoveFolder(dir + L"\\Driver", fRestart);
    RemoveFolder(dir, fRestart);
    // The vendor folder of the proposed location, when this was its last
    // product.
    wchar_t wszProgramFiles[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, wszProgramFiles)) &&
        lstrcmpiW(Parent(dir).c_str(), (std::wstring(wszProgramFiles) + L"\\Kovra").c_str()) == 0)
        RemoveFolder(Parent(dir), fRestart);

    if (fOwnsEntry) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, KEY_WOW64_64KEY, 0);
    if (fRestart) {
        Tell(fSilent, L"Tessarin is removed. Some of its files are deleted when Windows restarts.", MB_ICONINFORMATION);
        return EXIT_RESTART_NEEDED;
    }
    Tell(fSilent, L"Tessarin is removed.", MB_ICONINFORMATION);
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return static_cast<int>(Uninstall()); }
