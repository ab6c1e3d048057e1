// Actions for device arrival, removal, suspend, resume and stalled streams.
#pragma once

void KillDeviceTimers();
void DeviceSuspend();
void DeviceResume();
void DeviceRemove();
void DeviceReOpenStream();
int OpenArrivedDevice();
// Expiry of RESUME_CHECK_TIMER and CHECK_STREAM_RUN_TIMER.
void OnResumeCheckTimer();
void OnStreamCheckTimer();
// Expiry of ARRIVAL_WAIT_TIMER: the deferred arrival is looked at again.
void OnArrivalWaitTimer();

// Connects the state machine to the application's actions.
void InstallStateMachineActions();
