// The recording graph and the recording itself. Not available yet: each
// entry says so in the trace and reports failure or does nothing.
#include "base/trace.h"
#include "graph/capstate.h"
#include "graph/graph.h"

BOOL BuildRecordGraph() {
    Trace("BuildRecordGraph: recording is not available yet\n");
    return FALSE;
}

BOOL StartRecord() {
    Trace("StartRecord: recording is not available yet\n");
    return FALSE;
}

BOOL StopRecord() { return FALSE; }

void ShowCaptureStats(BOOL) {}

void CaptureErrorHandle(HRESULT hr) {
    Trace("CaptureErrorHandle(0x%08lx): recording is not available yet\n", static_cast<unsigned long>(hr));
}

void SelectAudioFormat() { Trace("SelectAudioFormat: the audio format choice is not available yet\n"); }
