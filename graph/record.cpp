// The recording graph and the recording itself.
#include "graph/capstate.h"
#include "graph/graph.h"

BOOL BuildRecordGraph() { return FALSE; }

BOOL StartRecord() { return FALSE; }

BOOL StopRecord() { return FALSE; }

void ShowCaptureStats(BOOL) {}

void CaptureErrorHandle(HRESULT) {}

void SelectAudioFormat() {}
