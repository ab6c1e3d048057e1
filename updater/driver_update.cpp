#include "updater/driver_update.h"

#include <windows.h>
#include <setupapi.h>
#include <newdev.h>

#include <cstring>

namespace {

// Room for the device's hardware id list; ids longer than this are not
// ours, and the property read fails for them, so they are skipped.
constexpr DWORD HARDWARE_ID_BUFFER = 260;

#ifndef ERROR_IN_WOW64
#define ERROR_IN_WOW64 0xE0000235
#endif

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

        BOOL fOk = UpdateDriverForPlugAndPlayDevicesA(nullptr, szHardwareId, szInfPath, INSTALLFLAG_FORCE, nullptr);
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
