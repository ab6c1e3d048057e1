// Options menu: property pages, driver dialogs and video inputs. Not
// available yet: the menu keeps what the resource gives it.
#include "graphext/options.h"

#include "base/trace.h"

void BuildOptionsMenu() { Trace("BuildOptionsMenu: the device entries are not available yet\n"); }

void HandleOptionCommand(int id) { Trace("HandleOptionCommand(%d): not available yet\n", id); }
