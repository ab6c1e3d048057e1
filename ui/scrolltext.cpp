// Scrolling text in the status bar: ScrollingText moves right one character
// per tick, starting over or bouncing at the pane's edge by ScrollingCtl.
#include "ui/scrolltext.h"

#include <windows.h>

#include <cstring>

#include "app/globals.h"
#include "config/settings.h"
#include "ui/statusbar.h"
#include "ui/zoommath.h"

int nScrollOffset;
int fScrollForward = 1;

void ScrollStatusText() {
    const int length = lstrlenA(szScrollingText);
    bool measure = false;
    nScrollOffset =
        NextScrollOffset(nScrollingCtl, nScrollOffset, fStatusTextOverflow != 0, length, &fScrollForward, &measure);
    if (measure) {
        StatusBarResetScroll();
        StatusBarRequestMeasure();
    }
    char text[700] = {};
    std::memset(text, ' ', static_cast<size_t>(nScrollOffset));
    lstrcpynA(text + nScrollOffset, szScrollingText, static_cast<int>(sizeof text) - nScrollOffset);
    SetStatusText(hwndStatus, text);
}
