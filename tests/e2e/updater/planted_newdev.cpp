// A newdev.dll someone planted: beside the updaters or in the folder they
// are started from. Loading it is the attack, so it leaves a marker file
// "<its own path>.loaded" the moment it is mapped, and it answers an update
// call with failure so a run that used it could not pass for a good one.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE hinst, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        char szPath[MAX_PATH + 8] = {};
        DWORD cch = GetModuleFileNameA(hinst, szPath, MAX_PATH);
        if (cch > 0 && cch < MAX_PATH) {
            lstrcatA(szPath, ".loaded");
            HANDLE h = CreateFileA(szPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    return TRUE;
}

extern "C" BOOL WINAPI UpdateDriverForPlugAndPlayDevicesA(HWND, LPCSTR, LPCSTR, DWORD, PBOOL) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

extern "C" BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
