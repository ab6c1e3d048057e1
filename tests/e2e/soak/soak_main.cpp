// Endurance loops against the real program: unplug/replug (with snapshots),
// suspend/resume, stalls caught by the stream watchdog and device switches.
// Each loop prints one line: cycles done and recovered, the time from the
// event to the camera's first new frame (median, p90, max) and the program's
// handle, GDI object and thread counts and private bytes at cycle 10 and at
// the end. The exit code is 0 only when every cycle recovered within the
// bound and no resource grew by more than 5 % after cycle 10.
//
//   soak [replug=N] [suspend=N] [stall=N] [switch=N] [snap=N]
#include <windows.h>

#include <dbt.h>
#include <dshow.h>
#include <psapi.h>
#include <setupapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "rig/control/rigcontrol.h"
#include "rig/drive/drive.h"
#include "tests/support/camctl.h"
#include "tests/support/gdi_table.h"
#include "tests/support/handle_table.h"

namespace {

const UINT kIdFirstVideo = 16;
const UINT kIdSnapshot = 59;
const UINT kIdStartCapture = 7;
const UINT kIdStopCapture = 8;
const char kAppKey[] = "Software\\KovraTessarin";
const DWORD kWait = 15000;
// Whether slow cycles fail the run (the short run in the test suite only
// reports them: its few cycles on a loaded machine say little about time).
bool g_timesCount = true;

// A cycle that needs more than the device-open time plus this is slow.
const DWORD kSlack = 500;

// The run's folder. Its name also picks the program out among the host's
// processes, so it carries the start tick besides the process id: another
// prefix's soak may run under the same id.
std::string Dir() {
    static const std::string dir = [] {
        char tmp[MAX_PATH];
        GetTempPathA(MAX_PATH, tmp);
        return std::string(tmp) + "tessarin-soak-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(GetTickCount());
    }();
    return dir;
}

using testsupport::Camctl;

std::string Narrow(const wchar_t* w) {
    char buf[1024] = {};
    WideCharToMultiByte(CP_ACP, 0, w, -1, buf, sizeof buf - 1, nullptr, nullptr);
    return buf;
}

// Counts trace lines incrementally, so a long run never rereads the file.
class TraceCounter {
public:
    explicit TraceCounter(std::string file) : file_(std::move(file)) {}
    int Count(const std::string& phrase) {
        Scan();
        return counts_[phrase];
    }
    void Watch(const std::string& phrase) { counts_[phrase]; }
    std::string Tail() const {
        std::ifstream f(file_, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }

private:
    void Scan() {
        std::ifstream f(file_, std::ios::binary);
        if (!f) return;
        f.seekg(0, std::ios::end);
        const std::streamoff end = f.tellg();
        if (end <= offset_) return;
        f.seekg(offset_);
        std::string chunk(static_cast<size_t>(end - offset_), '\0');
        f.read(&chunk[0], chunk.size());
        // Only whole lines; a partial last line waits for the next scan.
        const size_t last = chunk.rfind('\n');
        if (last == std::string::npos) return;
        chunk.resize(last + 1);
        offset_ += static_cast<std::streamoff>(chunk.size());
        for (auto& kv : counts_)
            for (size_t at = chunk.find(kv.first); at != std::string::npos; at = chunk.find(kv.first, at + 1))
                ++kv.second;
    }
    std::string file_;
    std::streamoff offset_ = 0;
    std::map<std::string, int> counts_;
};

struct Resources {
    long handles = -1, gdi = -1, threads = -1;
    // Of the handles, those the platform itself keeps for good: registry
    // keys of the device enumerator (device category entries, its own
    // cache key, the 32-bit view's root) and unnamed events. The rest is
    // judged for flatness.
    long platformKeys = -1, events = -1;
    long long privateBytes = -1;
    // Where the platform's own counters answer nothing (Wine), the host's
    // view of the program's process: anonymous resident memory and open
    // file descriptors.
    long long hostAnonBytes = -1;
    long hostFds = -1;
};

std::string Show(long long v) { return v < 0 ? "n/a" : std::to_string(v); }

Resources Measure(DWORD pid) {
    Resources r;
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h) return r;
    // Wine answers the handle count call with success and 0; its system
    // handle table still lists the process's handles.
    DWORD n = 0;
    if (GetProcessHandleCount(h, &n) && n)
        r.handles = static_cast<long>(n);
    else {
        const testsupport::HandleCounts c = testsupport::HandlesInSystemTable(pid);
        r.handles = c.all;
        if (c.all >= 0) r.platformKeys = c.platformKeys, r.events = c.events;
    }
    r.gdi = testsupport::GdiObjects(pid);
    PROCESS_MEMORY_COUNTERS_EX mem = {};
    mem.cb = sizeof mem;
    if (GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem) && mem.PrivateUsage)
        r.privateBytes = static_cast<long long>(mem.PrivateUsage);
    CloseHandle(h);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        THREADENTRY32 te = {};
        te.dwSize = sizeof te;
        long count = 0;
        for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
            if (te.th32OwnerProcessID == pid) ++count;
        if (count) r.threads = count;
        CloseHandle(snap);
    }
    if (r.privateBytes < 0 || r.handles < 0) {
        // The program runs from the soak's own folder, which names it on the
        // host; the bracket keeps the asking shell, whose command line holds
        // the pattern, out of the match.
        const std::string folder = Dir().substr(Dir().find_last_of('\\') + 1);
        const std::string said =
            tdrive::RunHost("for p in $(pgrep -f '[" + folder.substr(0, 1) + "]" + folder.substr(1) +
                            ".Tessarin.exe'); do echo host $(awk '/^RssAnon/ {print $2}' "
                            "/proc/$p/status) $(ls /proc/$p/fd | wc -l); done");
        long long anonKb = -1;
        long fds = -1;
        const size_t at = said.find("host ");
        if (at != std::string::npos && std::sscanf(said.c_str() + at, "host %lld %ld", &anonKb, &fds) == 2) {
            r.hostAnonBytes = anonKb * 1024;
            r.hostFds = fds;
        }
    }
    return r;
}

