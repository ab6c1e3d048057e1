// The status bar: a "StatusClass" container with one "SText" text pane.
#pragma once
#include <windows.h>

extern HBRUSH hbrStatusHilite;
extern HBRUSH hbrStatusShadow;
extern HFONT hStatusFont;
extern int nStatusHeight;
extern int nStatusTextExtent;
extern int nStatusTextExtentY;
extern int fStatusMeasureRequest;
extern int fStatusTextOverflow;

#define STATUS_PANE_ID 1

int StatusBarRegisterClasses(HINSTANCE hInstance, HINSTANCE hPrevInstance);
void StatusBarInit();
void StatusBarFree();
int StatusBarGetHeight();
void SetStatusText(HWND hwndStatusBar, const char* text);
// Copies the pane's text into buf (always terminated).
void GetStatusText(HWND hwndStatusBar, char* buf, int size);
void StatusBarResetScroll();
void StatusBarRequestMeasure();

LRESULT CALLBACK StatusBarWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK StatusTextWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void StatusTextPaint(HWND hwnd, HDC hdc);
