// Digital zoom through the camera's vendor registers, and the overlay that
// shows the new factor for two seconds over the video.
#pragma once
#include <windows.h>
#include <ks.h>
#include <ksproxy.h>

extern HWND hwndZoomOverlay;
extern char szZoomOverlayText[32];
extern int nOverlayZoomLevel;

BOOL RegisterOverlayClass(HINSTANCE hInstance);
void ShowZoomOverlay(HINSTANCE hInstance, HWND owner, int show, int zoom, int direction);
void MoveZoomOverlay(HWND owner);
LRESULT CALLBACK OverlayWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Direction 1 (command 95) or 2 (command 96).
void DigitalZoom(int direction);

// Vendor register access on a capture filter's property set interface;
// E_FAIL without one. A read answered with fewer than the full 32 bytes
// fails (E_FAIL) and leaves value as it was.
HRESULT ReadVendorRegister(DWORD reg, DWORD* value, IKsPropertySet* ks);
HRESULT WriteVendorRegister(DWORD reg, DWORD value, IKsPropertySet* ks);
