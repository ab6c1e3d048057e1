// A stand-in main window for testing the driver itself: the same class atom,
// status bar classes and dialogs as the program, and it writes every message
// the driver sends into its status pane so the test can see exactly what
// arrived in the other process.
#include <windows.h>

#include <dbt.h>

#include <cstdio>

#include "resources/resource.h"

namespace {

// Shows a main window whose status pane is its report to the test. MainProc turns a message it
// handles into a line of text and Show overwrites the pane with it, so only the latest report can
// be read. The time limit command opens a modal dialog instead; TimeLimitProc keeps the accepted
// answer in globals and reports through the same pane. WinMain registers the window classes before
// it creates the window, the bar and the pane inside it, then pumps messages until the window is
// destroyed.
HWND gMain;
HWND gPane;
// Lasts as long as the process and changes only on OK: after 25 is accepted, a reopened dialog
// shows 25, not 7.
UINT gTimeLimit = 7;
bool gUseTimeLimit;

void Show(const char* text) { SetWindowTextA(gPane, text); }

INT_PTR CALLBACK TimeLimitProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    if (msg == WM_INITDIALOG) {
        SetDlgItemInt(dlg, IDC_TIMELIMIT_EDIT, gTimeLimit, FALSE);
        CheckDlgButton(dlg, IDC_USETIMELIMIT, gUseTimeLimit ? BST_CHECKED : BST_UNCHECKED);
        return TRUE;
    }
    if (msg != WM_COMMAND) return FALSE;
    if (LOWORD(wp) == IDOK) {
        gTimeLimit = GetDlgItemInt(dlg, IDC_TIMELIMIT_EDIT, nullptr, FALSE);
        gUseTimeLimit = IsDlgButtonChecked(dlg, IDC_USETIMELIMIT) == BST_CHECKED;
        char buf[64];
        std::snprintf(buf, sizeof buf, "limit %u use %d", gTimeLimit, gUseTimeLimit ? 1 : 0);
        Show(buf);
        EndDialog(dlg, 1);
    } else if (LOWORD(wp) == IDCANCEL) {
        Show("limit cancelled");
        EndDialog(dlg, 0);
    }
    return TRUE;
}

LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // snprintf cuts a text at 599 characters, so a 900-character device path reaches the pane
    // without its end and closing bracket.
    char buf[600];
    switch (msg) {
        case WM_COMMAND:
            if (LOWORD(wp) == IDM_TIME_LIMIT) {
                DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_TIMELIMIT), hwnd, TimeLimitProc, 0);
            } else {
                std::snprintf(buf, sizeof buf, "command %u lparam %ld", LOWORD(wp), static_cast<long>(lp));
                Show(buf);
            }
            return 0;
        case WM_POWERBROADCAST:
            std::snprintf(buf, sizeof buf, "power %u", static_cast<unsigned>(wp));
            Show(buf);
            // Goes on to DefWindowProcA, so a suspend query gets the system's default answer.
            break;
        case WM_ENDSESSION:
            std::snprintf(buf, sizeof buf, "endsession %u %#lx", static_cast<unsigned>(wp),
                          static_cast<unsigned long>(lp));
            Show(buf);
            return 0;
        case WM_DEVICECHANGE: {
            auto* h = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
            // The header's type decides the layout: the class and name are read only from an
            // interface notification.
            if (h && h->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                auto* d = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(lp);
                const GUID& g = d->dbcc_classguid;
                // The size is printed as the message states it, not measured from the name, so the
                // test can compare the two.
                std::snprintf(buf, sizeof buf, "device %#x size %lu class %08lX-%04X name [%s]",
                              static_cast<unsigned>(wp), d->dbcc_size, g.Data1, g.Data2, d->dbcc_name);
            } else if (h) {
                std::snprintf(buf, sizeof buf, "device %#x type %lu", static_cast<unsigned>(wp), h->dbch_devicetype);
            } else {
                std::snprintf(buf, sizeof buf, "device %#x", static_cast<unsigned>(wp));
            }
            Show(buf);
            return TRUE;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR cmdLine, int show) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = MainProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = MAKEINTATOM(IDC_MAINCLASS);
    if (!RegisterClassA(&wc)) return 1;
    // Default handling is enough for the bar and the pane: it stores the text that SetWindowTextA
    // sets.
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "StatusClass";
    RegisterClassA(&wc);
    wc.lpszClassName = "SText";
    RegisterClassA(&wc);

    gMain = CreateWindowExA(0, MAKEINTATOM(IDC_MAINCLASS), *cmdLine ? cmdLine : "Echo", WS_OVERLAPPEDWINDOW,
                            CW_USEDEFAULT, 0, 320, 300, nullptr, nullptr, inst, nullptr);
    HWND bar =
        CreateWindowExA(0, "StatusClass", "", WS_CHILD | WS_VISIBLE, 0, 250, 300, 20, gMain, nullptr, inst, nullptr);
    gPane = CreateWindowExA(0, "SText", "ready", WS_CHILD | WS_VISIBLE, 2, 1, 296, 18, bar, reinterpret_cast<HMENU>(1),
                            inst, nullptr);
    // A failed bar is caught here too, as a WS_CHILD window cannot be created without a parent.
    if (!gMain || !gPane) return 1;
    ShowWindow(gMain, show);

    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    // This is the 0 that WM_DESTROY passed to PostQuitMessage.
    return static_cast<int>(m.wParam);
}
