// Process-wide state of the application shell, written once at start-up.
#pragma once
#include <windows.h>

#include "base/handles.h"

extern HDEVNOTIFY hDevNotify;
typedef BOOL(WINAPI* PFN_UNREGISTER_DEVICE_NOTIFICATION)(HDEVNOTIFY);
extern PFN_UNREGISTER_DEVICE_NOTIFICATION pfnUnregisterDeviceNotification;
extern UINT msgTurnOn;  // registered window message "TurnOn"

// Start-up and the main window.
int AppInit(HINSTANCE hInstance, HINSTANCE hPrevInstance, int nCmdShow);
int CreateMainWindow(HINSTANCE hInstance, HINSTANCE hPrevInstance, int nCmdShow);
void SetMainWindowTitle();
void SelectThreadLocale();
int IsWindowsXP();
// Runs the message loop until WM_QUIT; returns its wParam.
int RunMessageLoop();

LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HandleControlMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HandleCommand(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// True for the commands the menu grays while a recording runs: they would
// rebuild the graph, change the capture file or the devices, or open what
// the recording holds. HandleCommand ignores them then.
bool CommandLockedWhileRecording(UINT id);
void ClearVideoArea();

// Start-up half: clears the run-time state, reads every setting and the
// registry values, and sets up the Debug menu item, the scrolling timer
// and the driver key search.
void ReadSettings();
// Shutdown half: unregisters notifications, releases the graph, writes the
// registry values.
void SaveSettingsAndRelease();

// Handle of the modeless Quick Resolution dialog while it is open.
extern HWND hwndQuickResolution;
