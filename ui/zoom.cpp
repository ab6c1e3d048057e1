// Digital zoom through the camera's vendor registers (0x101 the zoom value,
// 0x102 the top-left corner of the visible window) and the click-through
// overlay that shows the new factor.
#include "ui/zoom.h"

#include <cstring>

#include "app/globals.h"
#include "app/messages.h"
#include "base/comptr.h"
#include "base/trace.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "ui/zoommath.h"

// Null while no overlay is up; ShowZoomOverlay and MoveZoomOverlay both rely on that.
HWND hwndZoomOverlay;
// Written by ShowZoomOverlay and drawn by OverlayWndProc, so it must be filled before the popup is
// created.
char szZoomOverlayText[32];
int nOverlayZoomLevel;

namespace {
const char kOverlayClass[] = "MY_OVRELAY_CLASS";
const DWORD kRegisterProperty = 7;
const DWORD kReadRequest = 0x62;
const DWORD kZoomRegister = 0x101;
const DWORD kWindowRegister = 0x102;
const UINT kOverlayTime = 2000;

// Instance data: two values; property data: 32 bytes whose last 8 carry the
// same two values.
struct RegisterRequest {
    // A write puts the register and its value here; a read puts kReadRequest and the register.
    DWORD instance[2];
    BYTE data[32];
    RegisterRequest(DWORD a, DWORD b) {
        instance[0] = a;
        instance[1] = b;
        std::memset(data, 0, sizeof data);
        std::memcpy(data + 24, instance, sizeof instance);
    }
};

// Popup windows are placed in screen coordinates, so the point (8, 3) of the owner's client area
// is converted.
POINT OverlayCorner(HWND owner) {
    POINT pt = {8, 3};
    ClientToScreen(owner, &pt);
    return pt;
}
}  // namespace

// Takes two steps: Set hands over the request naming the register, then Get fetches the answer
// into the same 32 bytes. For register 0x101 the request carries 0x62 and 0x101, and the answer
// replaces the 0x101 at byte 28 with the value. A null value pointer is allowed.
HRESULT ReadVendorRegister(DWORD reg, DWORD* value, IKsPropertySet* ks) {
    if (!ks) return E_FAIL;
    RegisterRequest request(kReadRequest, reg);
    ks->Set(PROPSETID_VendorRegisters, kRegisterProperty, request.instance, sizeof request.instance, request.data,
            sizeof request.data);
    DWORD returned = 0;
    HRESULT hr = ks->Get(PROPSETID_VendorRegisters, kRegisterProperty, request.instance, sizeof request.instance,
                         request.data, sizeof request.data, &returned);
    // The value sits in the last bytes of the answer; a shorter answer would
    // leave the request's own bytes there (the register number read back as
    // its value).
    if (SUCCEEDED(hr) && returned < sizeof request.data) {
        Trace("ReadVendorRegister(0x%lx): short answer of %lu bytes\n", static_cast<unsigned long>(reg),
              static_cast<unsigned long>(returned));
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr) && value) std::memcpy(value, request.data + 28, sizeof *value);
    return hr;
}

HRESULT WriteVendorRegister(DWORD reg, DWORD value, IKsPropertySet* ks) {
    if (!ks) return E_FAIL;
    RegisterRequest request(reg, value);
    return ks->Set(PROPSETID_VendorRegisters, kRegisterProperty, request.instance, sizeof request.instance,
                   request.data, sizeof request.data);
}

