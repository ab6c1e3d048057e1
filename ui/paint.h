// The paint of a window that draws nothing of its own.
#pragma once
#include <windows.h>

// Ends a WM_PAINT without drawing: the class brush has painted the
// background and the child windows (video, status pane) paint the rest.
inline void PaintNothing(HWND hwnd) {
    PAINTSTRUCT ps;
    BeginPaint(hwnd, &ps);
    EndPaint(hwnd, &ps);
}
