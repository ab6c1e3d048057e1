// Stand-in for the driver installation library in the updater tests' Wine
// prefix. The platform's own UpdateDriverForPlugAndPlayDevices reports
// success even when the package is missing, unreadable or has no driver for
// the device, so the updaters' failure paths could never be seen. This one
// fails the way the call is documented to, installs through SetupAPI like
// the original, and appends every call to the file named by
// TESSARIN_NEWDEV_LOG so tests can count the calls.
//
// Like the original, it refuses to work in a 32-bit process on 64-bit
// Windows (ERROR_IN_WOW64). A test can make a 64-bit program be refused the
// same way by naming it in TESSARIN_NEWDEV_REFUSE_AS_WOW64, to see how a
// 32-bit caller's hand-over behaves where no 32-bit program can run.
//
// It is loaded only where a test puts it in the prefix's system folder and
// makes Wine prefer it there (a DLL override for the program): the updaters
// take the library from the system folder and from nowhere else.
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#ifndef ERROR_IN_WOW64
#define ERROR_IN_WOW64 0xE0000235
#endif
#ifndef ERROR_NO_COMPAT_DRIVERS
#define ERROR_NO_COMPAT_DRIVERS 0xE0000228
#endif

namespace {

void AppendToLog(const wchar_t* wszHardwareId, BOOL fOk, DWORD dwError) {
    char szLog[MAX_PATH];
    DWORD cch = GetEnvironmentVariableA("TESSARIN_NEWDEV_LOG", szLog, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) return;
    char szId[512] = {};
    WideCharToMultiByte(CP_ACP, 0, wszHardwareId ? wszHardwareId : L"", -1, szId, sizeof(szId) - 1, nullptr, nullptr);
    char szLine[640];
    wsprintfA(szLine, "%s\t%d\t0x%08lX\r\n", szId, fOk ? 1 : 0, fOk ? 0UL : dwError);
    // Appends are whole lines; the updaters run one at a time.
    HANDLE h = CreateFileA(szLog, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD cb = 0;
    WriteFile(h, szLine, lstrlenA(szLine), &cb, nullptr);
    CloseHandle(h);
}

bool RefusedAsWow64() {
    BOOL fWow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &fWow64) && fWow64) return true;
    char szName[MAX_PATH];
    DWORD cch = GetEnvironmentVariableA("TESSARIN_NEWDEV_REFUSE_AS_WOW64", szName, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) return false;
    char szModule[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    const char* pBase = strrchr(szModule, '\\');
    pBase = pBase ? pBase + 1 : szModule;
    return lstrcmpiA(pBase, szName) == 0;
}

bool HasHardwareId(HDEVINFO hSet, SP_DEVINFO_DATA& data, const wchar_t* wszHardwareId) {
    std::vector<wchar_t> ids(1024, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(hSet, &data, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids.data()),
                                           static_cast<DWORD>((ids.size() - 2) * sizeof(wchar_t)), nullptr))
        return false;
    for (const wchar_t* p = ids.data(); *p; p += wcslen(p) + 1) {
        if (_wcsicmp(p, wszHardwareId) == 0) return true;
    }
    return false;
}

// Installs the best driver of the package on one device; the error on
// failure.
DWORD InstallOnDevice(HDEVINFO hSet, SP_DEVINFO_DATA& data, const wchar_t* wszInfPath) {
    SP_DEVINSTALL_PARAMS_W params = {};
    params.cbSize = sizeof(params);
    if (!SetupDiGetDeviceInstallParamsW(hSet, &data, &params)) return GetLastError();
    lstrcpynW(params.DriverPath, wszInfPath, MAX_PATH);
    params.Flags |= DI_ENUMSINGLEINF;
    if (!SetupDiSetDeviceInstallParamsW(hSet, &data, &params)) return GetLastError();
    if (!SetupDiBuildDriverInfoList(hSet, &data, SPDIT_COMPATDRIVER)) return GetLastError();
    SP_DRVINFO_DATA_W driver = {};
    driver.cbSize = sizeof(driver);
    if (!SetupDiEnumDriverInfoW(hSet, &data, SPDIT_COMPATDRIVER, 0, &driver)) return ERROR_NO_COMPAT_DRIVERS;
    if (!SetupDiSelectBestCompatDrv(hSet, &data)) return GetLastError();
    if (!SetupDiCallClassInstaller(DIF_INSTALLDEVICE, hSet, &data))
        return GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
    return ERROR_SUCCESS;
}

