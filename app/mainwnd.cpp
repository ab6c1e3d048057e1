// The main window procedure: layout, menu marks, power and device
// notifications, graph events and the timer table.
#include <windows.h>
#include <dbt.h>
#include <dshow.h>
#include <mmsystem.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "app/devnotify.h"
#include "app/globals.h"
#include "app/messages.h"
#include "base/trace.h"
#include "capfile/capfile.h"
#include "base/errorbox.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graph/hwids.h"
#include "graph/monikerprops.h"
#include "graphext/options.h"
#include "lifecycle/devicelife.h"
#include "lifecycle/statemachine.h"
#include "ui/paint.h"
#include "ui/statusbar.h"
#include "ui/scrolltext.h"
#include "ui/zoom.h"

namespace {
// {65E8773D-8F56-11D0-A3B9-00A0C9223196}
const GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const size_t kMaxDeviceName = 1024;
const LPARAM kDiskFull = static_cast<LPARAM>(0x80070070u);

void Layout() {
    RECT rc;
    GetClientRect(hwndMain, &rc);
    const int bx = GetSystemMetrics(SM_CXBORDER);
    const int by = GetSystemMetrics(SM_CYBORDER);
    const int h = StatusBarGetHeight();
    if (hwndStatus) MoveWindow(hwndStatus, -bx, rc.bottom - (h + by), rc.right + 2 * bx, h + 2 * by, TRUE);
    RECT video = rc;
    video.bottom -= h + by;
    if (fUsingEvr && gcap.pEvrDisplay) {
        gcap.pEvrDisplay->SetVideoPosition(nullptr, &video);
    } else if (gcap.pVideoWindow) {
        gcap.pVideoWindow->SetWindowPosition(0, 0, video.right - video.left, video.bottom - video.top);
    }
}

void ReleaseMonikersOnDestroy() {
    if (gcap.fResumeTimerArmed) {
        KillTimer(hwndMain, RESUME_CHECK_TIMER);
        gcap.fResumeTimerArmed = 0;
    }
    SafeRelease(&gcap.pVideoMoniker);
    SafeRelease(&gcap.pAudioMoniker);
    for (int i = 0; i < MAX_DEVICE_SLOTS; ++i) {
        SafeRelease(&gcap.apVideoMonikers[i]);
        SafeRelease(&gcap.apAudioMonikers[i]);
    }
}

void MarkItem(HMENU menu, UINT id, bool enabled) {
    EnableMenuItem(menu, id, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

void CheckItem(HMENU menu, UINT id, bool checked) {
    CheckMenuItem(menu, id, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
}

void UpdateMenuMarks(HMENU menu) {
    const bool recording = gcap.fCapturing != 0;
    // What the program ignores while recording is what the menu grays then.
    for (UINT id = 1; id <= IDM_STILL_FORMAT_LAST; ++id)
        if (CommandLockedWhileRecording(id)) MarkItem(menu, id, !recording);
    MarkItem(menu, IDM_STOP_CAPTURE, recording);
    MarkItem(menu, IDM_CAPTURE_AUDIO, !recording && gcap.pAudioDeviceFilter);
    CheckItem(menu, IDM_CAPTURE_AUDIO, gcap.fCaptureAudio != 0);
    MarkItem(menu, IDM_AUDIO_FORMAT, RecordsAudio() && !recording);
    CheckItem(menu, IDM_PREVIEW, gcap.fWantPreview != 0);
}

void OnPowerBroadcast(WPARAM event) {
    switch (event) {
        case PBT_APMQUERYSUSPEND:
        case PBT_APMSUSPEND:
            Trace("------suspend------ \n");
            if (!gcap.fSuspended) {
                gcap.fSuspended = 1;
                PushStateMachineEventWithDrain(SM_EVENT_SUSPEND);
            }
            break;
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMEAUTOMATIC:
            Trace("------resume------ \n");
            if (gcap.fSuspended) {
                gcap.fSuspended = 0;
                PushStateMachineEventWithDrain(SM_EVENT_RESUME);
            }
            break;
    }
}

// The state machine opens an arrived camera only from the closed status;
// a queued removal brings it there first, and the start-up event always
// leaves its status closed.
bool ArrivalWillOpen() {
    if (RemovalQueued()) return true;
    // A camera open with its preview switched off (chosen so, or left so by
    // a recording without preview) also rests in the closed status; it stays
    // the current camera, and an arrival must not replace it. Its own removal
    // closes it first, so its return still opens it.
    if (gcap.pVideoDeviceFilter && !gcap.fWantPreview) return false;
    const int status = gStateMachine.nStateMachineStatus;
    return status == SM_STATUS_CLOSED || status == SM_STATUS_STARTUP;
}

// The camera the queued arrivals open: the first one to arrive while none
// was acted on. Its interface path, and the display name its arrival made
// the current device.
std::wstring arrivalPath;
std::string arrivalVdo;
// The open camera's interface path, when it went while another camera's
// arrival waited: that arrival opens its camera in the place of the one
// gone, so the going is not acted on by itself. Should the arriving camera
// go too before its arrival is acted on, the going is acted on then.
std::wstring openGonePath;

void OnDeviceArrival(char* name, const WCHAR* wideName) {
    // While previewing an arrival changes nothing, unless a removal still
    // waits in the queue: the camera came back before the program acted on
    // its going, and dropping the arrival would leave it closed for good.
    if (gcap.fPreviewing && !RemovalQueued()) return;
    if (!ContainsId(name)) return;
    Trace("Get Device ARRIVAL ,Device:[%s]\n", name);
    FindDeviceDriverKey();
    BuildDevicesMenu();
    // The arrival opens the camera only when none is open (or the open one
    // is about to go): a camera arriving beside an open one, with the
    // preview off or during a recording, leaves the current device, its
    // still route and the Preview mark as they are.
    if (!ArrivalWillOpen()) {
        Trace("Get Device ARRIVAL beside the open device, nothing changes\n");
        return;
    }
    // Another camera's arrival still waits (the grace time after a resume,
    // a start under way): that camera arrived first and is the one opened,
    // as it would have been had the program acted on it at once.
    if (ArrivalQueued() && !arrivalPath.empty() && lstrcmpiW(arrivalPath.c_str(), wideName) != 0) {
        Trace("Get Device ARRIVAL while another camera's arrival waits, that camera opens\n");
        return;
    }
    int count = gcap.nVideoDevices;
    if (count > MAX_DEVICE_SLOTS) count = MAX_DEVICE_SLOTS;
    for (int i = 0; i < count; ++i) {
        std::wstring path;
        if (ReadMonikerString(gcap.apVideoMonikers[i], L"DevicePath", path) && ContainsIdW(path.c_str()) &&
            lstrcmpiW(path.c_str(), wideName) == 0) {
            gcap.fWantPreview = 1;
            fUseStillPin = (nStiMethod == 2 && gcap.afVendorDevice[i] == 0);
            fVendorDevice = gcap.afVendorDevice[i];
            RecordCurrentDevices(gcap.apVideoMonikers[i], gcap.pAudioMoniker);
            arrivalPath = path;
            arrivalVdo = szCurVdo;
            openGonePath.clear();
            PushStateMachineEventWithDrain(SM_EVENT_DEVICE_ARRIVAL);
        }
    }
    Trace("Get Device ARRIVAL end \n");
}

void OnDeviceRemoval(const char* name, const WCHAR* wideName) {
    Trace("Get Device REMOVE ,Device:[%s]\n", name);
    // A camera that goes before its arrival is acted on (the grace time
    // after a resume, a start under way ahead of it) is not opened: binding
    // a camera that is gone only ends in an error box, and its return is
    // heard as a new arrival. A restart queued meanwhile (the check after a
    // resume) would open that same camera, and goes with the arrivals.
    std::wstring openPath;
    const bool openHasPath = gcap.pVideoMoniker && ReadMonikerString(gcap.pVideoMoniker, L"DevicePath", openPath);
    if (!arrivalPath.empty() && lstrcmpiW(arrivalPath.c_str(), wideName) == 0) {
        arrivalPath.clear();
        if (DropQueuedArrivals()) {
            Trace("Get Device REMOVE before its arrival was acted on\n");
            if (arrivalVdo == szCurVdo) DropQueuedRestarts();
            // The open camera that went meanwhile is still open.
            if (!openGonePath.empty() && openHasPath && lstrcmpiW(openPath.c_str(), openGonePath.c_str()) == 0) {
                openGonePath.clear();
                Trace("Get Device REMOVE of the open device is acted on now\n");
                PushStateMachineEventWithDrain(SM_EVENT_DEVICE_REMOVE);
                return;
            }
        }
    }
    if (!openHasPath || lstrcmpiW(openPath.c_str(), wideName) != 0) return;
    if (ArrivalQueued() && !arrivalPath.empty()) {
        // The waiting arrival opens its camera in this one's place; acted on
        // after it, this going would close that camera.
        Trace("Get Device REMOVE of the open device while another camera's arrival waits, that camera opens\n");
        openGonePath = openPath;
        return;
    }
    PushStateMachineEventWithDrain(SM_EVENT_DEVICE_REMOVE);
}

void OnDeviceChange(WPARAM event, LPARAM lParam) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    if (!lParam) return;
    // The structure comes from outside the program: read no further than the
    // size it declares, the size field first.
    static const DevNotifyLayout layout = {offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid),
                                           offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid),
                                           offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)};
    uint32_t type = 0;
    GUID cls = {};
    char name[kMaxDeviceName + 1] = {};
    if (!ReadDeviceNotification(reinterpret_cast<const unsigned char*>(lParam), 0, layout, &type,
                                reinterpret_cast<unsigned char*>(&cls), name, sizeof name))
        return;
    if (type != DBT_DEVTYP_DEVICEINTERFACE || !IsEqualGUID(cls, kCaptureCategory)) return;
    gcap.fDevicesMenuBuilt = 0;

