// The status bar: a container window with one text pane drawn on a
// button-face background with a sunken edge. It also measures its text so
// the scrolling text knows when the text has left the pane.
#include "ui/statusbar.h"

#include <cstring>

#include "ui/paint.h"

// The highlight brush paints the right and bottom lines of the pane's edge, the shadow brush the
// left and top ones.
HBRUSH hbrStatusHilite;
HBRUSH hbrStatusShadow;
HFONT hStatusFont;
int nStatusHeight;
// Text width saved by the last measuring paint, or 0 after StatusBarResetScroll. StatusTextPaint
// adds it to the pane width when it tests for overflow.
int nStatusTextExtent;
int nStatusTextExtentY;
int fStatusMeasureRequest;
// Recomputed by each StatusTextPaint and read by ScrollStatusText on a later tick.
int fStatusTextOverflow;

namespace {
const char kStatusClass[] = "StatusClass";
const char kTextClass[] = "SText";
// Includes the terminator, so text past 499 characters is neither drawn nor measured.
const int kMaxDrawnText = 500;

bool ownFont;  // the stock fallback font must not be deleted
}  // namespace

// Takes the bar height as one and a half font heights, rounded down: a tmHeight of 13 gives 19.
// The handles are overwritten, so a repeated call needs StatusBarFree first or the old objects
// leak.
void StatusBarInit() {
    hbrStatusHilite = CreateSolidBrush(GetSysColor(COLOR_BTNHIGHLIGHT));
    hbrStatusShadow = CreateSolidBrush(GetSysColor(COLOR_BTNSHADOW));
    hStatusFont = CreateFontA(12, 0, 0, 0, 400, FALSE, FALSE, FALSE, 0, 0, 0, 0, 0x32, "Helv");
    ownFont = hStatusFont != nullptr;
    if (!hStatusFont) hStatusFont = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, hStatusFont);
    TEXTMETRICA tm = {};
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    nStatusHeight = tm.tmHeight * 3 / 2;
}

// Clearing the handles makes a second call harmless and lets a later paint fall back on the system
// font.
void StatusBarFree() {
    if (hbrStatusHilite) DeleteObject(hbrStatusHilite);
    if (hbrStatusShadow) DeleteObject(hbrStatusShadow);
    if (hStatusFont && ownFont) DeleteObject(hStatusFont);
    hbrStatusHilite = nullptr;
    hbrStatusShadow = nullptr;
    hStatusFont = nullptr;
    ownFont = false;
}

// The font is created first, so StatusBarGetHeight has its value before a bar window exists.
// Returns 0 if either class fails to register.
int StatusBarRegisterClasses(HINSTANCE hInstance, HINSTANCE hPrevInstance) {
    StatusBarInit();
    if (hPrevInstance) return 1;
    WNDCLASSA wc = {};
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpfnWndProc = StatusBarWndProc;
    wc.lpszClassName = kStatusClass;
    if (!RegisterClassA(&wc)) return 0;
    wc.lpfnWndProc = StatusTextWndProc;
    wc.lpszClassName = kTextClass;
    if (!RegisterClassA(&wc)) return 0;
    return 1;
}

int StatusBarGetHeight() { return nStatusHeight; }

void SetStatusText(HWND hwndStatusBar, const char* text) {
    SetWindowTextA(GetDlgItem(hwndStatusBar, STATUS_PANE_ID), (text && text[0]) ? text : "");
}

void GetStatusText(HWND hwndStatusBar, char* buf, int size) {
    if (!buf || size <= 0) return;
    buf[0] = '\0';
    GetWindowTextA(GetDlgItem(hwndStatusBar, STATUS_PANE_ID), buf, size);
    buf[size - 1] = '\0';
}

void StatusBarResetScroll() {
    nStatusTextExtent = 0;
    nStatusTextExtentY = 0;
}

// Only sets a flag, because measuring needs a device context with the font selected; the next
// StatusTextPaint does it and clears the flag.
void StatusBarRequestMeasure() { fStatusMeasureRequest = 1; }

