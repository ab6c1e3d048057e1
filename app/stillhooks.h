// Still-image entry points the shell calls (snapshots, still formats and
// the Quick Resolution dialog).
#pragma once
#include <windows.h>

void CapturePreviewStream();
void TriggerStillPin();
int GetStillFormatCount();
void SetStillFormat(int index);
void FillQuickResolutionLists(HWND hDlg);
INT_PTR CALLBACK QuickResolutionDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