// A resource is flat when the end lies within 5 % of the warm value; a
// few units of slack keep tiny counts from failing on one extra object. A
// figure this platform answered at the start must be answered again: one
// that comes back unavailable fails rather than passing unmeasured.
bool Flat(long long atStart, long long warm, long long end, long long slack) {
    if (warm < 0 || end < 0) return atStart < 0;
    const long long allowed = std::max(warm / 20, slack);
    return end <= warm + allowed && end >= warm - allowed;
}

// The program's resources right after it started: which figures this
// platform answers at all.
Resources g_atStart;

const char kReady[] = "Start Preview Ready";
const char kWatchdog[] = "Force restart stream by CHECK_STREAM_RUN_TIMER";
const char kResumeRestart[] = "[RESUME_CHECK_TIMER] Force restart stream by frame not active";
const char kResumeChecked[] = "[RESUME_CHECK_TIMER] stream frame num";
const char kRemoved[] = "DeviceRemove end";

class Soak {
public:
    bool Start(const std::string& ini) {
        dir_ = Dir();
        CreateDirectoryA(dir_.c_str(), nullptr);
        pictures_ = dir_ + "\\pictures";
        CreateDirectoryA(pictures_.c_str(), nullptr);
        const std::string exe = dir_ + "\\Tessarin.exe";
        trace_ = dir_ + "\\trace.txt";
        if (!CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), exe.c_str(), FALSE)) return Fail("cannot copy");
        std::ofstream(dir_ + "\\Tessarin.ini", std::ios::binary)
            << "[Still]\r\nStiMethod=1\r\n"
            << "[Preview]\r\nImgSaveFolder=" << pictures_ << "\r\nStiShow=no\r\n"
            << ini;
        DeleteFileA(trace_.c_str());
        counter_.reset(new TraceCounter(trace_));
        for (const char* p : {kReady, kWatchdog, kResumeRestart, kResumeChecked, kRemoved}) counter_->Watch(p);
        const DWORD started = GetTickCount();
        if (!proc_.Start(exe, dir_, {"TESSARIN_TRACE=" + trace_}, nullptr)) return Fail("cannot start");
        main_ = tdrive::WaitMainWindow(proc_.pid(), 30000);
        if (!main_) return Fail("no main window");
        if (!FirstFrameAfter(1, started, 30000)) return Fail("no first frame");
        return true;
    }
    void Stop() {
        if (proc_.Running()) {
            tdrive::Post(main_, WM_CLOSE, 0, 0);
            if (!proc_.WaitExit(kWait)) proc_.Kill();
        }
        Camctl("reset");
        WIN32_FIND_DATAA fd;
        HANDLE f = FindFirstFileA((pictures_ + "\\*").c_str(), &fd);
        if (f != INVALID_HANDLE_VALUE) {
            do DeleteFileA((pictures_ + "\\" + fd.cFileName).c_str());
            while (FindNextFileA(f, &fd));
            FindClose(f);
        }
        RemoveDirectoryA(pictures_.c_str());
        for (const char* n : {"\\Tessarin.exe", "\\Tessarin.ini", "\\trace.txt", "\\soak.avi"})
            DeleteFileA((dir_ + n).c_str());
        RemoveDirectoryA(dir_.c_str());
    }

    // Waits for a frame of camera n handed over at or after tick `since`;
    // the delay from `since`, or false.
    bool FirstFrameAfter(int n, DWORD since, DWORD timeoutMs, DWORD* delay = nullptr) {
        DWORD seen = 0;
        const bool ok = tdrive::WaitFor(
            [&] {
                seen = rig::ReadLastFrameTick(n);
                return seen && static_cast<LONG>(seen - since) >= 0;
            },
            timeoutMs, 5);
        if (ok && delay) *delay = seen - since;
        return ok;
    }
    bool TraceAtLeast(const char* phrase, int count, DWORD timeoutMs = kWait) {
        return tdrive::WaitFor([&] { return counter_->Count(phrase) >= count; }, timeoutMs, 20);
    }
    int Trace(const char* phrase) { return counter_->Count(phrase); }
    bool Send(WPARAM event, int n) {
        return tdrive::SendDeviceInterfaceChange(main_, event, Narrow(rig::FindCamera(n)->devicePath));
    }
    bool Responsive() {
        bool ok = false;
        tdrive::SendBounded(main_, WM_NULL, 0, 0, 1000, &ok);
        return ok;
    }
    int Pictures() const {
        int n = 0;
        WIN32_FIND_DATAA fd;
        HANDLE f = FindFirstFileA((pictures_ + "\\IMG_*").c_str(), &fd);
        if (f == INVALID_HANDLE_VALUE) return 0;
        do ++n;
        while (FindNextFileA(f, &fd));
        FindClose(f);
        return n;
    }
    bool Fail(const std::string& why) {
        const DWORD lastFrame = rig::ReadLastFrameTick(1);
        std::printf("  failed: %s (camera 1's last frame %ld ms ago)\n%s\nlast trace lines:\n%s\n", why.c_str(),
                    lastFrame ? static_cast<long>(GetTickCount() - lastFrame) : -1L,
                    proc_.pid() ? tdrive::Describe(proc_.pid()).c_str() : "", counter_ ? counter_->Tail().c_str() : "");
        std::fflush(stdout);
        return false;
    }
    static std::string CaptureFile() { return Dir() + "\\soak.avi"; }
    DWORD pid() const { return proc_.pid(); }
    bool Running() const { return proc_.Running(); }
    HWND main() const { return main_; }

