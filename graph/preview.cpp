// The preview graph: build, run, stop and tear down.
#include "graph/capstate.h"
#include "graph/graph.h"

BOOL BuildPreviewGraph() { return FALSE; }

BOOL StartPreview() { return FALSE; }

BOOL StopPreview() { return FALSE; }

void DismantleGraph() {}

void DestoryGraph() {}
