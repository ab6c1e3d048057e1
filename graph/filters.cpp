// Capture filters: created in a fresh filter graph for the chosen devices
// and released together.
#include "graph/capstate.h"
#include "graph/graph.h"

BOOL InitCapFilters() { return FALSE; }

void FreeCapFilters() {}