private:
    std::string dir_, pictures_, trace_;
    std::unique_ptr<TraceCounter> counter_;
    tdrive::Process proc_;
    HWND main_ = nullptr;
};

struct LoopResult {
    std::string name;
    int wanted = 0, done = 0, recovered = 0, slow = 0;
    std::vector<DWORD> times;
    Resources warm, mid, end;
    std::string extra;
    bool ok = true;
};

DWORD Percentile(std::vector<DWORD> v, int pct) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (v.size() * pct + 99) / 100;
    return v[i ? i - 1 : 0];
}

// The handles judged for flatness: all but those the platform keeps.
long Own(const Resources& r) {
    if (r.handles < 0 || r.platformKeys < 0) return r.handles;
    return r.handles - r.platformKeys - r.events;
}

// " (platform's: ...)" where the handles were split by kind.
std::string PlatformHeld(const LoopResult& r) {
    if (r.warm.platformKeys < 0 || r.end.platformKeys < 0) return "";
    return " (own " + Show(Own(r.warm)) + "->" + Show(Own(r.end)) + "; the platform's device-enumerator keys " +
           Show(r.warm.platformKeys) + "->" + Show(r.end.platformKeys) + ", unnamed events " + Show(r.warm.events) +
           "->" + Show(r.end.events) + ")";
}

