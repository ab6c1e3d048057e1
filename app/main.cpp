// Entry point of Tessarin: a single-threaded COM apartment around the
// application's start-up and message loop.
#include <windows.h>
#include <objbase.h>

#include "app/globals.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR, int nCmdShow) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!AppInit(hInstance, hPrevInstance, nCmdShow)) return 0;
    const int code = RunMessageLoop();
    CoUninitialize();
    return code;
}
