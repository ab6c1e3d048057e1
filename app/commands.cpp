// Menu commands and the WM_COMMAND ids other programs may post.
#include <windows.h>
#include <dshow.h>

#include "app/globals.h"
#include "app/messages.h"
#include "still/still.h"
#include "capfile/capfile.h"
#include "base/errorbox.h"
#include "base/trace.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/options.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "ui/zoom.h"

HWND hwndQuickResolution;

namespace {
const char kTrayWindow[] = "Kovra UVC Tray";

void SetStillRoute(int k) {
    fUseStillPin = (nStiMethod == 2 && gcap.afVendorDevice[k] == 0);
    fVendorDevice = gcap.afVendorDevice[k];
}

// Stops the preview, flips a graph-shaping flag, tears the graph down and
// brings the preview back with the new shape.
void ToggleAndRebuild(int* flag) {
    if (gcap.fPreviewing) StopPreview();
    *flag = !*flag;
    if (gcap.fCaptureGraphBuilt || gcap.fPreviewGraphBuilt) DismantleGraph();
    RebuildPreviewIfWanted();
}

LRESULT StartCapture() {
    if (DeleteCaptureFile(gcap.szCaptureFile)) return 1;
    if (gcap.fPreviewing) StopPreview();
    if (gcap.fPreviewGraphBuilt) DismantleGraph();
    if (BuildRecordGraph()) {
        StartRecord();
    } else {
        // The camera that is open stays, with its own still route; the
        // preview comes back only when it is wanted.
        RebuildPreviewIfWanted();
    }
    return 0;
}

void TogglePreview() {
    if (!gcap.pVideoDeviceFilter) return;
    gcap.fWantPreview = !gcap.fWantPreview;
    if (gcap.fWantPreview) {
        BuildPreviewGraph();
        StartPreview();
        return;
    }
    StopPreview();
    if (fUsingEvr)
        ClearVideoArea();
    else if (gcap.pVideoWindow)
        gcap.pVideoWindow->put_Visible(OAFALSE);
}

void SetMasterStream(long stream) {
    if (!gcap.pAviMux) return;
    if (gcap.pAviMux->SetMasterStream(stream) != S_OK) ShowErrorBox("SetMasterStream failed!");
}

void OpenQuickResolution(HWND hwnd) {
    if (hwndQuickResolution) return;
    hwndQuickResolution =
        CreateDialogParamA(hInst, MAKEINTRESOURCEA(IDD_QUICKRESOLUTION), hwnd, QuickResolutionDlgProc, 0);
    if (!hwndQuickResolution) return;
    FillQuickResolutionLists(hwndQuickResolution);
    SetWindowPos(hwndQuickResolution, nullptr, 250, 0, 0, 0, SWP_NOSIZE);
    ShowWindow(hwndQuickResolution, SW_SHOW);
}

void ChooseStillFormat(HWND hwnd, UINT id) {
    if (id > IDM_STILL_FORMAT_BASE) {
        fStreamCheckPending = 0;
        KillTimer(hwndMain, CHECK_STREAM_RUN_TIMER);
        // A format the device refuses (or that is not listed) leaves the one
        // in use, and its mark, as they were.
        if (!SetStillFormat(static_cast<int>(id) - IDM_STILL_FORMAT_FIRST)) return;
    }
    HMENU options = GetSubMenu(GetMenu(hwnd), 2);
    UINT last = IDM_STILL_FORMAT_BASE + static_cast<UINT>(GetStillFormatCount());
    if (last > IDM_STILL_FORMAT_LAST) last = IDM_STILL_FORMAT_LAST;
    for (UINT item = IDM_STILL_FORMAT_BASE; item <= last; ++item)
        CheckMenuItem(options, item, MF_BYCOMMAND | MF_UNCHECKED);
    CheckMenuItem(options, id, MF_BYCOMMAND | MF_CHECKED);
}
}  // namespace

bool CommandLockedWhileRecording(UINT id) {
    switch (id) {
        case IDM_SET_CAPTURE_FILE:
        case IDM_START_CAPTURE:
        case IDM_CAPTURE_AUDIO:
        case IDM_AUDIO_FORMAT:
        case IDM_PREVIEW:
        case IDM_TIME_LIMIT:
        case IDM_MPEG2_CAPTURE:
            return true;
        case IDM_SNAPSHOT:
            // From the preview stream a snapshot works during a recording too.
            return nStiMethod != 1;
    }
    return (id >= IDM_VIDEO_DEVICE_FIRST && id <= IDM_AUDIO_DEVICE_LAST) ||
           (id >= IDM_OPTION_FIRST && id <= IDM_OPTION_LAST) ||
           (id >= IDM_STILL_FORMAT_BASE && id <= IDM_STILL_FORMAT_LAST);
}