void Report(Soak& s, LoopResult& r, DWORD openTime) {
    r.end = Measure(s.pid());
    const DWORD med = Percentile(r.times, 50), p90 = Percentile(r.times, 90),
                mx = r.times.empty() ? 0 : *std::max_element(r.times.begin(), r.times.end());
    // The host's memory figure moves with the heap's own caching: a leak
    // shows as steady growth well past that.
    const Resources& a = g_atStart;
    const bool flat = Flat(Own(a), Own(r.warm), Own(r.end), 8) && Flat(a.gdi, r.warm.gdi, r.end.gdi, 8) &&
                      Flat(a.threads, r.warm.threads, r.end.threads, 3) &&
                      Flat(a.privateBytes, r.warm.privateBytes, r.end.privateBytes, 1 << 20) &&
                      Flat(a.hostAnonBytes, r.warm.hostAnonBytes, r.end.hostAnonBytes, 16 << 20) &&
                      Flat(a.hostFds, r.warm.hostFds, r.end.hostFds, 8);
    r.ok = r.ok && r.done == r.wanted && r.recovered == r.done && (r.slow == 0 || !g_timesCount) && flat;
    const std::string halfWay = r.mid.hostAnonBytes < 0 ? "" : " (half way " + Show(r.mid.hostAnonBytes) + ")";
    std::printf(
        "%-8s cycles %d/%d recovered %d slow %d | first new frame ms median %lu p90 %lu max %lu (bound %lu) | "
        "handles %s->%s%s gdi %s->%s threads %s->%s private %s->%s host anon %s->%s%s fds %s->%s%s%s | %s\n",
        r.name.c_str(), r.done, r.wanted, r.recovered, r.slow, med, p90, mx, openTime + kSlack,
        Show(r.warm.handles).c_str(), Show(r.end.handles).c_str(), PlatformHeld(r).c_str(), Show(r.warm.gdi).c_str(),
        Show(r.end.gdi).c_str(), Show(r.warm.threads).c_str(), Show(r.end.threads).c_str(),
        Show(r.warm.privateBytes).c_str(), Show(r.end.privateBytes).c_str(), Show(r.warm.hostAnonBytes).c_str(),
        Show(r.end.hostAnonBytes).c_str(), halfWay.c_str(), Show(r.warm.hostFds).c_str(), Show(r.end.hostFds).c_str(),
        r.extra.empty() ? "" : " | ", r.extra.c_str(), r.ok ? "ok" : "FAILED");
    std::fflush(stdout);
}

// Takes the resources after the tenth cycle, or a third of the way into a
// short run but not before the second cycle (the record loop ends its
// cycles two ways, and what the program makes once on each must be in), so
// the cycles after it can still show growth; the report takes them at the
// end.
void Note(Soak& s, LoopResult& r, int cycle) {
    if (cycle == std::min(10, std::max(2, r.wanted / 3))) r.warm = Measure(s.pid());
    // Half way too, so growth that levels off tells itself from growth that
    // goes on.
    if (r.wanted >= 40 && cycle == r.wanted / 2) r.mid = Measure(s.pid());
}

