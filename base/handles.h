// Process-wide handles, written once at start-up: the program's instance,
// its main window and the main window's status bar; and the program's
// string table, read in the user-interface language.
#pragma once
#include <windows.h>

extern HINSTANCE hInst;
extern HWND hwndMain;
extern HWND hwndStatus;

// Loads string resource id in the user-interface language into buf (always
// terminated; empty when the string is missing). Returns the length.
int LoadResString(UINT id, char* buf, int size);
