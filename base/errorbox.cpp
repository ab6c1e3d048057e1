// The single modeless error box. Only one exists at a time; a newer
// message overwrites the text of the open one in place.
#include "base/errorbox.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/handles.h"
#include "base/messages.h"
#include "resources/resource.h"

char szErrorText[ERROR_TEXT_SIZE];

namespace {
// The box is tracked by its own handle: a window of another program that
// happens to be titled "Error" must never receive our text or be closed.
HWND hwndErrorBox;

// A text composed on another thread waits here for the window's thread. The
// message that wakes that thread carries no pointer: any program may post
// the same message, and nothing it sends is ever read as memory.
SRWLOCK pendingLock = SRWLOCK_INIT;
char szPendingText[ERROR_TEXT_SIZE];
bool fTextPending;

void ShowErrorTextLiteral() {
    szErrorText[ERROR_TEXT_SIZE - 1] = '\0';
    if (hwndErrorBox && IsWindow(hwndErrorBox)) {
        SetDlgItemTextA(hwndErrorBox, IDC_ERRORTEXT, szErrorText);
        return;
    }
    hwndErrorBox = CreateDialogParamA(hInst, MAKEINTRESOURCEA(IDD_ERRORBOX), hwndMain, ErrorBoxDlgProc, 0);
    if (!hwndErrorBox) return;  // the message is lost, nothing else happens
    SetDlgItemTextA(hwndErrorBox, IDC_ERRORTEXT, szErrorText);
    SetWindowPos(hwndErrorBox, nullptr, 250, 250, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(hwndErrorBox, SW_SHOW);
}

bool OffWindowThread() {
    return hwndMain && IsWindow(hwndMain) && GetWindowThreadProcessId(hwndMain, nullptr) != GetCurrentThreadId();
}

void SetErrorText(const char* text) {
    if (text != szErrorText) std::snprintf(szErrorText, sizeof szErrorText, "%s", text ? text : "");
}
}  // namespace

HWND ErrorBoxWindow() {
    if (hwndErrorBox && !IsWindow(hwndErrorBox)) hwndErrorBox = nullptr;
    return hwndErrorBox;
}

void CloseErrorBox() {
    if (HWND box = ErrorBoxWindow()) SendMessageA(box, WM_COMMAND, IDOK, 0);
}

void ShowErrorBox(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (OffWindowThread()) {
        // A box made on a streaming thread would have no message loop behind
        // it; the window's own thread shows it instead. A newer text replaces
        // one not shown yet, as it would in an open box.
        AcquireSRWLockExclusive(&pendingLock);
        std::vsnprintf(szPendingText, sizeof szPendingText, fmt ? fmt : "", ap);
        fTextPending = true;
        ReleaseSRWLockExclusive(&pendingLock);
        va_end(ap);
        PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_SHOW_TEXT, 0);
        return;
    }
    std::vsnprintf(szErrorText, sizeof szErrorText, fmt ? fmt : "", ap);
    va_end(ap);
    ShowErrorTextLiteral();
}

void ShowPendingErrorText() {
    char text[ERROR_TEXT_SIZE];
    AcquireSRWLockExclusive(&pendingLock);
    const bool pending = fTextPending;
    if (pending) std::memcpy(text, szPendingText, sizeof text);
    fTextPending = false;
    ReleaseSRWLockExclusive(&pendingLock);
    if (pending) ShowErrorBox("%s", text);
}

void ComposeSystemErrorText(char* out, size_t size, const char* heading, DWORD code) {
    if (!out || size == 0) return;
    out[0] = '\0';
    size_t used = 0;
    if (heading) {
        std::snprintf(out, size, "%s\n\n", heading);
        used = std::strlen(out);
    }
    char* system = nullptr;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                   code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&system), 0, nullptr);
    if (system) {
        if (used < size) std::snprintf(out + used, size - used, "%s", system);
        LocalFree(system);
    }
}

void ShowErrorWithSystemText(UINT id, DWORD code) {
    // Taken first: loading the heading must not replace the error explained.
    if (code == 0) code = GetLastError();
    char heading[512];
    if (id != 0) LoadResString(id, heading, sizeof heading);
    ComposeSystemErrorText(szErrorText, sizeof szErrorText, id != 0 ? heading : nullptr, code);
    ShowErrorTextLiteral();
}

void ShowMessageById(UINT id) {
    char text[1024];
    // Any program may post a message id; one the program has no text for
    // shows nothing rather than an empty box.
    if (LoadResString(id, text, sizeof text) == 0) return;
    SetErrorText(text);
    ShowErrorTextLiteral();
}

INT_PTR CALLBACK ErrorBoxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                case IDCANCEL:
                case 16:
                    DestroyWindow(hwnd);
                    return TRUE;
            }
            break;
        case WM_DESTROY:
            if (hwnd == hwndErrorBox) hwndErrorBox = nullptr;
            break;
    }
    return FALSE;
}