// The program's own device-open time: how long an arrival takes to bring
// the first frame, taken as the median of a few replugs before the loops.
DWORD OpenTime(Soak& s) {
    std::vector<DWORD> t;
    for (int i = 0; i < 5; ++i) {
        const int removed = s.Trace(kRemoved);
        s.Send(DBT_DEVICEREMOVECOMPLETE, 1);
        Camctl("unplug 1");
        s.TraceAtLeast(kRemoved, removed + 1);
        Camctl("plug 1");
        const DWORD sent = GetTickCount();
        s.Send(DBT_DEVICEARRIVAL, 1);
        DWORD d = 0;
        if (s.FirstFrameAfter(1, sent, kWait, &d)) t.push_back(d);
    }
    return Percentile(t, 50);
}

LoopResult Replug(Soak& s, int cycles, int snaps, DWORD bound) {
    LoopResult r;
    r.name = "replug";
    r.wanted = cycles;
    int snapsAsked = 0;
    const int picturesBefore = s.Pictures();
    for (int i = 1; i <= cycles; ++i) {
        ++r.done;
        const int removed = s.Trace(kRemoved);
        // The removal notice comes while the device can still be read, as
        // on the system.
        const char* step = !s.Send(DBT_DEVICEREMOVECOMPLETE, 1)     ? "removal notice not answered within 5 s"
                           : Camctl("unplug 1") != 0                ? "camctl unplug failed"
                           : !s.TraceAtLeast(kRemoved, removed + 1) ? "removal not traced within 15 s"
                                                                    : nullptr;
        if (step) {
            s.Fail("cycle " + std::to_string(i) + ": " + step);
            break;
        }
        if (Camctl("plug 1") != 0) break;
        const DWORD sent = GetTickCount();
        DWORD d = 0;
        if (!s.Send(DBT_DEVICEARRIVAL, 1) || !s.FirstFrameAfter(1, sent, kWait, &d)) {
            s.Fail("cycle " + std::to_string(i) + ": no frame after the arrival");
            break;
        }
        ++r.recovered;
        r.times.push_back(d);
        if (d > bound) ++r.slow;
        if (static_cast<long long>(i) * snaps / cycles > snapsAsked) {
            // Snapshots spread over the loop; each must land before the next unplug.
            const int before = s.Pictures();
            tdrive::PostCommand(s.main(), kIdSnapshot);
            ++snapsAsked;
            if (!tdrive::WaitFor([&] { return s.Pictures() > before; }, kWait, 20))
                s.Fail("cycle " + std::to_string(i) + ": snapshot not written");
        }
        Note(s, r, i);
    }
    const int written = s.Pictures() - picturesBefore;
    r.extra = "snapshots " + std::to_string(written) + "/" + std::to_string(snapsAsked);
    if (written != snapsAsked) r.ok = false;
    return r;
}

LoopResult Suspend(Soak& s, int cycles, DWORD bound) {
    LoopResult r;
    r.name = "suspend";
    r.wanted = cycles;
    for (int i = 1; i <= cycles; ++i) {
        ++r.done;
        const bool stall = i % 2 == 0;
        const int checked = s.Trace(kResumeChecked), restarted = s.Trace(kResumeRestart);
        if (stall && Camctl("stall 1") != 0) break;
        // No frame may still be on its way when the machine wakes.
        if (stall) Sleep(100);
        if (!tdrive::SendPower(s.main(), PBT_APMSUSPEND) || !tdrive::SendPower(s.main(), PBT_APMRESUMESUSPEND)) {
            s.Fail("cycle " + std::to_string(i) + ": power message not answered");
            break;
        }
        DWORD from = GetTickCount();
        if (stall) {
            // The resume check finds the stream dead and reopens it; the
            // camera comes back as the reopen starts.
            if (!s.TraceAtLeast(kResumeRestart, restarted + 1)) {
                s.Fail("cycle " + std::to_string(i) + ": stalled stream not restarted after resume");
                break;
            }
            Camctl("flow 1");
            from = GetTickCount();
        }
        // The first frame is looked for before the resume check is awaited:
        // the rig keeps only the latest frame's tick, and once the check has
        // run that tick is a whole check delay after the resume.
        DWORD d = 0;
        if (!s.FirstFrameAfter(1, from, kWait, &d)) {
            s.Fail("cycle " + std::to_string(i) + ": no frame after the resume");
            break;
        }
        if (!stall && !s.TraceAtLeast(kResumeChecked, checked + 1)) {
            s.Fail("cycle " + std::to_string(i) + ": no resume check");
            break;
        }
        // A flowing stream must not have been restarted.
        if (!stall && s.Trace(kResumeRestart) != restarted) {
            s.Fail("cycle " + std::to_string(i) + ": flowing stream restarted");
            break;
        }
        ++r.recovered;
        r.times.push_back(d);
        if (d > bound) ++r.slow;
        Note(s, r, i);
    }
    return r;
}

