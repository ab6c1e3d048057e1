// Recovery speed of the live preview, on the rig, the real program driven
// from outside: cold start to first shown frame, arrival notification to
// first frame after a replug, and resume restart to first frame. Each is
// measured many times; the median and the spread are printed.
//
// A frame counts as shown when the test pattern appears in the video area
// (first frame) or when the frame number in the picture changes (restart).
#include <windows.h>

#include <dbt.h>
#include <dshow.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rig/control/rigcontrol.h"
#include "rig/drive/drive.h"

namespace {

const DWORD kWait = 15000;

int Camctl(const std::string& args) {
    tdrive::Process p;
    if (!p.StartWithArguments(tdrive::HostPathToDos(CAMCTL_EXE), args, "")) return -1;
    DWORD code = 0;
    if (!p.WaitExit(20000, &code)) {
        p.Kill();
        return -1;
    }
    return static_cast<int>(code);
}

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return c.QuadPart * 1000.0 / f.QuadPart;
}

struct Stats {
    std::vector<double> ms;
    void Print(const char* what) const {
        if (ms.empty()) {
            std::printf("%-44s no successful run\n", what);
            return;
        }
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        const double median = s[s.size() / 2];
        const double p10 = s[s.size() / 10],
                     p90 = s[(s.size() * 9) / 10 < s.size() ? (s.size() * 9) / 10 : s.size() - 1];
        std::printf("%-44s runs %2zu  median %7.1f ms  p10 %7.1f  p90 %7.1f  min %7.1f  max %7.1f\n", what, s.size(),
                    median, p10, p90, s.front(), s.back());
    }
};

