// Queue and transition table of the state machine.
#include "lifecycle/statemachine.h"

#include <cstring>

#include "base/trace.h"

StateMachineBlock gStateMachine;
int fStateMachineRunning;
int BuildPreviewGraphRetryCount;
int nStartPreviewRetryCount;
unsigned char fStreamCheckPending;

namespace {
StateMachineActions* actions;
int nHolds;
// The open camera's removal, heard while a recording ran or its graph was
// built: kept until that attempt is over.
bool fRemovalHeldByRecording;
// The removal acted on after a recording that ran leaves its final
// statistics in the status bar: they are what the user has of it.
bool fRemovalKeepsStatusText;

void SetRetries(int count) {
    nStartPreviewRetryCount = count;
    BuildPreviewGraphRetryCount = count;
    fStreamCheckPending = 1;
}

void DropQueuedAt(unsigned at);

// A recording, or the building of its graph, leaves the camera alone when it
// goes; the camera's graph is still held afterwards. Forgotten, the removal
// would leave the program building previews and recordings on a camera that
// is gone, "previewing" it, and deaf to every later arrival.
void HoldRemovalForRecording() {
    Trace("StateMachine removal kept until the recording is over\n");
    fRemovalHeldByRecording = true;
}

bool Queued(int event) {
    for (unsigned i = 0; i < gStateMachine.nStateMachineEventCount && i < SM_QUEUE_SIZE; ++i)
        if (gStateMachine.anStateMachineEvent[i] == event) return true;
    return false;
}

bool IsRestart(int event) { return event == SM_EVENT_RESUME_RESTART || event == SM_EVENT_STREAM_RESTART; }
bool IsArrival(int event) { return event == SM_EVENT_DEVICE_ARRIVAL; }
bool IsRemoval(int event) { return event == SM_EVENT_DEVICE_REMOVE; }

// Takes every queued event of a kind out of the queue; the number taken.
int DropQueuedOfKind(bool (*ofKind)(int), const char* what) {
    int dropped = 0;
    for (unsigned i = gStateMachine.nStateMachineEventCount; i-- > 0;) {
        if (i >= SM_QUEUE_SIZE || !ofKind(gStateMachine.anStateMachineEvent[i])) continue;
        DropQueuedAt(i);
        ++dropped;
    }
    if (dropped) Trace("StateMachine %d queued %s dropped\n", dropped, what);
    return dropped;
}

void Act(int event) {
    StateMachineActions& a = *actions;
    const int status = gStateMachine.nStateMachineStatus;
    switch (status) {
        case SM_STATUS_STARTUP:
            if (event == SM_EVENT_STARTUP) {
                a.RebuildDevicesMenu();
                gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED;
                if (a.VideoDeviceCount() != 0) PUSH_StateMachineEvent(SM_EVENT_OPEN_DEVICE);
            }
            break;
        case SM_STATUS_CLOSED:
            switch (event) {
                case SM_EVENT_OPEN_DEVICE:
                    SetRetries(3);
                    a.ChooseDevicesByName();
                    break;
                case SM_EVENT_DEVICE_ARRIVAL:
                    SetRetries(3);
                    a.OpenArrivedDevice();
                    break;
                case SM_EVENT_RESUME:
                    a.DeviceResume();
                    break;
                case SM_EVENT_RESUME_RESTART:
                    SetRetries(10);
                    a.DeviceReOpenStream();
                    break;
                case SM_EVENT_STREAM_RESTART:
                    a.DeviceReOpenStream();
                    break;
                case SM_EVENT_DEVICE_REMOVE:
                    // The closed status also holds a camera that is open with
                    // its preview off (chosen so, or after a recording without
                    // preview): its going closes it, so that its return, or
                    // another camera's arrival, opens a camera again.
                    a.DeviceRemove();
                    DropQueuedRestarts();
                    break;
            }
            break;
        case SM_STATUS_PREVIEWING:
            switch (event) {
                case SM_EVENT_SNAPSHOT:
                    // A camera whose still pin takes no snapshots (no
                    // grabber behind it) gives its picture from the preview.
                    if (!a.Previewing()) break;
                    if (a.StillMethod() != 1 && a.StillPinInUse())
                        a.TriggerStillPin();
                    else
                        a.CapturePreviewStream();
                    break;
                case SM_EVENT_DEVICE_REMOVE:
                    a.DeviceRemove();
                    DropQueuedRestarts();
                    break;
                case SM_EVENT_SUSPEND:
                    a.DeviceSuspend();
                    break;
                case SM_EVENT_RESUME:
                    a.DeviceResume();
                    break;
                case SM_EVENT_RESUME_RESTART:
                    a.DestoryGraph();
                    SetRetries(10);
                    a.DeviceReOpenStream();
                    break;
                case SM_EVENT_STREAM_RESTART:
                    a.DestoryGraph();
                    a.DeviceReOpenStream();
                    break;
            }
            break;
        case SM_STATUS_RECORDING:
            if (event == SM_EVENT_SNAPSHOT && a.StillMethod() == 1 && a.Capturing()) a.CapturePreviewStream();
            if (event == SM_EVENT_DEVICE_REMOVE) HoldRemovalForRecording();
            break;
        case SM_STATUS_RECORD_GRAPH:
            if (event == SM_EVENT_DEVICE_REMOVE) HoldRemovalForRecording();
            break;
        case SM_STATUS_OPENING:
            break;
        default:
            Trace("Get understand status [%d]\n", status);
            break;
    }
}
void DropQueuedAt(unsigned at) {
    unsigned n = gStateMachine.nStateMachineEventCount;
    if (n > SM_QUEUE_SIZE) n = SM_QUEUE_SIZE;
    if (at >= n) return;
    std::memmove(&gStateMachine.anStateMachineEvent[at], &gStateMachine.anStateMachineEvent[at + 1],
                 (n - 1 - at) * sizeof(int));
    gStateMachine.anStateMachineEvent[n - 1] = 0;
    gStateMachine.nStateMachineEventCount = n - 1;
}

// A full queue must still take a camera's arrival or removal, a suspend, a
// resume or a restart: losing one leaves the program previewing a camera
// that is gone, or deaf to its return. A snapshot is the one event that may
// be lost; the newest queued one makes room first. Without one, the oldest
// event that is queued again later gives way to its later copy, which acts
// the same in the end (twelve event values cannot fill twenty places
// without a repeat). Every loss is traced.
bool MakeRoomFor(int event) {
    const unsigned n = SM_QUEUE_SIZE;
    int* q = gStateMachine.anStateMachineEvent;
    if (event == SM_EVENT_SNAPSHOT) {
        Trace("StateMachineEvent queue full, snapshot lost\n");
        return false;
    }
    for (unsigned i = n; i-- > 0;) {
        if (q[i] == SM_EVENT_SNAPSHOT) {
            Trace("StateMachineEvent queue full, queued snapshot dropped for event[%d]\n", event);
            DropQueuedAt(i);
            return true;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = i + 1; j < n; ++j) {
            if (q[j] == q[i]) {
                Trace("StateMachineEvent queue full, event[%d] at [%u] merged with its later copy at [%u]\n", q[i], i,
                      j);
                DropQueuedAt(i);
                return true;
            }
        }
    }
    Trace("StateMachineEvent queue full, event[%d] lost\n", event);
    return false;
}
}  // namespace