// A camera that comes back silent (the device re-enumerates but delivers
// nothing) is caught by the stream watchdog after the open, which restarts
// the stream until frames flow again.
LoopResult Stall(Soak& s, int cycles, DWORD bound) {
    LoopResult r;
    r.name = "stall";
    r.wanted = cycles;
    for (int i = 1; i <= cycles; ++i) {
        ++r.done;
        const int caught = s.Trace(kWatchdog), removed = s.Trace(kRemoved);
        if (Camctl("stall 1") != 0) break;
        s.Send(DBT_DEVICEREMOVECOMPLETE, 1);
        if (!s.TraceAtLeast(kRemoved, removed + 1)) {
            s.Fail("cycle " + std::to_string(i) + ": removal not taken");
            break;
        }
        s.Send(DBT_DEVICEARRIVAL, 1);
        if (!s.TraceAtLeast(kWatchdog, caught + 1)) {
            s.Fail("cycle " + std::to_string(i) + ": the watchdog did not catch the stall");
            break;
        }
        Camctl("flow 1");
        const DWORD from = GetTickCount();
        DWORD d = 0;
        if (!s.FirstFrameAfter(1, from, kWait, &d)) {
            s.Fail("cycle " + std::to_string(i) + ": no frame after flow");
            break;
        }
        ++r.recovered;
        r.times.push_back(d);
        if (d > bound) ++r.slow;
        Note(s, r, i);
    }
    // Let the last restart settle so the next loop starts from a quiet program.
    const int ready = s.Trace(kReady);
    s.TraceAtLeast(kReady, ready + 1, 3000);
    return r;
}

LoopResult Switch(Soak& s, int cycles, DWORD bound) {
    LoopResult r;
    r.name = "switch";
    r.wanted = cycles;
    for (int i = 1; i <= cycles; ++i) {
        ++r.done;
        const int camera = i % 2 ? 2 : 1;
        const DWORD from = GetTickCount();
        DWORD d = 0;
        if (!tdrive::PostCommand(s.main(), kIdFirstVideo + camera - 1) || !s.FirstFrameAfter(camera, from, kWait, &d)) {
            s.Fail("cycle " + std::to_string(i) + ": camera " + std::to_string(camera) + " shows no frame");
            break;
        }
        ++r.recovered;
        r.times.push_back(d);
        if (d > bound) ++r.slow;
        Note(s, r, i);
    }
    // Back on camera 1 for the loops that follow.
    if (cycles % 2) tdrive::PostCommand(s.main(), kIdFirstVideo);
    s.FirstFrameAfter(1, GetTickCount(), kWait);
    return r;
}

// The frames of the final "Captured N frames in ..." text, -1 before it.
long FinalFrames(const std::string& status) {
    if (status.rfind("Captured ", 0) != 0 || status.find(" frames in ") == std::string::npos) return -1;
    return std::atol(status.c_str() + 9);
}

// Seconds of a running recording ("Captured N frames (D dropped) S.Tsec"),
// -1 for any other text.
double RunningSeconds(const std::string& status) {
    if (status.rfind("Captured ", 0) != 0 || status.find(" frames in ") != std::string::npos) return -1;
    const size_t close = status.find(") ");
    return close == std::string::npos ? -1 : std::atof(status.c_str() + close + 2);
}

// Video frames ffprobe counts in a file; -1 when it cannot read it.
long FramesInFile(const std::string& file) {
    const std::string said = tdrive::RunHost(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of "
        "default=nw=1:nk=1 '" +
        tdrive::UnixPathOf(file) + "'");
    return said.empty() || !std::isdigit(static_cast<unsigned char>(said[0])) ? -1 : std::atol(said.c_str());
}

