// Zoom overlay and digital zoom.
#pragma once
#include <windows.h>

BOOL RegisterOverlayClass(HINSTANCE hInstance);
void ShowZoomOverlay(BOOL fShow);
void MoveZoomOverlay();
void DigitalZoom(int direction);
