// Still images are not available yet: snapshots, still formats and the
// Quick Resolution dialog say so in the trace and do nothing. Each entry
// goes away when its real definition arrives.
#include "app/globals.h"
#include "base/trace.h"
#include "still/still.h"

void CapturePreviewStream() { Trace("CapturePreviewStream: snapshots are not available yet\n"); }

void TriggerStillPin() { Trace("TriggerStillPin: snapshots are not available yet\n"); }

int GetStillFormatCount() { return 0; }

void SetStillFormat(int index) { Trace("SetStillFormat(%d): still formats are not available yet\n", index); }

void FillQuickResolutionLists(HWND) { Trace("FillQuickResolutionLists: format lists are not available yet\n"); }

unsigned char nSnapshotRetries;
int nStillFormatIndex;

HRESULT AddPreviewGrabber() {
    Trace("AddPreviewGrabber: the preview grabber is not available yet\n");
    return E_NOTIMPL;
}

void AddStillGrabber() { Trace("AddStillGrabber: the still grabber is not available yet\n"); }

void BuildStillFormatList() {}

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