    WCHAR wideName[kMaxDeviceName + 1] = {};
    MultiByteToWideChar(CP_ACP, 0, name, -1, wideName, static_cast<int>(kMaxDeviceName));

    if (event == DBT_DEVICEARRIVAL)
        OnDeviceArrival(name, wideName);
    else
        OnDeviceRemoval(name, wideName);
}

void OnGraphNotify() {
    long code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    while (gcap.pMediaEvent && gcap.pMediaEvent->GetEvent(&code, &param1, &param2, 0) == S_OK) {
        gcap.pMediaEvent->FreeEventParams(code, param1, param2);
        if (code == EC_ERRORABORT) {
            // A recording the graph gave up on (a camera pulled out, a full
            // disk) hands the camera back to the lifecycle: StopRecord leaves
            // the recording status, so the camera's return is heard.
            NoteGraphAbort(static_cast<HRESULT>(param1));
            StopRecord();
            PostMessageA(hwndMain, WM_COMMAND, IDM_CAPTURE_ERROR, static_cast<LPARAM>(param1));
        }
    }
}

void OnCaptureStatusTimer() {
    if (gcap.fCapturing) {
        ShowCaptureStats(FALSE);
        if (CheckDiskSpace(2)) PostMessageA(hwndMain, WM_COMMAND, IDM_CAPTURE_ERROR, kDiskFull);
    }
    if (gcap.fUseTimeLimit && (timeGetTime() - gcap.dwCapStartTime) / 1000 >= gcap.dwTimeLimit) {
        StopRecord();
        RebuildPreviewIfWanted();
    }
}

