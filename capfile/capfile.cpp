// The capture file: choosing it, removing an old one before recording, and
// the free-space guard while recording.
#include "capfile/capfile.h"

#include <commdlg.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "app/globals.h"
#include "base/errorbox.h"
#include "capfile/avifix.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "resources/resource.h"

// Only two spellings are recognised, so "clip.Avi" becomes "clip.Avi.avi". Names of 4 characters
// or fewer return before tail is formed, which keeps tail inside the buffer.
void AddAviExtension(char* name, size_t size) {
    if (!name) return;
    const size_t len = std::strlen(name);
    if (len <= 4) return;
    const char* tail = name + len - 4;
    if (std::strcmp(tail, ".avi") == 0 || std::strcmp(tail, ".AVI") == 0) return;
    // Room is needed for 4 characters and the terminator: with size 260 a 255-character name grows
    // to 259 and fits, while one of 256 is left as it is.
    if (len + 4 < size) std::memcpy(name + len, ".avi", 5);
}

// The dialog edits a local copy of the current name, so cancelling leaves buffer untouched. buffer
// may be gcap.szCaptureFile itself, as SetCaptureFile passes it.
BOOL AskCaptureFileName(HWND owner, char* buffer, int size) {
    if (!buffer || size <= 0) return FALSE;
    char file[MAX_PATH];
    std::snprintf(file, sizeof file, "%s", gcap.szCaptureFile);
    char dir[MAX_PATH];
    std::snprintf(dir, sizeof dir, "%s", gcap.szCaptureFile);
    // Keeps the trailing backslash: "C:\Clips\a.avi" gives the starting folder "C:\Clips\".
    if (char* slash = std::strrchr(dir, '\\')) slash[1] = '\0';
    char title[256];
    LoadResString(IDS_SET_CAPTURE_FILE, title, sizeof title);

    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = "Microsoft AVI\0*.avi\0\0";
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrTitle = title;
    ofn.lpstrInitialDir = dir;
    ofn.Flags = OFN_NOREADONLYRETURN | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetSaveFileNameA(&ofn)) return FALSE;
    std::snprintf(buffer, static_cast<size_t>(size), "%s", file);
    return TRUE;
}

BOOL SetCaptureFile(HWND owner) {
    if (!gcap.szCaptureFile[0]) {
        char folder[MAX_PATH] = "";
        if (fImgSaveFolderSet) {
            std::snprintf(folder, sizeof folder, "%s", szImgSaveFolder);
            CreateDirectoryA(folder, nullptr);
        } else {
            SHGetSpecialFolderPathA(nullptr, folder, CSIDL_MYPICTURES, TRUE);
        }
        // The "\." ending gives AskCaptureFileName a last backslash to cut at, so the dialog's
        // starting directory is the folder itself and not its parent.
        std::snprintf(gcap.szCaptureFile, sizeof gcap.szCaptureFile, "%s\\.", folder);
    }
    if (!AskCaptureFileName(owner, gcap.szCaptureFile, sizeof gcap.szCaptureFile)) {
        // Cancelling drops the name, even one that was set before, so the next call starts from
        // the default folder again.
        gcap.szCaptureFile[0] = '\0';
        return FALSE;
    }
    AddAviExtension(gcap.szCaptureFile, sizeof gcap.szCaptureFile);
    SetMainWindowTitle();
    if (gcap.pFileSink) {
        WCHAR wide[MAX_PATH] = {};
        MultiByteToWideChar(CP_ACP, 0, gcap.szCaptureFile, -1, wide, MAX_PATH - 1);
        gcap.pFileSink->SetFileName(wide, nullptr);
    }
    return TRUE;
}

BOOL DeleteCaptureFile(const char* name) {
    if (!name || GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES) return FALSE;
    // Opening with share mode 0 fails while another handle has the file open, so a file in use is
    // reported instead of being merely marked for deletion.
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        // This handle shares nothing, so DeleteFileA would fail while it is open.
        CloseHandle(file);
        if (DeleteFileA(name)) return FALSE;
    }
    ShowErrorWithSystemText(IDS_STOP_RECORD, 0);
    return TRUE;
}

BOOL CheckDiskSpace(int mode) {
    char root[4] = {};
    // The first three characters of a drive path are its root: "D:\Clips\a.avi" gives "D:\".
    std::memcpy(root, gcap.szCaptureFile, 3);
    ULARGE_INTEGER available = {};
    const BOOL ok = GetDiskFreeSpaceExA(root, &available, nullptr, nullptr);
    if (mode == 1) {
        // Without an answer there is no limit, so the recording is not stopped.
        gcap.qwFreeSpaceLimit =
            ok ? (available.QuadPart < FREE_SPACE_FLOOR ? available.QuadPart : FREE_SPACE_FLOOR) : 0;
        return ok;
    }
    // With 500 MB free at the start the limit is 20971520 bytes; with only 5 MB free it is those 5
    // MB, so the check trips once the space shrinks at all. A limit of 0 or a failed query never
    // reports a shortage.
    if (mode == 2) return ok && available.QuadPart < gcap.qwFreeSpaceLimit;
    return FALSE;
}

INT_PTR CALLBACK ReadyToCaptureDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            SetDlgItemTextA(hwnd, IDC_CAPFILENAME, gcap.szCaptureFile);
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    EndDialog(hwnd, 1);
                    return TRUE;
                case IDCANCEL:
                    EndDialog(hwnd, 0);
                    return TRUE;
            }
            break;
    }
    return FALSE;
}

INT_PTR CALLBACK TimeLimitDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG: {
            char text[16];
            std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(gcap.dwTimeLimit));
            SetDlgItemTextA(hwnd, IDC_TIMELIMIT_EDIT, text);
            CheckDlgButton(hwnd, IDC_USETIMELIMIT, gcap.fUseTimeLimit ? BST_CHECKED : BST_UNCHECKED);
            return TRUE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK: {
                    BOOL number = FALSE;
                    const UINT seconds = GetDlgItemInt(hwnd, IDC_TIMELIMIT_EDIT, &number, FALSE);
                    // Empty, non-numeric or too large text leaves number FALSE and stores 0. Both
                    // settings change only under IDOK, so Cancel keeps the old ones.
                    gcap.dwTimeLimit = number ? seconds : 0;
                    gcap.fUseTimeLimit = IsDlgButtonChecked(hwnd, IDC_USETIMELIMIT) == BST_CHECKED;
                    EndDialog(hwnd, 1);
                    break;
                }
                case IDCANCEL:
                    EndDialog(hwnd, 0);
                    break;
            }
            return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK AboutDlgProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            return TRUE;
        case WM_COMMAND:
            EndDialog(hwnd, 1);
            return TRUE;
    }
    return FALSE;
}

// Timer values of 1000 at the start, 1500 at the first frame and 11500 at the stop give 10000 ms.
// A result of 1 does not tell whether a new scale was written, as no outcome is requested.
int UpdateCaptureFileFrameRate(const char* szFile) {
    const DWORD recordingMs = RecordingTimeMs(gcap.dwCapStartTime, gcap.dwFirstFrameTime, gcap.dwCapStopTime);
    if (FixAviFrameRate(szFile, recordingMs) == 0) {
        ShowErrorBox("can't update FrameRate [%s]", szFile);
        return 0;
    }
    return 1;
}
