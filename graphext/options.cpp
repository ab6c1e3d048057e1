// Options menu: property pages, driver dialogs and video inputs.
#include "graphext/options.h"

void BuildOptionsMenu() {}

void HandleOptionCommand(int) {}
