#include "updater/driver_update.h"

#include <windows.h>
#include <setupapi.h>
#include <newdev.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/trace.h"

namespace {

// Room for the device's hardware id list; ids longer than this are not
// ours, and the property read fails for them, so they are skipped.
constexpr DWORD HARDWARE_ID_BUFFER = 260;

#ifndef ERROR_IN_WOW64
#define ERROR_IN_WOW64 0xE0000235
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

using UpdateDriverFunction = BOOL(WINAPI*)(HWND, LPCSTR, LPCSTR, DWORD, PBOOL);

// The driver installation library is not one of the platform's known DLLs,
// so a load by name would look in the program's own folder first, and the
// updaters run with administrator rights from wherever a package was
// unpacked. It is therefore loaded from the system folder only, and never
// imported statically (a static import is resolved before any code of ours
// runs). Null when it cannot be loaded; the reason is left in the last error.
UpdateDriverFunction LoadUpdateDriverFunction() {
    HMODULE hNewdev = LoadLibraryExW(L"newdev.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!hNewdev && GetLastError() == ERROR_INVALID_PARAMETER) {
        // A system without the search flags: name the file by its full path
        // in the system folder instead, which is just as narrow.
        wchar_t wszPath[MAX_PATH];
        UINT cch = GetSystemDirectoryW(wszPath, MAX_PATH);
        const wchar_t wszName[] = L"\\newdev.dll";
        if (cch > 0 && cch + ARRAYSIZE(wszName) <= MAX_PATH) {
            std::memcpy(wszPath + cch, wszName, sizeof(wszName));
            hNewdev = LoadLibraryExW(wszPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
    }
    if (!hNewdev) {
        Trace("Updater: no driver can be installed: the system's newdev.dll cannot be loaded, error %lu\n",
              GetLastError());
        return nullptr;
    }
    // Kept loaded for the rest of the run.
    auto pUpdate = reinterpret_cast<UpdateDriverFunction>(
        reinterpret_cast<void*>(GetProcAddress(hNewdev, "UpdateDriverForPlugAndPlayDevicesA")));
    if (!pUpdate)
        Trace("Updater: no driver can be installed: newdev.dll has no UpdateDriverForPlugAndPlayDevicesA, error %lu\n",
              GetLastError());
    return pUpdate;
}

#ifdef OSTREVA_HANDOVER
// Starts the 64-bit updater and waits for it. It is started by its full
// path beside this program, never through the search path: a file of the
// same name in the current directory (where the INI and driver package come
// from) or on PATH must not run with our rights. Its command line keeps the
// bare name. An unattended run must end, so the wait has a bound; a program
// still running then is left to finish on its own. Returns false when the
// program could not be started.
bool HandOverTo64BitUpdater() {
    static wchar_t wszPath[32768];
    DWORD cch = GetModuleFileNameW(nullptr, wszPath, ARRAYSIZE(wszPath));
    if (cch == 0 || cch >= ARRAYSIZE(wszPath)) return false;
    wchar_t* pSlash = wcsrchr(wszPath, L'\\');
    if (!pSlash) return false;
    const wchar_t wszName[] = L"Ostrevax64.exe";
    std::size_t cchDir = static_cast<std::size_t>(pSlash - wszPath) + 1;
    if (cchDir + ARRAYSIZE(wszName) > ARRAYSIZE(wszPath)) return false;
    std::memcpy(wszPath + cchDir, wszName, sizeof(wszName));

    wchar_t wszCommandLine[] = L"Ostrevax64.exe";
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof(pi));
    if (!CreateProcessW(wszPath, wszCommandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;

    if (WaitForSingleObject(pi.hProcess, OSTREVA_HANDOVER_WAIT_MS) != WAIT_OBJECT_0)
        Trace("Updater: Ostrevax64.exe has not ended within %lu s; this program ends without waiting longer\n",
              static_cast<unsigned long>(OSTREVA_HANDOVER_WAIT_MS / 1000));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}
#endif

}  // namespace

bool PathIsInsideFolder(const char* szFullPath, const char* szFolder) {
    if (!szFullPath || !szFolder) return false;
    std::size_t cchFolder = std::strlen(szFolder);
    while (cchFolder > 0 && (szFolder[cchFolder - 1] == '\\' || szFolder[cchFolder - 1] == '/')) --cchFolder;
    if (cchFolder == 0 || std::strlen(szFullPath) <= cchFolder + 1) return false;
    if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, szFullPath, static_cast<int>(cchFolder), szFolder,
                       static_cast<int>(cchFolder)) != CSTR_EQUAL)
        return false;
    if (szFullPath[cchFolder] != '\\') return false;
    // A path the platform did not make absolute may still step out.
    for (const char* p = szFullPath + cchFolder; *p; ++p) {
        if ((p[0] == '\\' || p[0] == '/') && p[1] == '.' && p[2] == '.' &&
            (p[3] == '\0' || p[3] == '\\' || p[3] == '/'))
            return false;
    }
    return true;
}

namespace {

// The folder of this program, without a trailing separator; empty when
// unknown.
std::string ProgramFolder() {
    char szPath[MAX_PATH];
    DWORD cch = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) return std::string();
    char* pSlash = std::strrchr(szPath, '\\');
    if (!pSlash) return std::string();
    *pSlash = '\0';
    return szPath;
}

// The system's own temporary folder (not the user's, which the user sets).
std::string SystemTempFolder() {
    char szDir[MAX_PATH];
    UINT cch = GetSystemWindowsDirectoryA(szDir, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH - 6) return std::string();
    std::string dir = szDir;
    if (dir.back() != '\\') dir += '\\';
    return dir + "Temp";
}

// Both programs read the machine's 64-bit view of the registry.
std::string TracePathFromMachineSettings() {
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, UPDATER_TRACE_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &hKey) !=
        ERROR_SUCCESS)
        return std::string();
    char szPath[MAX_PATH + 1] = {};
    DWORD cb = MAX_PATH;
    DWORD dwType = 0;
    LONG r = RegQueryValueExA(hKey, UPDATER_TRACE_VALUE, nullptr, &dwType, reinterpret_cast<BYTE*>(szPath), &cb);
    RegCloseKey(hKey);
    if (r != ERROR_SUCCESS || (dwType != REG_SZ && dwType != REG_EXPAND_SZ)) return std::string();
    return szPath;
}

}  // namespace