void OnTimer(WPARAM id) {
    switch (id) {
        case CAPTURE_STATUS_TIMER:
            OnCaptureStatusTimer();
            break;
        case RESUME_CHECK_TIMER:
            OnResumeCheckTimer();
            break;
        case PIN_PAGE_RETRY_TIMER:
            KillTimer(hwndMain, PIN_PAGE_RETRY_TIMER);
            if (gcap.aOptionItemPos[OPTION_ITEM_VIDEO_CAPTURE_PIN] >= 0)
                PostMessageA(hwndMain, WM_COMMAND,
                             IDM_OPTION_FIRST + gcap.aOptionItemPos[OPTION_ITEM_VIDEO_CAPTURE_PIN], 0);
            break;
        case SNAPSHOT_RETRY_TIMER:
            Trace("run SNAPSHOT_RETRY_TIMER\n");
            KillTimer(hwndMain, SNAPSHOT_RETRY_TIMER);
            PostMessageA(hwndMain, WM_COMMAND, IDM_SNAPSHOT, 0);
            break;
        case FRAME_RATE_TIMER:
            if (gcap.fPreviewing && fShowFrameRate) UpdateFrameRateText();
            break;
        case CHECK_STREAM_RUN_TIMER:
            OnStreamCheckTimer();
            break;
        case ARRIVAL_WAIT_TIMER:
            OnArrivalWaitTimer();
            break;
        case PREVIEW_RETRY_TIMER:
            OnPreviewRetryTimer();
            break;
        case RUN_STATE_TIMER:
            OnRunStateTimer();
            break;
        case ZOOM_OVERLAY_TIMER:
            if (fOverlayZoom) ShowZoomOverlay(hInst, hwndMain, 0, 0, 0);
            break;
        case SCROLL_TEXT_TIMER:
            ScrollStatusText();
            break;
    }
}
}  // namespace

