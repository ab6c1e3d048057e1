// Binds the state machine's transitions to the application's real actions.
#include <windows.h>

#include "app/globals.h"
#include "app/messages.h"
#include "still/still.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/devicelife.h"
#include "lifecycle/statemachine.h"

namespace {
// Holds no state of its own: each override forwards to a global or reads one at the moment of the
// call.
class AppActions : public StateMachineActions {
public:
    void RequestDrain() override { PostMessageA(hwndMain, WM_CAP_CONTROL, CONTROL_RUN_STATE_MACHINE, 0); }
    void RebuildDevicesMenu() override { BuildDevicesMenuForFirstOpen(); }
    int VideoDeviceCount() override { return gcap.nVideoDevices; }
    void ChooseDevicesByName() override { ChooseDevices(szCurVdo, szCurAdo); }
    // The leading :: selects the global function; without it the name would resolve to this member
    // and recurse without end.
    int OpenArrivedDevice() override { return ::OpenArrivedDevice(); }
    void DeviceSuspend() override { ::DeviceSuspend(); }
    void DeviceResume() override { ::DeviceResume(); }
    void DeviceRemove() override { ::DeviceRemove(); }
    void DeviceReOpenStream() override { ::DeviceReOpenStream(); }
    void DestoryGraph() override { ::DestoryGraph(); }
    int StillMethod() override { return nStiMethod; }
    bool StillPinInUse() override { return !SnapshotsFromPreviewStream(); }
    bool Previewing() override { return gcap.fPreviewing != 0; }
    bool Capturing() override { return gcap.fCapturing != 0; }
    void CapturePreviewStream() override { ::CapturePreviewStream(); }
    void TriggerStillPin() override { ::TriggerStillPin(); }
};

// Lives for the whole program, because the state machine keeps just the pointer.
AppActions appActions;
}  // namespace

// Needed before the first drain: with no actions installed, StateMachineControl still pops events
// but acts on none of them, so they are lost.
void InstallStateMachineActions() { SetStateMachineActions(&appActions); }