void ChooseUpdaterTraceFile() {
    char szAsked[MAX_PATH];
    DWORD cchAsked = GetEnvironmentVariableA("TESSARIN_TRACE", szAsked, MAX_PATH);
    bool fAsked = cchAsked > 0;
    if (fAsked && cchAsked < MAX_PATH) {
        char szFull[MAX_PATH];
        DWORD cchFull = GetFullPathNameA(szAsked, MAX_PATH, szFull, nullptr);
        if (cchFull > 0 && cchFull < MAX_PATH &&
            (PathIsInsideFolder(szFull, ProgramFolder().c_str()) ||
             PathIsInsideFolder(szFull, SystemTempFolder().c_str()))) {
            SetTraceFile(szFull);
            return;
        }
    }
    std::string fromMachine = TracePathFromMachineSettings();
    SetTraceFile(fromMachine.empty() ? nullptr : fromMachine.c_str());
    if (fAsked)
        Trace("Updater: TESSARIN_TRACE is ignored: only a file under the program's folder or %s is taken from there\n",
              SystemTempFolder().c_str());
}

bool InteractiveDesktopVisible() {
    // Services run in session 0, where no user sees anything.
    DWORD dwSession = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &dwSession) && dwSession == 0) return false;
    HWINSTA hStation = GetProcessWindowStation();
    if (!hStation) return false;
    USEROBJECTFLAGS flags;
    std::memset(&flags, 0, sizeof(flags));
    DWORD cbNeeded = 0;
    if (!GetUserObjectInformationA(hStation, UOI_FLAGS, &flags, sizeof(flags), &cbNeeded)) return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void ReportFailure(const char* szText) {
    bool fVisible = InteractiveDesktopVisible();
    Trace("Updater: %s%s\n", szText, fVisible ? "" : " (not shown: no user can see this program's windows)");
    if (fVisible) MessageBoxA(nullptr, szText, "", MB_OK);
}

void RestrictDllSearchToSystemFolder() {
    // Looked up at run time: systems without it lack the export.
    HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
    using SetDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    auto pSet = hKernel ? reinterpret_cast<SetDirectoriesFunction>(
                              reinterpret_cast<void*>(GetProcAddress(hKernel, "SetDefaultDllDirectories")))
                        : nullptr;
    if (!pSet || !pSet(LOAD_LIBRARY_SEARCH_SYSTEM32))
        Trace("Updater: DLL search not restricted to the system folder\n");
}

