// Device arrival, removal, suspend and resume actions, and the watchdog
// timers that restart a stalled stream.
#include "lifecycle/devicelife.h"

#include <windows.h>
#include <dshow.h>
#include <mmsystem.h>

#include "app/globals.h"
#include "app/messages.h"
#include "still/still.h"
#include "base/trace.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/statemachine.h"
#include "ui/statusbar.h"

namespace {
const DWORD kArrivalStep = 100;

long DeliveredFrames() {
    long n = 0;
    CountDeliveredFrames(&n);
    return n;
}
}  // namespace

void KillDeviceTimers() {
    KillTimer(hwndMain, CAPTURE_STATUS_TIMER);
    KillTimer(hwndMain, RESUME_CHECK_TIMER);
    gcap.fResumeTimerArmed = 0;
    KillTimer(hwndMain, PIN_PAGE_RETRY_TIMER);
    KillTimer(hwndMain, SNAPSHOT_RETRY_TIMER);
    nSnapshotRetries = 0;
    KillTimer(hwndMain, FRAME_RATE_TIMER);
    KillTimer(hwndMain, CHECK_STREAM_RUN_TIMER);
    fStreamCheckPending = 0;
}

void DeviceSuspend() {
    Trace("DeviceSuspend start\n");
    KillDeviceTimers();
    if (!gcap.fWantPreview) {
        Trace("DeviceSuspend fWantPreview = FALSE , exit\n");
        return;
    }
    if (fCloseAppBeforeSleep) {
        PostMessageA(hwndMain, WM_CLOSE, 0, 0);
        Trace("DeviceSuspend close AP\n");
        return;
    }
    AM_MEDIA_TYPE* mt = nullptr;
    if (gcap.pVideoConfig && gcap.pVideoConfig->GetFormat(&mt) == S_OK && mt) {
        // Only a whole format is kept and asked for again: without a size the
        // reopen would force a stale or zero size on the camera.
        if (mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            SuspendFormat.subtype = mt->subtype;
            SuspendFormat.nWidth = vih->bmiHeader.biWidth;
            SuspendFormat.nHeight = vih->bmiHeader.biHeight;
            fRestoreFormatAfterSuspend = 1;
        }
        FreeCapMediaType(mt);
    }
    Trace("DeviceSuspend end\n");
}

void DeviceResume() {
    Trace("DeviceResume start\n");
    if (!gcap.fWantPreview) {
        Trace("DeviceResume fWantPreview = FALSE , exit\n");
        return;
    }
    if (fDeviceKeyFound) {
        gcap.nResumeFrameCount = DeliveredFrames();
        gcap.dwResumeTime = timeGetTime();
        Trace("SetTimer  RESUME_CHECK_TIMER ,Time=[%d]\n", static_cast<int>(dwS3DelayTime));
        if (dwS3DelayTime != 0) {
            SetTimer(hwndMain, RESUME_CHECK_TIMER, dwS3DelayTime, nullptr);
            gcap.fResumeTimerArmed = 1;
        }
    }
    if (fShowFrameRate && gcap.pDF) {
        long n = 0;
        gcap.pDF->GetNumNotDropped(&n);
        gcap.nNotDroppedBase = n;
        SetTimer(hwndMain, FRAME_RATE_TIMER, 33, nullptr);
    }
    Trace("DeviceResume end\n");
}