LRESULT HandleCommand(HWND hwnd, UINT, WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    // Other programs may post any command: while a recording runs, what
    // would rebuild its graph, change its file or its devices waits, as the
    // grayed menu items do.
    if (gcap.fCapturing && CommandLockedWhileRecording(id)) {
        Trace("Command %u ignored while recording\n", id);
        return 0;
    }
    if (id >= IDM_VIDEO_DEVICE_FIRST && id <= IDM_VIDEO_DEVICE_LAST) {
        const int k = static_cast<int>(id - IDM_VIDEO_DEVICE_FIRST);
        // A device came or went since the list was made: the command picks
        // from the devices there are now, as the opened menu would show
        // them, never a camera that is gone.
        BuildDevicesMenu();
        // An empty slot names no device: the open one stays.
        if (!gcap.apVideoMonikers[k]) return 0;
        // A removal still queued is the going of the camera this choice
        // replaces (only the open camera's going is queued), and the camera
        // chosen is listed, so plugged: acted on after the choice, it would
        // close the camera the user has just opened. The restarts queued
        // with it were asked for that camera's stream, and go with it, as
        // the removal would have dropped them.
        if (DropQueuedRemovals()) {
            Trace("Device chosen while the open device's removal waited\n");
            DropQueuedRestarts();
        }
        SetStillRoute(k);
        BuildPreviewGraphRetryCount = 3;
        ChooseDevices(gcap.apVideoMonikers[k], gcap.pAudioMoniker);
        return 0;
    }
    if (id >= IDM_AUDIO_DEVICE_FIRST && id <= IDM_AUDIO_DEVICE_LAST) {
        BuildDevicesMenu();
        ListPendingAudioDevices();
        IMoniker* audio = gcap.apAudioMonikers[id - IDM_AUDIO_DEVICE_FIRST];
        if (!audio) return 0;
        ChooseDevices(gcap.pVideoMoniker, audio);
        return 0;
    }
    if (id >= IDM_OPTION_FIRST && id <= IDM_OPTION_LAST) {
        HandleOptionCommand(static_cast<int>(id));
        return 0;
    }
    if (id >= IDM_STILL_FORMAT_BASE && id <= IDM_STILL_FORMAT_LAST) {
        ChooseStillFormat(hwnd, id);
        return 0;
    }
    switch (id) {
        case IDM_EXIT:
            PostMessageA(hwndMain, WM_CLOSE, 0, 0);
            break;
        case IDM_SET_CAPTURE_FILE:
            SetCaptureFile(hwnd);
            break;
        case IDM_START_CAPTURE:
            return StartCapture();
        case IDM_STOP_CAPTURE:
            StopRecord();
            RebuildPreviewIfWanted();
            break;
        case IDM_CAPTURE_AUDIO:
            ToggleAndRebuild(&gcap.fCaptureAudio);
            break;
        case IDM_AUDIO_FORMAT:
            SelectAudioFormat();
            break;
        case IDM_PREVIEW:
            TogglePreview();
            break;
        case IDM_ABOUT:
            DialogBoxParamA(hInst, MAKEINTRESOURCEA(IDD_ABOUT), hwnd, AboutDlgProc, 0);
            break;
        case IDM_MASTER_NONE:
            SetMasterStream(-1);
            break;
        case IDM_MASTER_AUDIO:
            SetMasterStream(1);
            break;
        case IDM_MASTER_VIDEO:
            SetMasterStream(0);
            break;
        case IDM_TIME_LIMIT:
            DialogBoxParamA(hInst, MAKEINTRESOURCEA(IDD_TIMELIMIT), hwnd, TimeLimitDlgProc, 0);
            break;
        case IDM_MPEG2_CAPTURE:
            ToggleAndRebuild(&gcap.fMpeg2Capture);
            break;
        case IDM_SNAPSHOT:
            PushStateMachineEventWithDrain(SM_EVENT_SNAPSHOT);
            break;
        case IDM_FULLSCREEN:
            if (gcap.pVideoWindow) gcap.pVideoWindow->put_FullScreenMode(OATRUE);
            break;
        case IDM_EFFECT:
            if (HWND tray = FindWindowA(nullptr, kTrayWindow)) PostMessageA(tray, msgTurnOn, 0, 0);
            break;
        case IDM_DEBUG:
            OpenQuickResolution(hwnd);
            break;
        case IDM_ZOOM_OUT:
            DigitalZoom(1);
            break;
        case IDM_ZOOM_IN:
            DigitalZoom(2);
            break;
        case IDM_CAPTURE_ERROR:
            CaptureErrorHandle(static_cast<HRESULT>(lParam));
            break;
    }
    return 0;
}
