// Options menu: the still format popup. The device entries (property pages,
// driver dialogs, video inputs) are not available yet.
#include "graphext/options.h"

#include <windows.h>

#include "app/globals.h"
#include "base/trace.h"
#include "graph/capstate.h"
#include "still/grabber.h"

namespace {
// Entries from this position on are built here; the ones above come from
// the menu resource.
const int kFirstBuiltEntry = 4;
const int kBuiltEntryRemovals = 7;
}  // namespace

void BuildOptionsMenu() {
    HMENU options = GetSubMenu(GetMenu(hwndMain), 2);
    if (!options) return;
    // Deleting also destroys a popup left from the previous build.
    for (int i = 0; i < kBuiltEntryRemovals; ++i) DeleteMenu(options, kFirstBuiltEntry, MF_BYPOSITION);
    if (fUseStillPin) BuildStillFormatMenu(options);
    Trace("BuildOptionsMenu: the device entries are not available yet\n");
}

void HandleOptionCommand(int id) { Trace("HandleOptionCommand(%d): not available yet\n", id); }
