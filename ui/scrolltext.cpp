// Scrolling text in the status bar. Not available yet: the text stands still.
#include "ui/scrolltext.h"

#include "base/trace.h"

int nScrollOffset;

void ScrollStatusText() {
    static bool told = false;
    if (!told) Trace("ScrollStatusText: scrolling text is not available yet\n");
    told = true;
}
