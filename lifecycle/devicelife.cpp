// Device arrival, removal, suspend and resume actions, and the watchdog
// timers that restart a stalled stream.
#include "lifecycle/devicelife.h"

void KillDeviceTimers() {}

void DeviceSuspend() {}

void DeviceResume() {}

void DeviceRemove() {}

void DeviceReOpenStream() {}

int OpenArrivedDevice() { return 1; }

void OnResumeCheckTimer() {}

void OnStreamCheckTimer() {}
