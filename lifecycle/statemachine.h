// The event queue and the state machine that serialise everything that
// opens, closes or restarts the camera. Windows-free: the actions it takes
// are reached through StateMachineActions, which the application supplies.
#pragma once

// Status values.
#define SM_STATUS_CLOSED       0
#define SM_STATUS_STARTUP      1
#define SM_STATUS_OPENING      2
#define SM_STATUS_PREVIEWING   3
#define SM_STATUS_RECORD_GRAPH 4
#define SM_STATUS_RECORDING    5

// Events. The queue accepts 1..SM_EVENT_MAX; 3, 5 and 12 are accepted but
// nothing acts on them.
#define SM_EVENT_STARTUP        1
#define SM_EVENT_OPEN_DEVICE    2
#define SM_EVENT_SNAPSHOT       4
#define SM_EVENT_DEVICE_ARRIVAL 6
#define SM_EVENT_DEVICE_REMOVE  7
#define SM_EVENT_SUSPEND        8
#define SM_EVENT_RESUME         9
#define SM_EVENT_RESUME_RESTART 10
#define SM_EVENT_STREAM_RESTART 11
#define SM_EVENT_MAX            12

#define SM_QUEUE_SIZE 20

struct StateMachineBlock {
    int nStateMachineStatus;
    int anStateMachineEvent[SM_QUEUE_SIZE];  // oldest at index 0
    unsigned int nStateMachineEventCount;
};

extern StateMachineBlock gStateMachine;
extern int fStateMachineRunning;

// Preview retry counters (kept beside the capture state record) and the
// request to arm the stream watchdog at the next successful preview start.
extern int BuildPreviewGraphRetryCount;
extern int nStartPreviewRetryCount;
extern unsigned char fStreamCheckPending;

// What the transitions act on. The application installs one instance that
// forwards to the real device, graph and still-image code.
class StateMachineActions {
public:
    virtual ~StateMachineActions() = default;
    // Posts the drain request (WM_CAP_CONTROL, CONTROL_RUN_STATE_MACHINE).
    virtual void RequestDrain() = 0;
    // Marks the Devices menu stale and enumerates the devices again.
    virtual void RebuildDevicesMenu() = 0;
    virtual int VideoDeviceCount() = 0;
    // Opens the devices remembered by display name (szCurVdo, szCurAdo).
    virtual void ChooseDevicesByName() = 0;
    virtual int OpenArrivedDevice() = 0;
    virtual void DeviceSuspend() = 0;
    virtual void DeviceResume() = 0;
    virtual void DeviceRemove() = 0;
    virtual void DeviceReOpenStream() = 0;
    virtual void DestoryGraph() = 0;
    virtual int StillMethod() = 0;
    // Snapshots go through the still pin (fUseStillPin); otherwise they are
    // taken from the preview stream.
    virtual bool StillPinInUse() = 0;
    virtual bool Previewing() = 0;
    virtual bool Capturing() = 0;
    virtual void CapturePreviewStream() = 0;
    virtual void TriggerStillPin() = 0;
};

void SetStateMachineActions(StateMachineActions* actions);

// Zeroes the block (status, queue and count) and the retry counters.
void ResetStateMachine();

// 1 when queued, 0 when out of range, or for a snapshot into a full queue.
int PUSH_StateMachineEvent(int event);
// Next event to act on, 0 when none is left. Restart events that a queued
// removal makes pointless are discarded here.
int POP_StateMachineEvent();
// 1 when event is a restart (10 or 11) and a removal is queued.
int RemovalPending(int event);
// 1 when a removal of the current camera waits in the queue.
int RemovalQueued();
// 1 when a restart (10 or 11) waits in the queue.
int RestartQueued();
// 1 when an arrival (6) waits in the queue.
int ArrivalQueued();
// Takes every queued arrival (6) out of the queue; the number taken.
int DropQueuedArrivals();
// Takes every queued restart (10 or 11) out of the queue; the number taken.
int DropQueuedRestarts();
// Takes every queued removal (7) out of the queue; the number taken.
int DropQueuedRemovals();
// Drains the queue; 0 when a drain is already running (nested dispatch) or
// the queue is held. A pass ends as soon as an action holds the queue.
int StateMachineControl();

// A producer's full step: push, post the drain request, trace.
void PushStateMachineEventWithDrain(int event);

// A wait of the program (the grace time after a resume, the pause before a
// build retry, a graph on its way to running) holds the queue instead of
// blocking the window: while held, drain requests act on nothing and the
// events stay queued in order. Each hold is ended by one release, which
// requests a drain once no hold is left.
void HoldStateMachine();
void ReleaseStateMachine();
int StateMachineHeld();
// Puts an event back at the head of the queue (it acts first once the hold
// ends); 1 when queued.
int DeferStateMachineEvent(int event);

// The open camera's removal, heard while a recording ran or its graph was
// built, is kept and queued again once the recording attempt
// is over, whatever ended it. After a recording that ran (recorded), the
// removal leaves the recording's final statistics in the status bar:
// DeviceRemove takes that wish once (1 when the text is to stay).
void ActOnRemovalHeldByRecording(bool recorded);
int TakeRemovalKeepsStatusText();
