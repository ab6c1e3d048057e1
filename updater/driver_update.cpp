#include "updater/driver_update.h"

#include <windows.h>
#include <setupapi.h>
#include <newdev.h>

#include <cstring>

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
        Trace("Updater: the system's newdev.dll cannot be loaded, error %lu\n", GetLastError());
        return nullptr;
    }
    // Kept loaded for the rest of the run.
    auto pUpdate = reinterpret_cast<UpdateDriverFunction>(
        reinterpret_cast<void*>(GetProcAddress(hNewdev, "UpdateDriverForPlugAndPlayDevicesA")));
    if (!pUpdate) Trace("Updater: newdev.dll has no UpdateDriverForPlugAndPlayDevicesA, error %lu\n", GetLastError());
    return pUpdate;
}

#ifdef OSTREVA_HANDOVER
// Starts the 64-bit updater and waits for it. It is started by its full
// path beside this program, never through the search path: a file of the
// same name in the current directory (where the INI and driver package come
// from) or on PATH must not run with our rights. Its command line keeps the
// bare name. Returns false when the program could not be started.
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

    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}
#endif

}  // namespace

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
        MessageBoxA(nullptr, "Get Device Information Fail 1!!", "", MB_OK);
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
    UpdateDrivers(table);
    return 0;
}