bool BuildDriverPackagePath(char* szPath, std::size_t cchPath) {
    if (cchPath == 0) return false;
    szPath[0] = '\0';

    char szDir[MAX_PATH];
    DWORD cchDir = GetCurrentDirectoryA(MAX_PATH, szDir);
    if (cchDir == 0 || cchDir >= MAX_PATH) return false;

    // A drive root already ends in a separator ("C:\").
    bool fHasSeparator = szDir[cchDir - 1] == '\\';
    std::size_t cchNeeded = cchDir + (fHasSeparator ? 0 : 1) + std::strlen(DRIVER_PACKAGE_NAME) + 1;
    if (cchNeeded > cchPath) return false;

    std::memcpy(szPath, szDir, cchDir);
    std::size_t pos = cchDir;
    if (!fHasSeparator) szPath[pos++] = '\\';
    std::strcpy(szPath + pos, DRIVER_PACKAGE_NAME);
    return true;
}

void UpdateDrivers(DeviceIdTable& table) {
    HDEVINFO hDevInfo = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (hDevInfo == INVALID_HANDLE_VALUE) {
        char szLine[128];
        std::snprintf(szLine, sizeof(szLine), "nothing updated: the devices cannot be listed, error %lu",
                      GetLastError());
        Trace("Updater: %s\n", szLine);
        ReportFailure("Get Device Information Fail 1!!");
        return;
    }

    // Without the library every update counts as failed, as the platform
    // would have reported it; the walk still runs so the 32-bit program can
    // hand over where it would have.
    UpdateDriverFunction pUpdateDriver = LoadUpdateDriverFunction();
    DWORD dwLoadError = pUpdateDriver ? ERROR_SUCCESS : GetLastError();

    SP_DEVINFO_DATA devInfo;
    std::memset(&devInfo, 0, sizeof(devInfo));
    devInfo.cbSize = sizeof(devInfo);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(hDevInfo, index, &devInfo); ++index) {
        // Two spare bytes keep the list terminated even when the property
        // fills the buffer to the last byte.
        BYTE abHardwareId[HARDWARE_ID_BUFFER + 2] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(hDevInfo, &devInfo, SPDRP_HARDWAREID, nullptr, abHardwareId,
                                               HARDWARE_ID_BUFFER, nullptr))
            continue;
        char* szHardwareId = reinterpret_cast<char*>(abHardwareId);
        UpperCaseAscii(szHardwareId);

        int entry = FindOpenEntry(table, szHardwareId);
        if (entry < 0) continue;

        // The path cannot change during a run, but it is checked each time
        // so a device is never handed a cut path; if it does not fit, the
        // device is left alone.
        char szInfPath[MAX_PATH];
        if (!BuildDriverPackagePath(szInfPath, sizeof(szInfPath))) continue;

        BOOL fOk = FALSE;
        if (pUpdateDriver) {
            fOk = pUpdateDriver(nullptr, szHardwareId, szInfPath, INSTALLFLAG_FORCE, nullptr);
        } else {
            Trace("Updater: no driver update for %s (newdev.dll not loaded)\n", szHardwareId);
            SetLastError(dwLoadError);
        }
        if (fOk) {
            // The platform has updated every present device with this
            // hardware id; the other interfaces of the camera need no call.
            table.afDone[entry] = true;
            continue;
        }
#ifdef OSTREVA_HANDOVER
        DWORD dwError = GetLastError();
        if (std::strstr(szHardwareId, "MI_00") || dwError == ERROR_IN_WOW64) {
            // The 64-bit program reads the same list and walks every device
            // itself, so once it ran there is nothing left to do here.
            if (HandOverTo64BitUpdater()) break;
        }
#endif
    }

    SetupDiDestroyDeviceInfoList(hDevInfo);
}

int RunUpdater() {
    DeviceIdTable table;
    ReadDeviceIds(table, DEVICE_ID_INI);
    if (table.nIds == 0) Trace("Updater: nothing to update: no device ids in %s\n", DEVICE_ID_INI);
    // A missing package fails every update; the walk still runs, as the
    // 32-bit program's hand-over depends on the failures.
    char szInfPath[MAX_PATH];
    if (table.nIds > 0 && BuildDriverPackagePath(szInfPath, sizeof(szInfPath)) &&
        GetFileAttributesA(szInfPath) == INVALID_FILE_ATTRIBUTES)
        Trace("Updater: no driver can be installed: %s cannot be found, error %lu\n", szInfPath, GetLastError());
    UpdateDrivers(table);
    return 0;
}