// Recordings ended by Stop Capture and, every other cycle, by unplugging
// the camera in the middle: each file plays with every frame the status
// bar counted, and the preview comes back (after the replug).
LoopResult Record(Soak& s, int cycles, DWORD bound) {
    LoopResult r;
    r.name = "record";
    r.wanted = cycles;
    int playable = 0;
    for (int i = 1; i <= cycles; ++i) {
        ++r.done;
        const std::string cycle = "cycle " + std::to_string(i);
        tdrive::PostCommand(s.main(), kIdStartCapture);
        HWND ready = tdrive::WaitDialog(s.pid(), "Ready to Capture", kWait);
        if (!ready || !tdrive::Click(ready, IDOK)) {
            s.Fail(cycle + ": no \"Ready to Capture\"");
            break;
        }
        if (!tdrive::WaitFor([&] { return RunningSeconds(tdrive::StatusText(s.main())) >= 1.0; }, kWait, 20)) {
            s.Fail(cycle + ": the recording does not run");
            break;
        }
        const bool unplug = i % 2 == 1;
        long frames = -1;
        DWORD from = 0;
        if (unplug) {
            s.Send(DBT_DEVICEREMOVECOMPLETE, 1);
            Camctl("unplug 1");
        } else {
            tdrive::PostCommand(s.main(), kIdStopCapture);
        }
        if (!tdrive::WaitFor([&] { return (frames = FinalFrames(tdrive::StatusText(s.main()))) >= 0; }, kWait, 20)) {
            s.Fail(cycle + ": the recording did not end");
            break;
        }
        if (unplug) {
            Camctl("plug 1");
            from = GetTickCount();
            s.Send(DBT_DEVICEARRIVAL, 1);
        } else {
            from = GetTickCount();
        }
        DWORD d = 0;
        if (!s.FirstFrameAfter(1, from, kWait, &d)) {
            s.Fail(cycle + ": no preview after the recording");
            break;
        }
        ++r.recovered;
        r.times.push_back(d);
        if (d > bound) ++r.slow;
        const long inFile = FramesInFile(s.CaptureFile());
        if (inFile > 0 && inFile == frames)
            ++playable;
        else
            s.Fail(cycle + ": the file holds " + std::to_string(inFile) + " frames, the status bar counted " +
                   std::to_string(frames));
        Note(s, r, i);
    }
    r.extra = "files playable with every counted frame " + std::to_string(playable) + "/" + std::to_string(r.done);
    if (playable != r.done) r.ok = false;
    return r;
}

// What the platform keeps of one device enumeration and of one filter graph
// in a process that releases everything: this test process. Printed so the
// split of the program's handles can be checked.
void ProbePlatform() {
    const DWORD me = GetCurrentProcessId();
    auto enumerate = [] {
        ComPtr<ICreateDevEnum> devEnum;
        ComPtr<IEnumMoniker> monikers;
        if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             devEnum.OutVoid()) != S_OK ||
            devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Out(), 0) != S_OK || !monikers)
            return;
        ComPtr<IMoniker> m;
        while (monikers->Next(1, m.Out(), nullptr) == S_OK) {
        }
    };
    auto graph = [] {
        ComPtr<IGraphBuilder> g;
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, g.OutVoid());
    };
    const int kRounds = 5;
    enumerate();
    graph();
    const testsupport::HandleCounts a = testsupport::HandlesInSystemTable(me);
    for (int i = 0; i < kRounds; ++i) enumerate();
    const testsupport::HandleCounts b = testsupport::HandlesInSystemTable(me);
    for (int i = 0; i < kRounds; ++i) graph();
    const testsupport::HandleCounts c = testsupport::HandlesInSystemTable(me);
    if (a.all < 0 || b.all < 0 || c.all < 0) return;
    std::printf(
        "platform probe (this process, everything released): %d video device enumerations keep %ld handles "
        "(%ld device-enumerator keys), %d filter graphs keep %ld (%ld unnamed events)\n",
        kRounds, b.all - a.all, b.platformKeys - a.platformKeys, kRounds, c.all - b.all, c.events - b.events);
}