void OnResumeCheckTimer() {
    Trace("run RESUME_CHECK_TIMER\n");
    KillTimer(hwndMain, RESUME_CHECK_TIMER);
    gcap.fResumeTimerArmed = 0;
    if (!gcap.fWantPreview || !fDeviceKeyFound) return;
    if (fIsWinXP && IsEqualGUID(SuspendFormat.subtype, MEDIASUBTYPE_MJPG)) {
        Trace("[RESUME_CHECK_TIMER] Force restart stream By XP + MJPPG start \n");
        PushStateMachineEventWithDrain(SM_EVENT_RESUME_RESTART);
        return;
    }
    if (gcap.fPreviewing) {
        if (!gcap.pDF) Trace("[RESUME_CHECK_TIMER] gcap.pDF is NULL\n");
        // Without any count (0) the stream is restarted, as without a counter.
        const long n = DeliveredFrames();
        Trace("[RESUME_CHECK_TIMER] stream frame num:[%d][%d]\n", static_cast<int>(gcap.nResumeFrameCount),
              static_cast<int>(n));
        if (n != gcap.nResumeFrameCount && n != 0) {
            fRestoreFormatAfterSuspend = 0;
            return;
        }
        Trace("[RESUME_CHECK_TIMER] Force restart stream by frame not active\n");
        PushStateMachineEventWithDrain(SM_EVENT_RESUME_RESTART);
        return;
    }
    Trace("[RESUME_CHECK_TIMER] open stream when Previewing close\n");
    PushStateMachineEventWithDrain(SM_EVENT_RESUME_RESTART);
}

void OnStreamCheckTimer() {
    Trace("run CHECK_STREAM_RUN_TIMER\n");
    KillTimer(hwndMain, CHECK_STREAM_RUN_TIMER);
    fStreamCheckPending = 0;
    if (!gcap.pDF) {
        Trace("CHECK_STREAM_RUN_TIMER can't get gcap.pDF");
        return;
    }
    // A camera whose counter fails would look stalled at every check and be
    // restarted for nothing; the preview grabber's count stands in, and with
    // no count at all the stream is left as it is.
    long n = 0;
    if (!CountDeliveredFrames(&n)) {
        Trace("CHECK_STREAM_RUN_TIMER can't count frames, the stream is left as it is\n");
        return;
    }
    Trace("CHECK_STREAM_RUN_TIMER , stream frame num:[%d][%d]\n", static_cast<int>(gcap.nStreamCheckFrameCount),
          static_cast<int>(n));
    if (n == gcap.nStreamCheckFrameCount) {
        Trace("Force restart stream by CHECK_STREAM_RUN_TIMER");
        PushStateMachineEventWithDrain(SM_EVENT_STREAM_RESTART);
        return;
    }
    fRestoreFormatAfterSuspend = 0;
    fRestoreFormatAfterPage = 0;
}

void DeviceRemove() {
    Trace("DeviceRemove start\n");
    nStartPreviewRetryCount = 0;
    BuildPreviewGraphRetryCount = 0;
    KillDeviceTimers();
    nStillFormatIndex = 0;
    DestoryGraph();
    fRestoreFormatAfterPage = 0;
    if (!TakeRemovalKeepsStatusText()) {
        char text[256];
        LoadResString(IDS_PLUG_IN_DEVICE, text, sizeof text);
        SetStatusText(hwndStatus, text);
    }
    gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED;
    Trace("DeviceRemove end\n");
}

void DeviceReOpenStream() {
    gcap.fDevicesMenuBuilt = 0;
    BuildDevicesMenu();
    Trace("DeviceReOpenStream ,BuildPreviewGraphRetryCount=[%d]\n       Vdo[%s]\n       Ado[%s]\n",
          BuildPreviewGraphRetryCount, szCurVdo, szCurAdo);
    ChooseDevices(szCurVdo, szCurAdo);
}

int OpenArrivedDevice() {
    if (timeGetTime() - gcap.dwResumeTime < dwS3PnpDelayTime) {
        // The window keeps answering through the grace time: the arrival
        // waits at the head of the held queue (what came after it waits
        // behind it), and a one-shot timer looks again after a step.
        if (SetTimer(hwndMain, ARRIVAL_WAIT_TIMER, kArrivalStep, nullptr)) {
            DeferStateMachineEvent(SM_EVENT_DEVICE_ARRIVAL);
            HoldStateMachine();
            Trace("OpenArrivedDevice waits for the grace time after the resume\n");
            return 0;
        }
        Trace("OpenArrivedDevice: no timer for the grace time, the device opens now\n");
    }
    ChooseDevices(szCurVdo, szCurAdo);
    return 1;
}

void OnArrivalWaitTimer() {
    KillTimer(hwndMain, ARRIVAL_WAIT_TIMER);
    ReleaseStateMachine();
}