class App {
public:
    explicit App(const std::string& dir) : dir_(dir) {
        exe_ = dir_ + "\\Tessarin.exe";
        trace_ = dir_ + "\\trace.txt";
    }
    bool Start() {
        DeleteFileA(trace_.c_str());
        if (!proc_.Start(exe_, dir_, {"TESSARIN_TRACE=" + trace_})) return false;
        main_ = tdrive::WaitMainWindow(proc_.pid(), 30000);
        return main_ != nullptr;
    }
    void Stop() {
        if (!proc_.Running()) return;
        tdrive::Post(main_, WM_CLOSE, 0, 0);
        if (!proc_.WaitExit(kWait)) proc_.Kill();
    }
    int TraceCount(const std::string& line) const {
        std::ifstream f(trace_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        const std::string all = s.str();
        int n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
        return n;
    }
    // A few screen pixels of the video area: the colour bars low in the
    // picture and the last digits of the frame number.
    std::vector<COLORREF> Sample() const {
        std::vector<COLORREF> px;
        POINT o = {0, 0};
        ClientToScreen(main_, &o);
        HDC dc = GetDC(nullptr);
        for (int x = 20; x < 640; x += 80) px.push_back(GetPixel(dc, o.x + x, o.y + 400));
        for (int y = 200; y < 290; y += 6)
            for (int x = 380; x < 540; x += 6) px.push_back(GetPixel(dc, o.x + x, o.y + y));
        ReleaseDC(nullptr, dc);
        return px;
    }
    // The bars are there: several distinct colours along one row.
    bool ShowsPattern() const {
        std::vector<COLORREF> px = Sample();
        std::vector<COLORREF> row(px.begin(), px.begin() + 8);
        std::sort(row.begin(), row.end());
        return std::unique(row.begin(), row.end()) - row.begin() >= 6;
    }
    HWND main() const { return main_; }

private:
    std::string dir_, exe_, trace_;
    tdrive::Process proc_;
    HWND main_ = nullptr;
};

bool WaitMs(const std::function<bool()>& cond, DWORD timeout) { return tdrive::WaitFor(cond, timeout, 2); }

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
    CoInitialize(nullptr);
    if (Camctl("reset") != 0) {
        std::printf("bench_preview: camctl does not run; is the rig registered in this prefix?\n");
        return 1;
    }
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    const std::string dir = std::string(tmp) + "tessarin-bench-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    if (!CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), (dir + "\\Tessarin.exe").c_str(), FALSE)) {
        std::printf("bench_preview: cannot copy %s\n", TESSARIN_EXE);
        return 1;
    }
    {
        std::ofstream ini(dir + "\\Tessarin.ini", std::ios::binary);
        ini << "[Preview]\r\nS3DelayTime=500\r\nS3PNPDelayTime=0\r\nStreamCheckTime=60000\r\nShowFrameRate=no\r\n";
    }

    Stats cold, replug, resume;
    // Cold start: the process is created, the camera opened, the first frame shown.
    for (int i = 0; i < runs; ++i) {
        App app(dir);
        const double t0 = NowMs();
        if (!app.Start()) continue;
        if (WaitMs([&] { return app.ShowsPattern(); }, kWait)) cold.ms.push_back(NowMs() - t0);
        app.Stop();
    }

    App app(dir);
    if (!app.Start() || !WaitMs([&] { return app.ShowsPattern(); }, kWait)) {
        std::printf("bench_preview: the preview does not start\n");
        return 1;
    }
    // The camera the program opened is the first one listed.
    const rig::CameraInfo* cam = nullptr;
    {
        ICreateDevEnum* devEnum = nullptr;
        IEnumMoniker* e = nullptr;
        IMoniker* m = nullptr;
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         reinterpret_cast<void**>(&devEnum));
        if (devEnum && devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0) == S_OK && e &&
            e->Next(1, &m, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
                VARIANT v;
                VariantInit(&v);
                if (bag->Read(L"DevicePath", &v, nullptr) == S_OK && v.vt == VT_BSTR)
                    for (int n = 1; n <= rig::kCameraCount; ++n)
                        if (_wcsicmp(rig::FindCamera(n)->devicePath, v.bstrVal) == 0) cam = rig::FindCamera(n);
                VariantClear(&v);
                bag->Release();
            }
            m->Release();
        }
        if (e) e->Release();
        if (devEnum) devEnum->Release();
    }
    if (!cam) {
        std::printf("bench_preview: the opened camera is not one of the rig's\n");
        return 1;
    }
    char path[512];
    WideCharToMultiByte(CP_ACP, 0, cam->devicePath, -1, path, sizeof path, nullptr, nullptr);
    const std::string n = std::to_string(cam->number);

    // Replug: removal, then arrival of the same camera.
    for (int i = 0; i < runs; ++i) {
        const int removed = app.TraceCount("DeviceRemove end");
        tdrive::SendDeviceInterfaceChange(app.main(), DBT_DEVICEREMOVECOMPLETE, path);
        Camctl("unplug " + n);
        if (!WaitMs([&] { return app.TraceCount("DeviceRemove end") > removed && !app.ShowsPattern(); }, kWait))
            continue;
        Camctl("plug " + n);
        const double t0 = NowMs();
        tdrive::SendDeviceInterfaceChange(app.main(), DBT_DEVICEARRIVAL, path);
        if (WaitMs([&] { return app.ShowsPattern(); }, kWait)) replug.ms.push_back(NowMs() - t0);
    }

    // Resume restart: a camera stalled across a sleep is restarted by the
    // resume check; timed from the restart to the first new frame.
    for (int i = 0; i < runs; ++i) {
        const int restarts = app.TraceCount("Force restart stream by frame not active");
        Camctl("stall " + n);
        Sleep(200);
        tdrive::SendPower(app.main(), PBT_APMSUSPEND);
        tdrive::SendPower(app.main(), PBT_APMRESUMESUSPEND);
        if (!WaitMs([&] { return app.TraceCount("Force restart stream by frame not active") > restarts; }, kWait)) {
            Camctl("flow " + n);
            continue;
        }
        const double t0 = NowMs();
        const std::vector<COLORREF> frozen = app.Sample();
        Camctl("flow " + n);
        if (WaitMs([&] { return app.Sample() != frozen && app.ShowsPattern(); }, kWait))
            resume.ms.push_back(NowMs() - t0);
        Sleep(200);
    }
    app.Stop();
    Camctl("reset");
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    for (const char* f : {"\\Tessarin.exe", "\\Tessarin.ini", "\\trace.txt"}) DeleteFileA((dir + f).c_str());
    RemoveDirectoryA(dir.c_str());

    std::printf("Preview recovery on the rig (%d runs each)\n", runs);
    cold.Print("cold start to first frame");
    replug.Print("arrival notification to first frame");
    resume.Print("resume restart to first frame");
    CoUninitialize();
    return 0;
}