int Arg(int argc, char** argv, const char* name, int fallback) {
    const size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::atoi(argv[i] + n + 1);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int replug = Arg(argc, argv, "replug", 1000), suspend = Arg(argc, argv, "suspend", 200),
              stall = Arg(argc, argv, "stall", 200), swit = Arg(argc, argv, "switch", 200),
              snap = Arg(argc, argv, "snap", 200), record = Arg(argc, argv, "record", 20);
    g_timesCount = Arg(argc, argv, "times", 1) != 0;
    CoInitialize(nullptr);
    if (Camctl("reset") != 0) {
        std::printf("camctl does not run\n");
        return 1;
    }
    ProbePlatform();
    Soak s;
    RegDeleteTreeA(HKEY_CURRENT_USER, kAppKey);
    const std::string captureFile = s.CaptureFile();
    RegSetKeyValueA(HKEY_CURRENT_USER, kAppKey, "CaptureFile", REG_SZ, captureFile.c_str(),
                    static_cast<DWORD>(captureFile.size() + 1));
    // Short watchdog times keep the loops quick; the behaviour is the same.
    if (!s.Start("S3DelayTime=1000\r\nS3PNPDelayTime=0\r\nStreamCheckTime=1000\r\n")) {
        s.Stop();
        return 1;
    }
    const DWORD open = OpenTime(s);
    const DWORD bound = open + kSlack;
    g_atStart = Measure(s.pid());
    std::printf(
        "device-open time (median of 5 replugs) %lu ms; resources at start: handles %s gdi %s threads %s "
        "private %s host anon %s fds %s\n",
        open, Show(g_atStart.handles).c_str(), Show(g_atStart.gdi).c_str(), Show(g_atStart.threads).c_str(),
        Show(g_atStart.privateBytes).c_str(), Show(g_atStart.hostAnonBytes).c_str(), Show(g_atStart.hostFds).c_str());
    bool ok = true;
    std::vector<LoopResult> results;
    if (replug > 0) results.push_back(Replug(s, replug, snap, bound)), Report(s, results.back(), open);
    // A loop that failed may leave the camera away or silent; the next loop
    // starts from a previewing camera all the same.
    auto settle = [&] {
        if (s.FirstFrameAfter(1, GetTickCount(), 3000)) return;
        Camctl("reset");
        const DWORD sent = GetTickCount();
        s.Send(DBT_DEVICEARRIVAL, 1);
        const bool back = s.FirstFrameAfter(1, sent, kWait);
        std::printf("  (camera 1 %s before the next loop)\n", back ? "brought back" : "could not be brought back");
    };
    if (suspend > 0) {
        settle();
        if (tdrive::CameraDriverInstalled()) {
            results.push_back(Suspend(s, suspend, bound)), Report(s, results.back(), open);
        } else {
            // The prepared prefix always has it: a missing driver is a broken set-up, not a reason to pass.
            std::printf("suspend  FAILED: the camera's driver package is not installed (did make prefix run?)\n");
            ok = false;
        }
    }
    if (stall > 0) settle(), results.push_back(Stall(s, stall, bound)), Report(s, results.back(), open);
    if (swit > 0) settle(), results.push_back(Switch(s, swit, bound)), Report(s, results.back(), open);
    if (record > 0) settle(), results.push_back(Record(s, record, bound)), Report(s, results.back(), open);
    for (const LoopResult& r : results) ok = ok && r.ok;
    if (!s.Running()) {
        std::printf("the program is no longer running\n");
        ok = false;
    } else if (!s.Responsive()) {
        std::printf("the program does not answer\n");
        ok = false;
    }
    s.Stop();
    std::printf("soak %s\n", ok ? "passed" : "FAILED");
    // The figures are the point of the run: a report that did not reach its
    // reader fails it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "soak: the report could not be written to the standard output\n");
        ok = false;
    }
    CoUninitialize();
    return ok ? 0 : 1;
}
