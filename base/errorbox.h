// The one modeless error box (dialog 153). A newer message replaces the
// text of the box that is already open.
#pragma once
#include <windows.h>

#define ERROR_TEXT_SIZE 2048
extern char szErrorText[ERROR_TEXT_SIZE];

// Called off the main window's thread (a streaming thread), the text is
// handed to that thread and shown there.
void ShowErrorBox(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Shows the text ShowErrorBox handed over from another thread, if one
// waits (CONTROL_SHOW_TEXT); otherwise does nothing.
void ShowPendingErrorText();
// String id (0 = none) and two line feeds, then the system's text for
// code (0 = the thread's last error).
void ShowErrorWithSystemText(UINT id, DWORD code);
void ShowMessageById(UINT id);
INT_PTR CALLBACK ErrorBoxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The open error box, or null.
HWND ErrorBoxWindow();
// Closes the open error box as its OK button would.
void CloseErrorBox();

// Composes the text ShowErrorWithSystemText shows: heading (may be null or
// empty), "\n\n" after a heading, then the system text of code.
void ComposeSystemErrorText(char* out, size_t size, const char* heading, DWORD code);
