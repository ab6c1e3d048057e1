// The Quick Resolution dialog and preview format changes are not available
// yet: they say so in the trace and do nothing. Each entry goes away when
// its real definition arrives.
#include "app/globals.h"
#include "base/trace.h"
#include "still/still.h"

void FillQuickResolutionLists(HWND) { Trace("FillQuickResolutionLists: format lists are not available yet\n"); }

void Setting_Preview_Format(int nWidth, int nHeight, const GUID&) {
    Trace("Setting_Preview_Format(%d, %d): format changes are not available yet\n", nWidth, nHeight);
}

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