LRESULT HandleControlMessage(HWND, UINT, WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
        case CONTROL_RUN_STATE_MACHINE:
            StateMachineControl();
            break;
        case CONTROL_SHOW_MESSAGE:
            ShowMessageById(static_cast<UINT>(lParam));
            break;
        case CONTROL_SHOW_TEXT:
            ShowPendingErrorText();
            break;
    }
    return 0;
}

void ClearVideoArea() {
    // Outside WM_PAINT only the invalid region would be painted.
    InvalidateRect(hwndMain, nullptr, FALSE);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwndMain, &ps);
    RECT rc;
    GetClientRect(hwndMain, &rc);
    SetBkColor(dc, RGB(255, 255, 255));
    Rectangle(dc, rc.left - 1, rc.top - 1, rc.right + 2, rc.bottom + 1);
    EndPaint(hwndMain, &ps);
}

LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            SelectThreadLocale();
            break;
        case WM_DESTROY:
            ReleaseMonikersOnDestroy();
            PostQuitMessage(0);
            break;
        case WM_MOVE:
            if (fOverlayZoom) MoveZoomOverlay(hwndMain);
            break;
        case WM_SIZE:
            if (hwnd == hwndMain) Layout();
            break;
        case WM_PAINT:
            PaintNothing(hwnd);
            break;
        case WM_CLOSE:
            if (fOverlayZoom) ShowZoomOverlay(hInst, hwndMain, 0, 0, 0);
            SaveSettingsAndRelease();
            break;
        case WM_SYSCOLORCHANGE:
            // Only top-level windows hear of new system colours; the status
            // bar draws with brushes made from them.
            if (hwndStatus) SendMessageA(hwndStatus, WM_SYSCOLORCHANGE, wParam, lParam);
            break;
        case WM_ENDSESSION:
            // wParam FALSE: the session goes on (a log-off another program
            // cancelled carries the log-off flag too), and so do the picture
            // and the device notifications.
            if (wParam) SaveSettingsAndRelease();
            break;
        case WM_KEYDOWN:
            if ((GetAsyncKeyState(VK_ESCAPE) & 1) && gcap.fCapturing) {
                StopRecord();
                RebuildPreviewIfWanted();
            }
            break;
        case WM_COMMAND:
            return HandleCommand(hwnd, message, wParam, lParam);
        case WM_TIMER:
            OnTimer(wParam);
            break;
        case WM_INITMENU:
            UpdateMenuMarks(reinterpret_cast<HMENU>(wParam));
            break;
        case WM_INITMENUPOPUP:
            if (reinterpret_cast<HMENU>(wParam) == GetSubMenu(GetMenu(hwnd), 1)) BuildDevicesMenu();
            break;
        case WM_POWERBROADCAST:
            OnPowerBroadcast(wParam);
            break;
        case WM_DEVICECHANGE:
            OnDeviceChange(wParam, lParam);
            break;
        case WM_CAP_CONTROL:
            return HandleControlMessage(hwnd, message, wParam, lParam);
        case WM_GRAPH_NOTIFY:
            OnGraphNotify();
            break;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}
