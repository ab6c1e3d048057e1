// Scrolling text in the status bar.
#include "ui/zoom.h"

int nScrollOffset;

void ScrollStatusText() {}
