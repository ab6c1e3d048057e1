// Zoom overlay and digital zoom through the camera's vendor registers. Not
// available yet.
#include "ui/zoom.h"

#include "base/trace.h"

BOOL RegisterOverlayClass(HINSTANCE) { return FALSE; }

void ShowZoomOverlay(BOOL) {}

void MoveZoomOverlay() {}

void DigitalZoom(int direction) { Trace("DigitalZoom(%d): digital zoom is not available yet\n", direction); }
