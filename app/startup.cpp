// Start-up: the main window, its status bar, the settings, the device
// notification registration, the first state machine event and the
// message loop.
#include <windows.h>
#include <dbt.h>

#include "app/globals.h"
#include "app/messages.h"
#include "base/trace.h"
#include "config/settings.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "ui/statusbar.h"
#include "ui/zoom.h"

HDEVNOTIFY hDevNotify;
PFN_UNREGISTER_DEVICE_NOTIFICATION pfnUnregisterDeviceNotification;
// Registered before the entry point runs, like the hardware id list.
UINT msgTurnOn = RegisterWindowMessageA("TurnOn");

namespace {
// {65E8773D-8F56-11D0-A3B9-00A0C9223196}
const GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

typedef HDEVNOTIFY(WINAPI* PFN_REGISTER_DEVICE_NOTIFICATION)(HANDLE, LPVOID, DWORD);

// Needs hwndMain to exist, since notifications arrive there as WM_DEVICECHANGE; where user32 lacks
// the registration function, start-up simply goes on without them.
void RegisterCaptureNotifications() {
    HMODULE user32 = GetModuleHandleA("user32.dll");
    if (!user32) return;
    pfnUnregisterDeviceNotification =
        reinterpret_cast<PFN_UNREGISTER_DEVICE_NOTIFICATION>(GetProcAddress(user32, "UnregisterDeviceNotification"));
    auto registerFn =
        reinterpret_cast<PFN_REGISTER_DEVICE_NOTIFICATION>(GetProcAddress(user32, "RegisterDeviceNotificationA"));
    if (!registerFn) return;
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    // The ANSI structure's size: three DWORDs (12) and the GUID (16) make 28, and the
    // one-character name, padded to four bytes, brings it to 32.
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = kCaptureCategory;
    hDevNotify = registerFn(hwndMain, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// GetVersion packs the major number in the lowest byte and the minor in the next: a low word of
// 0x0106 returns 6 and sets minor to 1.
int WindowsVersion(int* minor) {
    const DWORD v = GetVersion();
    *minor = HIBYTE(LOWORD(v));
    return LOBYTE(LOWORD(v));
}
}  // namespace

int IsWindowsXP() {
    int minor = 0;
    // Only 5.1 counts; 5.2, which 64-bit XP reports, gives 0.
    return (WindowsVersion(&minor) == 5 && minor == 1) ? 1 : 0;
}

void SelectThreadLocale() {
    int minor = 0;
    if (WindowsVersion(&minor) == 6 && minor == 1) SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
}

void SetMainWindowTitle() { SetWindowTextA(hwndMain, szAppName); }

int CreateMainWindow(HINSTANCE hInstance, HINSTANCE hPrevInstance, int nCmdShow) {
    hInst = hInstance;
    // Win32 always passes a null hPrevInstance, so each process registers the class itself.
    if (!hPrevInstance) {
        WNDCLASSA wc = {};
        wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_BYTEALIGNCLIENT;
        wc.lpfnWndProc = MainWndProc;
        wc.hInstance = hInstance;
        wc.hIcon = LoadIconA(hInstance, "OxtelIcon");
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszMenuName = MAKEINTRESOURCEA(IDM_MAINMENU);
        wc.lpszClassName = MAKEINTRESOURCEA(IDC_MAINCLASS);
        if (!RegisterClassA(&wc)) return 0;
    }
    // Messages sent during creation reach MainWndProc before this assignment stores hwndMain.
    hwndMain = CreateWindowExA(0, MAKEINTRESOURCEA(IDC_MAINCLASS), szAppName, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                               CW_USEDEFAULT, 0, 320, 300, nullptr, nullptr, hInst, nullptr);
    if (!hwndMain) return 0;
    if (!StatusBarRegisterClasses(hInstance, hPrevInstance)) return 0;
    hwndStatus = CreateWindowExA(0, "StatusClass", nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_BORDER, 0, 0,
                                 0, 0, hwndMain, nullptr, hInst, nullptr);
    if (!hwndStatus) return 0;
    ShowWindow(hwndMain, nCmdShow);
    return 1;
}

// ReadAppName comes first because the window is created with szAppName as its title; a failed
// window ends start-up before settings are read or events pushed.
int AppInit(HINSTANCE hInstance, HINSTANCE hPrevInstance, int nCmdShow) {
    ReadAppName();
    if (!CreateMainWindow(hInstance, hPrevInstance, nCmdShow)) return 0;
    ReadSettings();
    if (fOverlayZoom) RegisterOverlayClass(hInstance);
    RegisterCaptureNotifications();
    SetMainWindowTitle();
    Trace("Tessarin AppInit\n");
    // Set before the push, so that handling the first event already finds the start-up status.
    gStateMachine.nStateMachineStatus = SM_STATUS_STARTUP;
    PushStateMachineEventWithDrain(SM_EVENT_STARTUP);
    return 1;
}

int RunMessageLoop() {
    // Zeroed so that the idle branch, which may read msg.message before a first message arrives,
    // sees no WM_QUIT.
    MSG msg = {};
    for (;;) {
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) break;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        } else {
            if (msg.message == WM_QUIT) break;
            // The queue was just found empty, so the thread sleeps until something new arrives
            // instead of spinning.
            WaitMessage();
        }
    }
    // WM_QUIT carries in wParam the exit code given to PostQuitMessage.
    return static_cast<int>(msg.wParam);
}
