/*
 * Defines the shared window and instance handles, and loads strings from hInst or, before it is
 * set, the executable.
 */
#include "base/handles.h"

HINSTANCE hInst;
HWND hwndMain;
HWND hwndStatus;

int LoadResString(UINT id, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    buf[0] = '\0';
    HINSTANCE module = hInst ? hInst : GetModuleHandleA(nullptr);
    const int n = LoadStringA(module, id, buf, size);
    buf[size - 1] = '\0';
    return n > 0 ? n : 0;
}
