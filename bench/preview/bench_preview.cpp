// Recovery speed of the live preview, on the rig, the real program driven
// from outside, each case run many times:
// - cold start: process created to the first frame shown, with no settings
//   file and no remembered device, as a new user starts it; paired with the
//   same measurement of bare_preview, the least a program can do to show
//   the camera, the two alternating, and the ratio of the two printed;
// - replug: arrival notification (camera plugged again before it) to the
//   first frame shown after it;
// - resume, camera flowing: resume notification (the camera delivered all
//   through the sleep) to the first frame shown after it;
// - resume, stalled across the sleep: the camera stalls before the suspend
//   notification and flows again (camctl has finished) before the resume
//   notification, which starts the clock; first frame shown after it.
// A frame counts as shown when the rig's code strip, read from the video
// window, carries a frame number other than the one on screen when the
// clock started. A run that does not see one within 15 s counts as failed
// and is printed as such; any failed run fails the program.
//
// Arguments: the number of runs (20), then "cold" for the cold start pairs
// alone, or "breakdown" for where the program's cold start time goes.
#include <windows.h>

#include <dbt.h>
#include <dshow.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "bench/rigbench.h"
#include "rig/control/rigcontrol.h"
#include "rig/drive/drive.h"
#include "rig/picture/testpattern.h"

