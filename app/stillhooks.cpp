// Placeholders for the still-image entry points until that code joins the
// application; each goes away when its real definition arrives.
#include "app/stillhooks.h"

#include "app/globals.h"

void CapturePreviewStream() {}

void TriggerStillPin() {}

int GetStillFormatCount() { return 0; }

void SetStillFormat(int) {}

void FillQuickResolutionLists(HWND) {}

unsigned char nSnapshotRetries;
int nStillFormatIndex;

HRESULT AddPreviewGrabber() { return E_NOTIMPL; }

void AddStillGrabber() {}

void BuildStillFormatList() {}

void Setting_Preview_Format(int, int, const GUID&) {}

INT_PTR CALLBACK QuickResolutionDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) {
        DestroyWindow(hDlg);
        hwndQuickResolution = nullptr;
      }
      return TRUE;
  }
  return FALSE;
}
