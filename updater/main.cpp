// Ostreva (32-bit) and Ostrevax64 (64-bit): window-less driver updaters.
// They take no command line and end with exit code 0 whatever happened.
#include <windows.h>

#include "updater/driver_update.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    ChooseUpdaterTraceFile();
    RestrictDllSearchToSystemFolder();
    RunUpdater();
    return 0;
}