void SetStateMachineActions(StateMachineActions* a) { actions = a; }

void ResetStateMachine() {
    std::memset(&gStateMachine, 0, sizeof gStateMachine);
    nHolds = 0;
    fRemovalHeldByRecording = false;
    fRemovalKeepsStatusText = false;
    nStartPreviewRetryCount = 0;
    BuildPreviewGraphRetryCount = 0;
    fStreamCheckPending = 0;
}

int PUSH_StateMachineEvent(int event) {
    if (event <= 0 || event > SM_EVENT_MAX) {
        Trace("PUSH_StateMachineEvent out of range, [%d]", event);
        return 0;
    }
    if (gStateMachine.nStateMachineEventCount >= SM_QUEUE_SIZE && !MakeRoomFor(event)) return 0;
    Trace("StateMachineEvent push num[%u] event[%d]\n", gStateMachine.nStateMachineEventCount, event);
    gStateMachine.anStateMachineEvent[gStateMachine.nStateMachineEventCount++] = event;
    return 1;
}

int RemovalQueued() { return Queued(SM_EVENT_DEVICE_REMOVE); }

int RestartQueued() { return Queued(SM_EVENT_RESUME_RESTART) || Queued(SM_EVENT_STREAM_RESTART); }

int ArrivalQueued() { return Queued(SM_EVENT_DEVICE_ARRIVAL); }

