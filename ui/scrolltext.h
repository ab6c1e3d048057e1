// Scrolling text in the status bar (SCROLL_TEXT_TIMER).
#pragma once

extern int nScrollOffset;
extern int fScrollForward;

void ScrollStatusText();
