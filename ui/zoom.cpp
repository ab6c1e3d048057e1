// Zoom overlay and digital zoom through the camera's vendor registers.
#include "ui/zoom.h"

BOOL RegisterOverlayClass(HINSTANCE) { return FALSE; }

void ShowZoomOverlay(BOOL) {}

void MoveZoomOverlay() {}

void DigitalZoom(int) {}