namespace {

const DWORD kWait = 15000;
const int kVideoWidth = 640, kVideoHeight = 480;  // the rig's default format
const char kIni[] = "[Preview]\r\nS3DelayTime=500\r\nS3PNPDelayTime=0\r\nStreamCheckTime=60000\r\nShowFrameRate=no\r\n";
const char kDelays[] = "INI S3DelayTime=500 S3PNPDelayTime=0 StreamCheckTime=60000";
const char kResumeRestart[] = "Force restart stream by frame not active";

using rigbench::Camctl;
using rigbench::NowMs;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Stats {
    std::vector<double> ms;
    int failed = 0;
    std::string firstFailure;
    void Fail(const std::string& why) {
        if (failed++ == 0) firstFailure = why;
    }
    void Print(const char* what, const char* note) const {
        std::printf("%-48s runs %2zu ok, %d failed", what, ms.size(), failed);
        if (!ms.empty()) {
            std::vector<double> s = ms;
            std::sort(s.begin(), s.end());
            auto at = [&](double pct) {
                return s[std::min(s.size() - 1, static_cast<size_t>(pct * (s.size() - 1) + 0.5))];
            };
            std::printf("  median %7.1f ms  p10 %7.1f  p90 %7.1f  max %7.1f", Median(s), at(0.1), at(0.9), s.back());
        }
        std::printf("  [%s]%s%s\n", note, failed ? "  FAILED: " : "", failed ? firstFailure.c_str() : "");
    }
};

// Where the video is drawn: the renderer paints into the main window's
// client area above the status bar (or, for the renderers that bring their
// own window, into a child window of the video's size).
HWND VideoArea(HWND main, int* width, int* height) {
    struct Search {
        HWND found = nullptr;
    } search;
    EnumChildWindows(
        main,
        [](HWND w, LPARAM p) -> BOOL {
            RECT r;
            if (IsWindowVisible(w) && GetClientRect(w, &r) && r.right == kVideoWidth && r.bottom == kVideoHeight) {
                reinterpret_cast<Search*>(p)->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found) {
        *width = kVideoWidth;
        *height = kVideoHeight;
        return search.found;
    }
    RECT client;
    if (!GetClientRect(main, &client)) return nullptr;
    *width = client.right;
    *height = client.bottom;
    if (HWND status = FindWindowExA(main, nullptr, "StatusClass", nullptr)) {
        RECT r;
        GetWindowRect(status, &r);
        POINT top = {r.left, r.top};
        ScreenToClient(main, &top);
        if (top.y > 0 && top.y < *height) *height = top.y;
    }
    return main;
}

// The main window's descendants with their client sizes, for failure messages.
std::string DescribeWindows(HWND main) {
    std::string out;
    EnumChildWindows(
        main,
        [](HWND w, LPARAM p) -> BOOL {
            RECT r = {}, s = {};
            GetClientRect(w, &r);
            GetWindowRect(w, &s);
            char line[256];
            std::snprintf(line, sizeof line, "  %p class %s visible %d client %ldx%ld at %ld,%ld\n",
                          static_cast<void*>(w), tdrive::ClassOf(w).c_str(), IsWindowVisible(w) ? 1 : 0, r.right,
                          r.bottom, s.left, s.top);
            *reinterpret_cast<std::string*>(p) += line;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// The frame number in the code strip at the top of the video window; false
// when there is no window or the strip does not read back (no picture).
bool ShownFrame(HWND main, uint32_t* number) {
    int w = 0, h = 0;
    HWND video = VideoArea(main, &w, &h);
    if (!video || w < 40 || h < 8) return false;
    const int rows = std::max(4, h / 30);  // the strip's height
    HDC dc = GetDC(video);
    if (!dc) return false;
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bmp = CreateCompatibleBitmap(dc, w, rows);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, rows, dc, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = w;
    bi.biHeight = -rows;  // top row first
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = BI_RGB;
    const int stride = (w * 3 + 3) & ~3;
    std::vector<uint8_t> px(static_cast<size_t>(stride) * h);
    const int got = GetDIBits(mem, bmp, 0, rows, px.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(video, dc);
    // Only the strip's rows were filled; the reader looks at its middle row.
    return got == rows && rigpic::ReadFrameNumber(px.data(), w, h, stride, false, number);
}

// Waits for a shown frame other than `before` (none: any frame); the time
// from t0 when it came.
bool FirstNewFrame(HWND main, bool hadFrame, uint32_t before, double t0, double* ms) {
    uint32_t n = 0;
    const bool ok = tdrive::WaitFor([&] { return ShownFrame(main, &n) && (!hadFrame || n != before); }, kWait, 1);
    if (ok) *ms = NowMs() - t0;
    return ok;
}

class App {
public:
    // exeName is the program's file in dir; traced runs append the program's
    // trace lines to trace.txt there.
    explicit App(const std::string& dir, const char* exeName = "Tessarin.exe", bool traced = true)
        : dir_(dir), traced_(traced) {
        exe_ = dir_ + "\\" + exeName;
        trace_ = dir_ + "\\trace.txt";
    }
    bool Start() {
        DeleteFileA(trace_.c_str());
        std::vector<std::string> env;
        if (traced_) env.push_back("TESSARIN_TRACE=" + trace_);
        if (!proc_.Start(exe_, dir_, env)) return false;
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
    HWND main() const { return main_; }

private:
    std::string dir_, exe_, trace_;
    bool traced_;
    tdrive::Process proc_;
    HWND main_ = nullptr;
};

// One cold start: the program started, the time to its first frame shown
// recorded in stats (or the run counted as failed).
void ColdStart(App& app, Stats& stats, int run) {
    const double t0 = NowMs();
    double ms = 0;
    if (!app.Start())
        stats.Fail("run " + std::to_string(run) + ": no main window");
    else if (!FirstNewFrame(app.main(), false, 0, t0, &ms))
        stats.Fail("run " + std::to_string(run) + ": no frame");
    else
        stats.ms.push_back(ms);
    app.Stop();
}

// CPU time (user + system, in seconds) of the program started from our
// folder as exeName, from the host's process table (the bracket keeps the
// asking shell, whose command line holds the pattern, out of the match);
// -1 when the host does not tell.
double CpuSeconds(const std::string& folderName, const std::string& exeName) {
    const std::string said = tdrive::RunHost("for p in $(pgrep -f '[" + folderName.substr(0, 1) + "]" +
                                             folderName.substr(1) + "." + exeName +
                                             "'); do echo cpu $(awk '{print $14 + "
                                             "$15}' /proc/$p/stat) $(getconf CLK_TCK); done");
    double ticks = 0, perSecond = 0;
    const size_t at = said.find("cpu ");
    if (at == std::string::npos || std::sscanf(said.c_str() + at, "cpu %lf %lf", &ticks, &perSecond) != 2 ||
        perSecond <= 0)
        return -1;
    return ticks / perSecond;
}

// The share of one core the program uses while it previews: over a few
// seconds once the preview has run for a second; -1 when it failed.
double PreviewCpuPercent(App& app, const std::string& folderName, const std::string& exeName) {
    double ms = 0, percent = -1;
    if (app.Start() && FirstNewFrame(app.main(), false, 0, NowMs(), &ms)) {
        tdrive::WaitFor([] { return false; }, 1000, 100);
        const double c0 = CpuSeconds(folderName, exeName), w0 = NowMs();
        tdrive::WaitFor([] { return false; }, 5000, 100);
        const double c1 = CpuSeconds(folderName, exeName), w1 = NowMs();
        if (c0 >= 0 && c1 >= c0) percent = (c1 - c0) * 100000.0 / (w1 - w0);
    }
    app.Stop();
    return percent;
}

// Where a cold start's time goes: the programs' own trace lines, stamped
// with the shared performance counter, placed on the launcher's time line;
// both programs, alternating. Tracing costs a little time of its own, so
// these runs are not the ones the cold start figures come from.
const std::vector<std::string> kColdSteps = {
    "Tessarin AppInit",            // window, settings, driver key search
    "StateMachineControl Start",   // the message loop's first drain
    "ChooseDevices Name Start",    // the device enumeration
    "InitCapFilters Get Width",    // capture filter in its graph, window fitted
    "BuildPreviewGraph Start",     // the rest of the capture filter set-up
    "RenderStream Success",        // renderer, preview branch
    "Start Preview Ready",         // the graph runs
    "ChooseDevices IMoniker end",  // menus and status after the start
    "StateMachineControl End",     // the first drain is over
};
const std::vector<std::string> kBareSteps = {"bare started", "bare window shown", "bare graph runs"};

struct Timeline {
    std::vector<std::vector<double>> at;
    std::vector<double> window, frame;
    int failed = 0;
};

void TraceRun(const std::string& dir, const char* exeName, const std::vector<std::string>& steps, Timeline& t) {
    const std::string trace = dir + "\\trace.txt";
    t.at.resize(steps.size());
    DeleteFileA(trace.c_str());
    tdrive::Process proc;
    const double t0 = NowMs();
    if (!proc.Start(dir + "\\" + exeName, dir, {"TESSARIN_TRACE=" + trace, "TESSARIN_TRACE_CLOCK=1"})) {
        ++t.failed;
        return;
    }
    HWND main = tdrive::WaitMainWindow(proc.pid(), 30000);
    const double shownAt = NowMs() - t0;
    double ms = 0;
    const bool shown = main && FirstNewFrame(main, false, 0, t0, &ms);
    // Some steps may come after the first frame: the trace is read once the
    // program has ended.
    if (main) tdrive::Post(main, WM_CLOSE, 0, 0);
    if (!proc.WaitExit(kWait)) proc.Kill();
    if (shown) {
        t.window.push_back(shownAt);
        t.frame.push_back(ms);
        std::ifstream f(trace, std::ios::binary);
        std::vector<bool> seen(steps.size());
        for (std::string line; std::getline(f, line);) {
            char* end = nullptr;
            const double stamp = std::strtod(line.c_str(), &end);
            if (end == line.c_str()) continue;
            for (size_t k = 0; k < steps.size(); ++k)
                if (!seen[k] && line.find(steps[k]) != std::string::npos) {
                    seen[k] = true;
                    t.at[k].push_back(stamp - t0);
                }
        }
    } else {
        ++t.failed;
    }
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    DeleteFileA(trace.c_str());
}

// The steps in the order their medians come, the first frame among them.
void PrintTimeline(const char* what, const std::vector<std::string>& steps, const Timeline& t) {
    std::printf("%s, %zu traced runs (%d failed): median time from the launch to each step\n", what, t.frame.size(),
                t.failed);
    std::vector<std::pair<double, std::string>> rows = {{Median(t.window), "main window found"},
                                                        {Median(t.frame), "FIRST FRAME SHOWN"}};
    for (size_t k = 0; k < steps.size(); ++k)
        if (!t.at[k].empty()) rows.push_back({Median(t.at[k]), steps[k]});
    std::sort(rows.begin(), rows.end());
    double last = 0;
    for (const auto& row : rows) {
        std::printf("  %-30s %7.1f ms  (+%.1f)\n", row.second.c_str(), row.first, row.first - last);
        last = row.first;
    }
}

int ColdBreakdown(const std::string& dir, int runs) {
    Timeline ours, bare;
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (i % 2 == 0))
                TraceRun(dir, "Tessarin.exe", kColdSteps, ours);
            else
                TraceRun(dir, "bare_preview.exe", kBareSteps, bare);
        }
    }
    PrintTimeline("Cold start breakdown, Tessarin", kColdSteps, ours);
    PrintTimeline("Cold start breakdown, bare program", kBareSteps, bare);
    return ours.failed + bare.failed ? 1 : 0;
}

// The rig camera the program opens first: the first one listed.
const rig::CameraInfo* FirstListedCamera() {
    ComPtr<ICreateDevEnum> devEnum;
    ComPtr<IEnumMoniker> e;
    ComPtr<IMoniker> m;
    ComPtr<IPropertyBag> bag;
    if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         devEnum.OutVoid()) != S_OK ||
        devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e.Out(), 0) != S_OK || !e ||
        e->Next(1, m.Out(), nullptr) != S_OK ||
        FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid())))
        return nullptr;
    const rig::CameraInfo* cam = nullptr;
    VARIANT v;
    VariantInit(&v);
    if (bag->Read(L"DevicePath", &v, nullptr) == S_OK && v.vt == VT_BSTR)
        for (int n = 1; n <= rig::kCameraCount; ++n)
            if (_wcsicmp(rig::FindCamera(n)->devicePath, v.bstrVal) == 0) cam = rig::FindCamera(n);
    VariantClear(&v);
    return cam;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
    // "cold" after the count: the cold start pairs only; "breakdown": where
    // the cold start's time goes, from the program's trace.
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool coldOnly = mode == "cold";
    CoInitialize(nullptr);
    if (Camctl("reset") != 0) {
        std::printf("bench_preview: FAILED: camctl does not run; is the rig registered in this prefix?\n");
        return 1;
    }
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    const std::string dir = std::string(tmp) + "tessarin-bench-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    if (!CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), (dir + "\\Tessarin.exe").c_str(), FALSE)) {
        std::printf("bench_preview: FAILED: cannot copy %s\n", TESSARIN_EXE);
        return 1;
    }
    if (!CopyFileA(tdrive::HostPathToDos(BARE_PREVIEW_EXE).c_str(), (dir + "\\bare_preview.exe").c_str(), FALSE)) {
        std::printf("bench_preview: FAILED: cannot copy %s\n", BARE_PREVIEW_EXE);
        return 1;
    }

    if (mode == "breakdown") {
        const int failed = ColdBreakdown(dir, runs);
        for (const char* f : {"\\Tessarin.exe", "\\bare_preview.exe"}) DeleteFileA((dir + f).c_str());
        RemoveDirectoryA(dir.c_str());
        CoUninitialize();
        return failed;
    }

    // Cold start as a new user sees it: no settings file, no remembered
    // device, no trace. Each pair runs both programs one after the other,
    // the order alternating, so a load that comes and goes on the machine
    // falls on both alike.
    Stats cold, bare;
    std::vector<double> pairRatios;
    for (int i = 0; i < runs; ++i) {
        App tessarin(dir, "Tessarin.exe", false), reference(dir, "bare_preview.exe", false);
        const size_t before = cold.ms.size(), bareBefore = bare.ms.size();
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (i % 2 == 0))
                ColdStart(tessarin, cold, i + 1);
            else
                ColdStart(reference, bare, i + 1);
            RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
        }
        if (cold.ms.size() > before && bare.ms.size() > bareBefore)
            pairRatios.push_back(cold.ms.back() / bare.ms.back());
    }

    // What the preview costs once it runs, alternating as above.
    const std::string folderName = dir.substr(dir.find_last_of('\\') + 1);
    std::vector<double> cpu, bareCpu;
    int cpuFailed = 0;
    for (int i = 0; i < 3; ++i) {
        App tessarin(dir, "Tessarin.exe", false), reference(dir, "bare_preview.exe", false);
        for (int k = 0; k < 2; ++k) {
            const bool ours = (k == 0) == (i % 2 == 0);
            const double p = ours ? PreviewCpuPercent(tessarin, folderName, "Tessarin.exe")
                                  : PreviewCpuPercent(reference, folderName, "bare_preview.exe");
            if (p < 0)
                ++cpuFailed;
            else
                (ours ? cpu : bareCpu).push_back(p);
            RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
        }
    }

    auto printCold = [&] {
        std::printf("Cold start on the rig, %d pairs, no settings file and no remembered device\n", runs);
        cold.Print("cold start to first frame", "Tessarin");
        bare.Print("bare preview program, cold start to first frame", "graph, builder, camera, renderer, run");
        if (cold.ms.empty() || bare.ms.empty()) return;
        std::vector<double> r = pairRatios;
        std::sort(r.begin(), r.end());
        auto at = [&](double pct) { return r.empty() ? 0 : r[static_cast<size_t>(pct * (r.size() - 1) + 0.5)]; };
        std::printf("%-48s %.2f (medians %.1f / %.1f ms); within a pair: median %.2f, p10 %.2f, p90 %.2f\n",
                    "cold start ratio, Tessarin / bare", Median(cold.ms) / Median(bare.ms), Median(cold.ms),
                    Median(bare.ms), Median(r), at(0.1), at(0.9));
        std::printf("%-48s Tessarin %.1f %%, bare %.1f %% of one core (medians of %zu and %zu runs of 5 s)%s\n",
                    "preview CPU", Median(cpu), Median(bareCpu), cpu.size(), bareCpu.size(),
                    cpuFailed ? "  FAILED: no CPU figure in a run" : "");
    };
    if (coldOnly) {
        printCold();
        for (const char* f : {"\\Tessarin.exe", "\\bare_preview.exe"}) DeleteFileA((dir + f).c_str());
        RemoveDirectoryA(dir.c_str());
        Camctl("reset");
        CoUninitialize();
        return cold.failed + bare.failed + cpuFailed ? 1 : 0;
    }

    {
        std::ofstream ini(dir + "\\Tessarin.ini", std::ios::binary);
        ini << kIni;
    }

    Stats replug, resumeFlowing, resumeStalled;
    int stalledRestarts = 0;

    App app(dir);
    uint32_t shown = 0;
    double ms = 0;
    if (!app.Start() || !FirstNewFrame(app.main(), false, 0, NowMs(), &ms)) {
        std::printf(
            "bench_preview: FAILED: the preview does not start (no readable frame number in a %dx%d "
            "window under the main window; its windows:\n%s)\n",
            kVideoWidth, kVideoHeight, DescribeWindows(app.main()).c_str());
        app.Stop();
        return 1;
    }
    const rig::CameraInfo* cam = FirstListedCamera();
    if (!cam) {
        std::printf("bench_preview: FAILED: the opened camera is not one of the rig's\n");
        app.Stop();
        return 1;
    }
    char path[512];
    WideCharToMultiByte(CP_ACP, 0, cam->devicePath, -1, path, sizeof path, nullptr, nullptr);
    const std::string n = std::to_string(cam->number);

    // Replug: the removal as the platform sends it (before the camera goes
    // from the listing, as the rig needs), then the camera plugged again
    // and its arrival sent, which starts the clock.
    for (int i = 0; i < runs; ++i) {
        const std::string run = "run " + std::to_string(i + 1) + ": ";
        const int removed = app.TraceCount("DeviceRemove end");
        tdrive::SendDeviceInterfaceChange(app.main(), DBT_DEVICEREMOVECOMPLETE, path);
        if (Camctl("unplug " + n) != 0) {
            replug.Fail(run + "camctl unplug failed");
            continue;
        }
        if (!tdrive::WaitFor([&] { return app.TraceCount("DeviceRemove end") > removed; }, kWait)) {
            replug.Fail(run + "the removal was not handled");
            Camctl("plug " + n);
            continue;
        }
        if (Camctl("plug " + n) != 0) {
            replug.Fail(run + "camctl plug failed");
            continue;
        }
        const bool had = ShownFrame(app.main(), &shown);
        const double t0 = NowMs();
        tdrive::SendDeviceInterfaceChange(app.main(), DBT_DEVICEARRIVAL, path);
        if (FirstNewFrame(app.main(), had, shown, t0, &ms))
            replug.ms.push_back(ms);
        else
            replug.Fail(run + "no frame after the arrival");
    }

    // Resume with the camera flowing all through the sleep.
    for (int i = 0; i < runs; ++i) {
        const std::string run = "run " + std::to_string(i + 1) + ": ";
        if (!FirstNewFrame(app.main(), false, 0, NowMs(), &ms)) {
            resumeFlowing.Fail(run + "no picture before the suspend");
            continue;
        }
        tdrive::SendPower(app.main(), PBT_APMSUSPEND);
        const bool had = ShownFrame(app.main(), &shown);
        const double t0 = NowMs();
        tdrive::SendPower(app.main(), PBT_APMRESUMESUSPEND);
        if (FirstNewFrame(app.main(), had, shown, t0, &ms))
            resumeFlowing.ms.push_back(ms);
        else
            resumeFlowing.Fail(run + "no frame after the resume");
        // The resume check runs S3DelayTime after the notification: let it
        // pass before the next run.
        tdrive::WaitFor([] { return false; }, 700, 100);
    }

    // Resume after a sleep the camera stalled across; its flow is back
    // before the resume notification.
    for (int i = 0; i < runs; ++i) {
        const std::string run = "run " + std::to_string(i + 1) + ": ";
        const int restarts = app.TraceCount(kResumeRestart);
        if (Camctl("stall " + n) != 0) {
            resumeStalled.Fail(run + "camctl stall failed");
            continue;
        }
        tdrive::SendPower(app.main(), PBT_APMSUSPEND);
        if (Camctl("flow " + n) != 0) {
            resumeStalled.Fail(run + "camctl flow failed");
            continue;
        }
        const bool had = ShownFrame(app.main(), &shown);
        const double t0 = NowMs();
        tdrive::SendPower(app.main(), PBT_APMRESUMESUSPEND);
        if (FirstNewFrame(app.main(), had, shown, t0, &ms))
            resumeStalled.ms.push_back(ms);
        else
            resumeStalled.Fail(run + "no frame after the resume");
        tdrive::WaitFor([] { return false; }, 700, 100);
        stalledRestarts += app.TraceCount(kResumeRestart) > restarts ? 1 : 0;
    }
    app.Stop();
    Camctl("reset");
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    for (const char* f : {"\\Tessarin.exe", "\\bare_preview.exe", "\\Tessarin.ini", "\\trace.txt"})
        DeleteFileA((dir + f).c_str());
    RemoveDirectoryA(dir.c_str());

    printCold();
    std::printf(
        "Preview recovery on the rig, camera %s, %d runs each; a frame is new when its code strip's number "
        "differs from the one shown at the start\n",
        n.c_str(), runs);
    replug.Print("arrival notification to first new frame", kDelays);
    resumeFlowing.Print("resume (flowing) to first new frame", kDelays);
    const std::string stalledNote =
        std::string(kDelays) + "; the program restarted the stream in " + std::to_string(stalledRestarts) + " runs";
    resumeStalled.Print("resume (stalled in sleep) to first new frame", stalledNote.c_str());
    CoUninitialize();
    const int failed =
        cold.failed + bare.failed + cpuFailed + replug.failed + resumeFlowing.failed + resumeStalled.failed;
    if (failed) std::printf("bench_preview: %d run(s) FAILED\n", failed);
    return failed ? 1 : 0;
}
