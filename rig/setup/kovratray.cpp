// A stub of the camera package's companion tray program: a hidden top-level
// window titled "Kovra UVC Tray" that counts the registered "TurnOn"
// messages it receives, in HKCU\Software\TessarinRig\Tray (TurnOnCount,
// LastWParam, LastLParam). "kovratray --status" prints the count;
// "kovratray --reset" clears it. The stub ends on WM_CLOSE.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

const char kTrayKey[] = "Software\\TessarinRig\\Tray";
UINT g_turnOn = 0;

void Store(const char* name, DWORD v) {
    HKEY k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kTrayKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
}

DWORD Load(const char* name) {
    DWORD v = 0, size = sizeof v;
    HKEY k;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kTrayKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return 0;
    RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return v;
}

LRESULT CALLBACK TrayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == g_turnOn && g_turnOn != 0) {
        Store("TurnOnCount", Load("TurnOnCount") + 1);
        Store("LastWParam", static_cast<DWORD>(wp));
        Store("LastLParam", static_cast<DWORD>(lp));
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && !strcmp(argv[1], "--status")) {
        printf("TurnOn %lu\n", Load("TurnOnCount"));
        return 0;
    }
    if (argc == 2 && !strcmp(argv[1], "--reset")) {
        Store("TurnOnCount", 0);
        return 0;
    }
    g_turnOn = RegisterWindowMessageA("TurnOn");
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.lpfnWndProc = TrayProc;
    wc.hInstance = inst;
    wc.lpszClassName = "TessarinRigTrayStub";
    if (!RegisterClassA(&wc)) return 1;
    HWND hwnd = CreateWindowExA(WS_EX_TOOLWINDOW, wc.lpszClassName, "Kovra UVC Tray", WS_OVERLAPPED, 0, 0, 10, 10,
                                nullptr, nullptr, inst, nullptr);
    if (!hwnd) return 1;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return 0;
}
