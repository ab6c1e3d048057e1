// rigview: the rig's own small graph viewer. "rigview list" prints the video
// and audio capture devices with their DevicePaths; "rigview [N]
// [--seconds S]" previews camera N (1 or 2) through the platform's capture
// graph builder in a window whose title shows the delivered frame count and
// rate; with --seconds it closes by itself and prints what it counted.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rig/control/rigcontrol.h"
#include "rig/graphcheck/graphkit.h"

namespace {

constexpr UINT_PTR kTitleTimer = 1;
constexpr UINT_PTR kQuitTimer = 2;
// Points to View's local graph while its message loop runs and is null otherwise, so the timer
// handler tests it first.
rigcheck::Graph* g_graph = nullptr;
rigcheck::ComPtr<IVideoWindow> g_video;
std::wstring g_name;
// Count and tick of the last title update; the next update takes its rate from the difference.
long g_lastCount = 0;
DWORD g_lastTick = 0;

int List() {
    struct Kind {
        const char* label;
        const GUID* category;
    } kinds[] = {{"video", &rig::kVideoInputCategory}, {"audio", &rig::kAudioInputCategory}};
    // Each device gets one line, with "-" in place of an empty path so that the column is never
    // blank.
    for (const auto& k : kinds)
        for (const auto& d : rigcheck::ListDevices(*k.category))
            printf("%s \"%s\" %s\n", k.label, rigcheck::Narrow(d.friendlyName).c_str(),
                   d.devicePath.empty() ? "-" : rigcheck::Narrow(d.devicePath).c_str());
    return 0;
}

void FitVideo(HWND hwnd) {
    // WM_SIZE can arrive while the window is being made, before View has the video interface.
    if (!g_video) return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    // A client rectangle starts at 0,0, so right and bottom are its width and height.
    g_video->SetWindowPosition(0, 0, rc.right, rc.bottom);
}

LRESULT CALLBACK ViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_SIZE:
            FitVideo(hwnd);
            return 0;
        case WM_TIMER:
            if (wp == kTitleTimer && g_graph) {
                long n = rigcheck::DeliveredFrames(g_graph->builder.Get(), g_graph->camera.Get());
                DWORD now = GetTickCount();
                // The measured interval is used, since timer messages come late: 30 new frames in
                // 1015 ms give 29.56, shown as 30 after rounding. The comparison also keeps a zero
                // interval out of the division.
                double fps = now > g_lastTick ? (n - g_lastCount) * 1000.0 / (now - g_lastTick) : 0.0;
                g_lastCount = n;
                g_lastTick = now;
                std::string title = "rigview - " + rigcheck::Narrow(g_name) + " - " + std::to_string(n) + " frames, " +
                                    std::to_string(static_cast<int>(fps + 0.5)) + " fps";
                SetWindowTextA(hwnd, title.c_str());
            } else if (wp == kQuitTimer) {
                // Takes the same way out as the user closing the window: the default handling of
                // WM_CLOSE destroys it, and WM_DESTROY then ends the message loop.
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            }
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int View(int camera, int seconds) {
    // The result is used unchecked, so `camera` must be a number FindCamera knows. main tests the
    // numbers it reads and otherwise passes 1.
    const rig::CameraInfo* info = rig::FindCamera(camera);
    rigcheck::Device dev = rigcheck::FindDevice(rig::kVideoInputCategory, info->friendlyName);
    if (!dev.moniker) {
        fprintf(stderr, "rigview: camera %d is not listed (unplugged, or make prefix did not run)\n", camera);
        return 1;
    }
    g_name = info->friendlyName;
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = ViewProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = L"TessarinRigView";
    RegisterClassW(&wc);
    RECT rc = {0, 0, 640, 480};
    // Grows the rectangle by frame and caption so that the client area is 640 by 480. Left and top
    // become negative, which is why the size below is taken from differences.
    AdjustWindowRect(&rc, WS_OVERLAPPEDWINDOW, FALSE);
    HWND hwnd = CreateWindowW(wc.lpszClassName, L"rigview", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0,
                              rc.right - rc.left, rc.bottom - rc.top, nullptr, nullptr, inst, nullptr);
    if (!hwnd) return 1;
    rigcheck::Graph graph;
    HRESULT hr = graph.Create(dev.moniker.Get());
    if (SUCCEEDED(hr)) hr = graph.BuildPreview(CLSID_VideoRenderer, nullptr);
    if (FAILED(hr)) {
        fprintf(stderr, "rigview: building the preview failed (0x%08lx)\n", static_cast<unsigned long>(hr));
        DestroyWindow(hwnd);
        return 1;
    }
    if (SUCCEEDED(graph.graph->QueryInterface(IID_IVideoWindow, g_video.OutVoid()))) {
        // The video window becomes a child of ours and is shown only after it has been fitted, so
        // it doesn't appear first as a window of its own. The message drain sends its mouse and
        // keyboard input to our window.
        g_video->put_Owner(reinterpret_cast<OAHWND>(hwnd));
        g_video->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
        g_video->put_MessageDrain(reinterpret_cast<OAHWND>(hwnd));
        FitVideo(hwnd);
        g_video->put_Visible(OATRUE);
    }
    g_graph = &graph;
    ShowWindow(hwnd, SW_SHOW);
    hr = graph.Run();
    if (hr != S_OK) {
        fprintf(stderr, "rigview: starting the preview failed (0x%08lx)\n", static_cast<unsigned long>(hr));
        // Destroying the window posts the quit message, so the loop below ends and a failed start
        // goes through the same clean-up, with 1 as the result.
        DestroyWindow(hwnd);
    }
    // The rate's first interval starts here, not at the zero the global begins with.
    g_lastTick = GetTickCount();
    SetTimer(hwnd, kTitleTimer, 1000, nullptr);
    if (seconds > 0) SetTimer(hwnd, kQuitTimer, static_cast<UINT>(seconds) * 1000, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // Read before Release, which drops the builder and camera this needs.
    long frames = rigcheck::DeliveredFrames(graph.builder.Get(), graph.camera.Get());
    if (g_video) {
        g_video->put_Visible(OAFALSE);
        // The video window is hidden and detached from its owner before the graph goes. Resetting
        // the global also drops its reference to the graph, which would otherwise last beyond
        // CoUninitialize in main.
        g_video->put_Owner(0);
        g_video.Reset();
    }
    g_graph = nullptr;
    graph.Release();
    printf("camera %d delivered %ld frames\n", camera, frames);
    return hr == S_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    // Exit codes: 2 for wrong usage, 1 for a failure, 0 for success.
    int rc = 2;
    if (argc == 2 && !strcmp(argv[1], "list")) {
        rc = List();
    } else {
        int camera = 1, seconds = 0;
        bool ok = true;
        for (int i = 1; i < argc && ok; ++i) {
            // The value is consumed with its option: "2 --seconds 10" gives camera 2 and 10
            // seconds. A value that isn't a number reads as 0, which sets no quit timer. If
            // several camera numbers are given, the last one counts.
            if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
                seconds = atoi(argv[++i]);
            else if (rig::FindCamera(atoi(argv[i])))
                camera = atoi(argv[i]);
            else
                ok = false;
        }
        if (ok)
            rc = View(camera, seconds);
        else
            fputs("usage: rigview list | rigview [1|2] [--seconds S]\n", stderr);
    }
    CoUninitialize();
    return rc;
}