LRESULT CALLBACK StatusBarWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            HINSTANCE inst = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(hwnd, GWLP_HINSTANCE));
            HWND pane = CreateWindowExA(0, kTextClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, hwnd,
                                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(STATUS_PANE_ID)), inst, nullptr);
            // Returning -1 makes the creation of the container fail, so no bar exists without its
            // pane.
            if (!pane) return -1;
            break;
        }
        case WM_DESTROY:
            StatusBarFree();
            break;
        case WM_SIZE: {
            RECT rc;
            GetClientRect(hwnd, &rc);
            // The pane is created with no size and gets it here: a 400 by 18 client area gives a
            // 396 by 16 pane at (2, 1).
            MoveWindow(GetDlgItem(hwnd, STATUS_PANE_ID), 2, 1, rc.right - 4, rc.bottom - 2, TRUE);
            break;
        }
        case WM_PAINT:
            PaintNothing(hwnd);
            break;
        case WM_SYSCOLORCHANGE:
            // The brushes hold the old system colours, so they are freed and created again; the
            // text and face colours are read at each paint.
            StatusBarFree();
            StatusBarInit();
            InvalidateRect(GetDlgItem(hwnd, STATUS_PANE_ID), nullptr, FALSE);
            break;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK StatusTextWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SETTEXT:
            // The text must be stored before the repaint. UpdateWindow then paints a visible pane
            // at once, so the overflow flag matches this text by the next tick.
            DefWindowProcA(hwnd, message, wParam, lParam);
            InvalidateRect(hwnd, nullptr, FALSE);
            UpdateWindow(hwnd);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            StatusTextPaint(hwnd, dc);
            EndPaint(hwnd, &ps);
            return 0;
        }
        // Skipping the erase avoids flicker; StatusTextPaint covers the whole pane itself with the
        // opaque text rectangle and the four edge lines.
        case WM_ERASEBKGND:
            return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

void StatusTextPaint(HWND hwnd, HDC hdc) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int width = rc.right - rc.left;
    const int height = rc.bottom - rc.top;
    char text[kMaxDrawnText];
    text[0] = '\0';
    GetWindowTextA(hwnd, text, sizeof text);
    const int len = lstrlenA(text);

    SetBkColor(hdc, GetSysColor(COLOR_BTNFACE));
    SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
    HGDIOBJ oldFont = SelectObject(hdc, hStatusFont ? static_cast<HGDIOBJ>(hStatusFont) : GetStockObject(SYSTEM_FONT));
    RECT inner = {rc.left + 1, rc.top + 1, rc.right - 1, rc.bottom - 1};
    ExtTextOutA(hdc, 4, 1, ETO_OPAQUE, &inner, text, static_cast<UINT>(len), nullptr);

    SIZE extent = {};
    GetTextExtentPointA(hdc, text, len, &extent);
    // With no saved width, overflow means the text reaches the pane's edge: a 200 pixel pane
    // overflows at 196. With 50 saved it takes 246, so the leading blanks have pushed the text
    // out. The test comes before the new width is stored, so a measuring paint still compares with
    // the old one.
    fStatusTextOverflow = extent.cx >= nStatusTextExtent + width - 4;
    if (fStatusMeasureRequest) {
        nStatusTextExtent = extent.cx;
        nStatusTextExtentY = extent.cy;
        fStatusMeasureRequest = 0;
    }

    // The edge is drawn after the text because long text is not clipped to the inner rectangle and
    // may run over the right line.
    HGDIOBJ oldBrush = SelectObject(hdc, hbrStatusShadow);
    PatBlt(hdc, rc.left, rc.top, 1, height, PATCOPY);
    PatBlt(hdc, rc.left, rc.top, width, 1, PATCOPY);
    SelectObject(hdc, hbrStatusHilite);
    PatBlt(hdc, rc.right - 1, rc.top + 1, 1, height - 1, PATCOPY);
    PatBlt(hdc, rc.left + 1, rc.bottom - 1, width - 1, 1, PATCOPY);
    SelectObject(hdc, oldBrush);
    SelectObject(hdc, oldFont);
}