// Restarts still queued when the camera's removal is acted on were asked
// for the stream that removal ends (a start that failed while the removal
// waited behind it, a check that fired first). Acted on, they would open
// another camera in place of the one that went, and that one's return would
// then be ignored; the removal had stopped whatever would have asked for
// them, had it come first. Only an arrival opens a camera again.
int DropQueuedRestarts() { return DropQueuedOfKind(IsRestart, "restart(s)"); }

int DropQueuedArrivals() { return DropQueuedOfKind(IsArrival, "arrival(s)"); }

int DropQueuedRemovals() { return DropQueuedOfKind(IsRemoval, "removal(s)"); }

int RemovalPending(int event) {
    if (!IsRestart(event)) return 0;
    return RemovalQueued();
}

int POP_StateMachineEvent() {
    while (gStateMachine.nStateMachineEventCount > 0) {
        unsigned n = gStateMachine.nStateMachineEventCount;
        if (n > SM_QUEUE_SIZE) n = SM_QUEUE_SIZE;
        const int event = gStateMachine.anStateMachineEvent[0];
        std::memmove(&gStateMachine.anStateMachineEvent[0], &gStateMachine.anStateMachineEvent[1],
                     (n - 1) * sizeof(int));
        gStateMachine.anStateMachineEvent[n - 1] = 0;
        gStateMachine.nStateMachineEventCount = n - 1;
        // A restart never runs while the camera is known to be gone; the
        // removal behind it is acted on instead.
        if (!RemovalPending(event)) return event;
    }
    return 0;
}

int StateMachineControl() {
    if (fStateMachineRunning) {
        Trace("StateMachineControl already running, Exit\n");
        return 0;
    }
    if (nHolds > 0) {
        Trace("StateMachineControl held, events wait\n");
        return 0;
    }
    fStateMachineRunning = 1;
    Trace("StateMachineControl Start\n");
    int event = POP_StateMachineEvent();
    Trace("1. POP_StateMachineEvent Event=[%d],Status=[%d]\n", event, gStateMachine.nStateMachineStatus);
    while (event != 0) {
        if (actions) Act(event);
        // What is still queued waits for the end of the hold, in order.
        if (nHolds > 0) break;
        event = POP_StateMachineEvent();
        Trace("2. POP_StateMachineEvent Event=[%d],Status=[%d]\n", event, gStateMachine.nStateMachineStatus);
    }
    fStateMachineRunning = 0;
    Trace("StateMachineControl End\n");
    return 1;
}

void PushStateMachineEventWithDrain(int event) {
    PUSH_StateMachineEvent(event);
    if (actions) actions->RequestDrain();
    Trace("PUSH STATE MACHINE -> Event[%d]\n", event);
}

void HoldStateMachine() {
    ++nHolds;
    Trace("StateMachine hold [%d]\n", nHolds);
}

void ReleaseStateMachine() {
    if (nHolds > 0) --nHolds;
    Trace("StateMachine release [%d]\n", nHolds);
    if (nHolds == 0 && actions) actions->RequestDrain();
}

int StateMachineHeld() { return nHolds > 0 ? 1 : 0; }

int TakeRemovalKeepsStatusText() {
    const bool keep = fRemovalKeepsStatusText;
    fRemovalKeepsStatusText = false;
    return keep ? 1 : 0;
}

void ActOnRemovalHeldByRecording(bool recorded) {
    if (!fRemovalHeldByRecording) return;
    fRemovalHeldByRecording = false;
    fRemovalKeepsStatusText = recorded;
    Trace("StateMachine the recording is over: its camera's removal is acted on\n");
    PushStateMachineEventWithDrain(SM_EVENT_DEVICE_REMOVE);
}

int DeferStateMachineEvent(int event) {
    if (event <= 0 || event > SM_EVENT_MAX) return 0;
    if (gStateMachine.nStateMachineEventCount >= SM_QUEUE_SIZE && !MakeRoomFor(event)) return 0;
    unsigned n = gStateMachine.nStateMachineEventCount;
    if (n > SM_QUEUE_SIZE - 1) n = SM_QUEUE_SIZE - 1;
    std::memmove(&gStateMachine.anStateMachineEvent[1], &gStateMachine.anStateMachineEvent[0], n * sizeof(int));
    gStateMachine.anStateMachineEvent[0] = event;
    gStateMachine.nStateMachineEventCount = n + 1;
    Trace("StateMachineEvent deferred event[%d], num[%u]\n", event, n + 1);
    return 1;
}
