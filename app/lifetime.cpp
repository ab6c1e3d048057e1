// The program's run-time state at start-up and at shutdown: ReadSettings
// loads the settings into freshly cleared state; SaveSettingsAndRelease
// takes the graph down and writes the user's choices.
#include <windows.h>

#include "app/globals.h"
#include "app/messages.h"
#include "base/trace.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/devicelife.h"
#include "lifecycle/statemachine.h"
#include "ui/scrolltext.h"

void ReadSettings() {
    // Run-time state starts cleared; the registry values then fill in the
    // remembered choices.
    ResetCaptureState();
    ResetStateMachine();
    InstallStateMachineActions();

    ReadProgramSettings();

    if (nDebug & 1) {
        AppendMenuA(GetMenu(hwndMain), MF_STRING, IDM_DEBUG, "Debug(&X)");
        DrawMenuBar(hwndMain);
    }
    if (nScrollingCtl != 0) {
        nScrollOffset = 0;
        SetTimer(hwndMain, SCROLL_TEXT_TIMER, dwScrollingTime, nullptr);
    }

    ReadRegistrySettings();
    FindDeviceDriverKey();

    fIsWinXP = IsWindowsXP();
    gcap.fWantPreview = 1;  // the stored "WantPreview" is never read back
    gcap.dwResumeTime = 0;
}

void SaveSettingsAndRelease() {
    if (hDevNotify) {
        if (pfnUnregisterDeviceNotification) pfnUnregisterDeviceNotification(hDevNotify);
        hDevNotify = nullptr;
    }
    StopPreview();
    StopRecord();
    DismantleGraph();
    FreeCapFilters();

    // A device released by its unplug, or one this run could not open, is
    // still the user's choice: its remembered name is written then.
    char video[512], audio[512];
    if (!MonikerDisplayName(gcap.pVideoMoniker, video, sizeof video)) lstrcpynA(video, szCurVdo, sizeof video);
    if (!MonikerDisplayName(gcap.pAudioMoniker, audio, sizeof audio)) lstrcpynA(audio, szCurAdo, sizeof audio);
    WriteRegistrySettings(video, audio);
    Trace("SaveSettingsAndRelease done\n");
}
