// Zoom overlay, digital zoom and the scrolling status text.
#pragma once
#include <windows.h>

extern int nScrollOffset;

BOOL RegisterOverlayClass(HINSTANCE hInstance);
void ShowZoomOverlay(BOOL fShow);
void MoveZoomOverlay();
void DigitalZoom(int direction);
void ScrollStatusText();