// The current factor is kept in the camera, not here, so each call reads it, steps it and writes
// back both the factor and the matching window corner. From 150, direction 2 writes 151 and the
// corner x 108, y 81.
void DigitalZoom(int direction) {
    DWORD notify = 0, size = sizeof notify, type = 0;
    // Only the success of this read matters; the number itself is not used.
    if (!ReadDriverKeyValue("CamNotify", "Capture", &type, reinterpret_cast<BYTE*>(&notify), &size)) {
        Trace("DigitalZoom: no CamNotify value, zoom ignored\n");
        return;
    }
    if (!gcap.pVideoDeviceFilter) return;
    ComPtr<IKsPropertySet> ks;
    if (gcap.pVideoDeviceFilter->QueryInterface(IID_IKsPropertySet, ks.OutVoid()) != S_OK || !ks) return;

    DWORD current = 0;
    // A failed read is passed on as such, and ZoomFromRegister then starts from 100, so a step up
    // writes 101.
    const bool read = ReadVendorRegister(kZoomRegister, &current, ks.Get()) == S_OK;
    const int z = StepZoomValue(direction, ZoomFromRegister(read, current));
    WriteVendorRegister(kZoomRegister, static_cast<DWORD>(z), ks.Get());
    WriteVendorRegister(kWindowRegister, ZoomWindowOrigin(z), ks.Get());
    ks.Reset();
    Trace("DigitalZoom(%d): zoom %d\n", direction, z);

    if (fOverlayZoom) {
        // The old popup goes first: showing a new one overwrites hwndZoomOverlay, and the earlier
        // window could no longer be destroyed through it.
        ShowZoomOverlay(hInst, hwndMain, 0, z, 0);
        ShowZoomOverlay(hInst, hwndMain, 1, z, direction);
    }
}

// Must succeed before ShowZoomOverlay can create its popup. The white background is also the
// transparent colour key set there.
BOOL RegisterOverlayClass(HINSTANCE hInstance) {
    WNDCLASSA wc = {};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = OverlayWndProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kOverlayClass;
    return RegisterClassA(&wc) != 0;
}

// With show 0 it removes the overlay and ignores zoom and direction. The timer belongs to owner,
// so hiding needs the same owner for KillTimer to find it.
void ShowZoomOverlay(HINSTANCE hInstance, HWND owner, int show, int zoom, int direction) {
    if (!show) {
        if (hwndZoomOverlay) {
            KillTimer(owner, ZOOM_OVERLAY_TIMER);
            DestroyWindow(hwndZoomOverlay);
            hwndZoomOverlay = nullptr;
        }
        return;
    }
    const POINT pt = OverlayCorner(owner);
    if (zoom > kZoomMax) zoom = kZoomMax;
    FormatZoomLabel(szZoomOverlayText, sizeof szZoomOverlayText, zoom, direction);
    // Used only if no device context can be had; otherwise the size follows the label, so a 90
    // pixel text gives a 102 pixel window.
    int width = 80, height = 18;
    if (HDC dc = GetDC(owner)) {
        SIZE extent = {};
        GetTextExtentPointA(dc, szZoomOverlayText, lstrlenA(szZoomOverlayText), &extent);
        width = extent.cx + 12;
        height = extent.cy;
        ReleaseDC(owner, dc);
    }
    // The layered and transparent styles together let mouse clicks through to the windows below,
    // and the tool window style keeps the popup off the taskbar.
    HWND popup =
        CreateWindowExA(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_TRANSPARENT, kOverlayClass, "",
                        WS_POPUP | WS_VISIBLE, pt.x, pt.y, width, height, owner, nullptr, hInstance, nullptr);
    if (!popup) return;
    hwndZoomOverlay = popup;
    nOverlayZoomLevel = zoom;
    // White pixels vanish through the colour key and the rest is fully opaque, so only the green
    // label shows. A layered window stays invisible until this call.
    SetLayeredWindowAttributes(popup, RGB(255, 255, 255), 255, LWA_COLORKEY | LWA_ALPHA);
    SetTimer(owner, ZOOM_OVERLAY_TIMER, kOverlayTime, nullptr);
}

// A popup does not follow its owner, so this has to run whenever the owner moves; the size is
// kept.
void MoveZoomOverlay(HWND owner) {
    if (!hwndZoomOverlay) return;
    const POINT pt = OverlayCorner(owner);
    RECT rc;
    GetWindowRect(hwndZoomOverlay, &rc);
    MoveWindow(hwndZoomOverlay, pt.x, pt.y, rc.right - rc.left, rc.bottom - rc.top, TRUE);
}

LRESULT CALLBACK OverlayWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        // Must be the same white as the colour key, or a box would show behind the letters.
        SetBkColor(dc, RGB(255, 255, 255));
        SetTextColor(dc, RGB(0, 255, 0));
        TextOutA(dc, 0, 0, szZoomOverlayText, lstrlenA(szZoomOverlayText));
        EndPaint(hwnd, &ps);
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}
