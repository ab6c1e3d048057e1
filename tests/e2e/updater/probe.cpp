// Stands in for a program the updater might start. It records that it ran,
// with its command line and current directory, in "<its own path>.ran", then
// waits while the test holds the release event open, so the test can see
// whether the starter waits for it.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char szModule[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    char szDir[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, szDir);

    std::string text = std::string(GetCommandLineA()) + "\n" + szDir + "\n";
    std::string marker = std::string(szModule) + ".ran";
    HANDLE hFile =
        CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE) {
        DWORD cb = 0;
        WriteFile(hFile, text.data(), static_cast<DWORD>(text.size()), &cb, nullptr);
        CloseHandle(hFile);
    }

    HANDLE hRelease = OpenEventA(SYNCHRONIZE, FALSE, "TessarinUpdaterTestRelease");
    if (hRelease) {
        WaitForSingleObject(hRelease, 60000);
        CloseHandle(hRelease);
    }
    return 0;
}
