// The least a program can do to show the camera: a filter graph, the
// capture graph builder, the first listed video input device, the enhanced
// video renderer drawing into a plain window, run. It is the benchmark's
// reference for the cold start; the product does not contain it. Its window has
// the main window's class atom, so the benchmark finds it the same way.
#include <windows.h>
#include <dshow.h>
#include <evr.h>
#include <mfidl.h>

#include <cstdio>

#include "base/comptr.h"
#include "rig/drive/drive.h"

namespace {

// These four values are the published identifiers of the enhanced video renderer, its render
// service and two Media Foundation interfaces. They must match bit for bit, or StartPreview fails
// where one is used.
const CLSID kEnhancedRenderer = {0xFA10746C, 0x9B63, 0x4B6C, {0xBC, 0x49, 0xFC, 0x30, 0x0E, 0xA5, 0xF2, 0x56}};
const GUID kRenderService = {0x1092A86C, 0xAB1A, 0x459A, {0xA3, 0x36, 0x83, 0x1F, 0xBC, 0x4D, 0x11, 0xFF}};
const IID kIID_IMFGetService = {0xFA993888, 0x4383, 0x415A, {0xA9, 0x30, 0xDD, 0x47, 0x2A, 0x8C, 0xF6, 0xF7}};
const IID kIID_IMFVideoDisplayControl = {0xA490B1E4, 0xAB84, 0x4D31, {0xA1, 0xB2, 0x18, 0x1E, 0x03, 0xB1, 0x07, 0x7A}};

// Shared by StartPreview, which fills it last, WndProc, which stops the graph through it, and
// WinMain, which releases it. Null until the graph is built.
ComPtr<IMediaControl> control;

// With TESSARIN_TRACE naming a file, the steps are stamped there the way the
// program's clocked trace stamps its lines, for the benchmark's breakdown.
void Stamp(const char* step) {
    char file[MAX_PATH];
    // Zero means the variable is unset or empty, so an untraced run writes nothing.
    if (!GetEnvironmentVariableA("TESSARIN_TRACE", file, sizeof file)) return;
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    // Append access puts each write at the end of the file, so earlier lines survive.
    HANDLE h =
        CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    char line[128];
    // Counter ticks become milliseconds: 25,000,000 ticks at 10,000,000 per second print as
    // 2500.0. The 1000.0 keeps the arithmetic in floating point.
    const int n = std::snprintf(line, sizeof line, "%.1f %s\n", c.QuadPart * 1000.0 / f.QuadPart, step);
    DWORD written = 0;
    WriteFile(h, line, n, &written, nullptr);
    CloseHandle(h);
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            // BeginPaint validates the update region. Without this pair WM_PAINT would keep
            // coming.
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_CLOSE:
            // The graph stops while its video window still exists. The pointer is null if
            // StartPreview failed early.
            if (control) control->Stop();
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// Everything up to a running graph; false at the first step that fails.
bool StartPreview(HWND window, ComPtr<IGraphBuilder>& graph, ComPtr<IMFVideoDisplayControl>& display) {
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<ICreateDevEnum> devices;
    ComPtr<IEnumMoniker> list;
    ComPtr<IMoniker> camera;
    ComPtr<IBaseFilter> source, renderer;
    ComPtr<IMFGetService> service;
    // The order matters: the builder needs its graph, and both filters must be in that graph
    // before RenderStream connects them. The enumerator and Next are compared with S_OK because an
    // empty device list yields S_FALSE, which FAILED would let through.
    if (FAILED(
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.OutVoid())) ||
        FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                builder.OutVoid())) ||
        FAILED(builder->SetFiltergraph(graph.Get())) ||
        FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devices.OutVoid())) ||
        devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, list.Out(), 0) != S_OK || !list ||
        list->Next(1, camera.Out(), nullptr) != S_OK ||
        FAILED(camera->BindToObject(nullptr, nullptr, IID_IBaseFilter, source.OutVoid())) ||
        FAILED(graph->AddFilter(source.Get(), L"Camera")) ||
        FAILED(
            CoCreateInstance(kEnhancedRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.OutVoid())) ||
        FAILED(graph->AddFilter(renderer.Get(), L"Renderer")) ||
        FAILED(builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, source.Get(), nullptr, renderer.Get())) ||
        FAILED(renderer->QueryInterface(kIID_IMFGetService, service.OutVoid())) ||
        FAILED(service->GetService(kRenderService, kIID_IMFVideoDisplayControl, display.OutVoid())))
        return false;
    RECT client;
    GetClientRect(window, &client);
    // The window and position are set before Run, so the first frame already has a place to go. A
    // null source rectangle means the whole picture, and ARMode_None stretches it to fill the
    // client area.
    display->SetVideoWindow(window);
    display->SetVideoPosition(nullptr, &client);
    display->SetAspectRatioMode(MFVideoARMode_None);
    // Run may return S_FALSE while the graph is still changing state, and that counts as success.
    return SUCCEEDED(graph->QueryInterface(IID_IMediaControl, control.OutVoid())) && SUCCEEDED(control->Run());
}

}  // namespace

// Returns 1 without a window, 2 when the preview did not start, otherwise 0.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    Stamp("bare started");
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = MAKEINTRESOURCEA(tdrive::kMainClassAtom);
    RECT frame = {0, 0, 640, 480};
    // Grows the 640x480 client area by borders and caption. Left and top turn negative, hence the
    // subtractions below: edges at -8 and 648 give a width of 656.
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window = RegisterClassA(&wc) ? CreateWindowExA(0, MAKEINTRESOURCEA(tdrive::kMainClassAtom), "Bare preview",
                                                        WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, 0,
                                                        frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                                        nullptr, instance, nullptr)
                                      : nullptr;
    if (!window) return 1;
    ShowWindow(window, show);
    Stamp("bare window shown");
    int code = 0;
    {
        // The inner scope releases the graph and display before CoUninitialize.
        ComPtr<IGraphBuilder> graph;
        ComPtr<IMFVideoDisplayControl> display;
        // A failure still enters the message loop, so the window stays until it is closed.
        if (!StartPreview(window, graph, display)) code = 2;
        Stamp("bare graph runs");
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // A global outlives this scope, so it is released by hand while COM is still initialized.
        control.Reset();
    }
    CoUninitialize();
    return code;
}
