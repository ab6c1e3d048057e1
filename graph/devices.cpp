// Device enumeration and selection: the Devices menu, choosing a device pair
// by moniker or by remembered display name.
#include "graph/capstate.h"
#include "graph/graph.h"

void BuildDevicesMenu() { gcap.fDevicesMenuBuilt = 1; }

void ChooseDevices(IMoniker*, IMoniker*) {}

void ChooseDevices(const char*, const char*) {}

void RecordCurrentDevices(IMoniker*, IMoniker*) {}

BOOL HasVendorProperty(IBaseFilter*) { return FALSE; }