BOOL Update(const wchar_t* wszHardwareId, const wchar_t* wszInfPath, DWORD dwFlags, PBOOL pfReboot, DWORD* pdwError) {
    const DWORD KNOWN_FLAGS = 0x1 | 0x2 | 0x4;  // force, read-only, non-interactive
    if (!wszHardwareId || !*wszHardwareId || !wszInfPath || (dwFlags & ~KNOWN_FLAGS)) {
        *pdwError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (RefusedAsWow64()) {
        *pdwError = ERROR_IN_WOW64;
        return FALSE;
    }
    if (GetFileAttributesW(wszInfPath) == INVALID_FILE_ATTRIBUTES) {
        *pdwError = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    UINT errorLine = 0;
    HINF hInf = SetupOpenInfFileW(wszInfPath, nullptr, INF_STYLE_WIN4, &errorLine);
    if (hInf == INVALID_HANDLE_VALUE) {
        *pdwError = GetLastError() ? GetLastError() : ERROR_GENERAL_SYNTAX;
        return FALSE;
    }
    SetupCloseInfFile(hInf);

    HDEVINFO hSet = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (hSet == INVALID_HANDLE_VALUE) {
        *pdwError = GetLastError();
        return FALSE;
    }
    bool fMatched = false;
    bool fInstalled = false;
    DWORD dwError = ERROR_NO_SUCH_DEVINST;
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(hSet, i, &data); ++i) {
        if (!HasHardwareId(hSet, data, wszHardwareId)) continue;
        fMatched = true;
        DWORD dw = InstallOnDevice(hSet, data, wszInfPath);
        if (dw == ERROR_SUCCESS)
            fInstalled = true;
        else
            dwError = dw;
    }
    SetupDiDestroyDeviceInfoList(hSet);

    if (!fInstalled) {
        *pdwError = fMatched ? dwError : ERROR_NO_SUCH_DEVINST;
        return FALSE;
    }
    if (pfReboot) *pfReboot = FALSE;
    return TRUE;
}

std::wstring Widen(const char* sz) {
    if (!sz) return std::wstring();
    int cch = MultiByteToWideChar(CP_ACP, 0, sz, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(CP_ACP, 0, sz, -1, &wide[0], cch);
    wide.resize(static_cast<size_t>(cch > 0 ? cch - 1 : 0));
    return wide;
}

}  // namespace

extern "C" BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR wszHardwareId, LPCWSTR wszInfPath,
                                                          DWORD dwFlags, PBOOL pfReboot) {
    DWORD dwError = ERROR_SUCCESS;
    BOOL fOk = Update(wszHardwareId, wszInfPath, dwFlags, pfReboot, &dwError);
    AppendToLog(wszHardwareId, fOk, dwError);
    SetLastError(fOk ? ERROR_SUCCESS : dwError);
    return fOk;
}

extern "C" BOOL WINAPI UpdateDriverForPlugAndPlayDevicesA(HWND hwnd, LPCSTR szHardwareId, LPCSTR szInfPath,
                                                          DWORD dwFlags, PBOOL pfReboot) {
    std::wstring hardwareId = Widen(szHardwareId);
    std::wstring infPath = Widen(szInfPath);
    return UpdateDriverForPlugAndPlayDevicesW(hwnd, szHardwareId ? hardwareId.c_str() : nullptr,
                                              szInfPath ? infPath.c_str() : nullptr, dwFlags, pfReboot);
}
