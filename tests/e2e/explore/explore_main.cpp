// The explorer: drives the real program on the rig through long seeded
// random sequences of what devices, the system, the user and other programs
// do, checks the program's invariants after every step, and shrinks a
// sequence that breaks one into a short script that replays it.
//
//   explore [seeds=1,2,3 | seed=S] [steps=N] [minutes=M] [out=HOSTDIR]
//           [shrink=MINUTES] [replay=FILE] [expect=K] [worker=W]
//
// Without replay it explores: seed after seed (the listed ones, or from
// seed= upwards) until steps= steps per seed are done or minutes= have
// passed. With replay it runs that script once; with expect=K as well it
// passes only when invariant K breaks (the tests that plant a violation).
#include <windows.h>

#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "rig/drive/drive.h"
#include "tests/e2e/explore/engine.h"
#include "tests/e2e/explore/model.h"
#include "tests/support/camctl.h"
#include "tests/support/gdi_table.h"
#include "tests/support/handle_table.h"

namespace explore {
namespace {

const char kAppKey[] = "Software\\KovraTessarin";
const int kFileNameField = 0x47C;  // the name box of the platform's save dialog
const DWORD kWait = 15000;
// The device interface the notices of the rig's MPEG-2 camera name; the rig
// gives that camera no path of its own.
const char kMpeg2NoticePath[] =
    "\\\\?\\usb#vid_f00e&pid_5310&mi_00#6&5e6f7081&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
// The microphone's: Windows announces an audio capture device among the
// capture devices too, so the program hears a microphone come and go.
const char kMicNoticePath[] =
    "\\\\?\\usb#vid_f010&pid_5400&mi_00#6&6f708192&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

// ---- the invariants ------------------------------------------------------

struct Invariant {
    int number;
    const char* sentence;
};
const Invariant kInvariants[] = {
    {1, "The program is alive, and its window answers within 1 s, always."},
    {2,
     "Whenever the chosen camera is plugged and flowing, preview is wanted, no modal dialog is open and nothing "
     "records: within a bound, the picture moves on screen, and the status bar names that camera."},
    {3, "After close and start, the program opens the camera the user last chose, if it is plugged."},
    {4,
     "A snapshot asked for while previewing gives exactly one new, decodable picture file of the chosen format, or a "
     "message. Never silence, and never a picture of another camera."},
    {5,
     "A recording that was started and stopped leaves an AVI that ffprobe reads. Its video lasts the recorded time "
     "(+-0.5 s) and carries sound when audio was on. No other file of the user's changes."},
    {6,
     "There is no crash and no error box without a cause that the step explains. Handles and GDI objects stay "
     "within a bound over the run."},
};
const int kInvariantCount = 6;

struct Violation {
    int invariant = 0;
    std::string what;
    std::string status;
    std::string traceTail;
    std::string screenshot;
    size_t step = 0;  // index of the step after which it was seen
};

// ---- small helpers -------------------------------------------------------

std::string Narrow(const wchar_t* w) {
    char buf[1024] = {};
    WideCharToMultiByte(CP_ACP, 0, w, -1, buf, sizeof buf - 1, nullptr, nullptr);
    return buf;
}

using testsupport::Camctl;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string LastLines(const std::string& text, int n) {
    size_t at = text.size();
    for (int i = 0; i <= n && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

struct FileStamp {
    ULONGLONG size = 0, written = 0;
    bool operator==(const FileStamp& o) const { return size == o.size && written == o.written; }
};

std::map<std::string, FileStamp> FilesIn(const std::string& dir) {
    std::map<std::string, FileStamp> out;
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return out;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        FileStamp s;
        s.size = (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        s.written =
            (static_cast<ULONGLONG>(fd.ftLastWriteTime.dwHighDateTime) << 32) | fd.ftLastWriteTime.dwLowDateTime;
        out[fd.cFileName] = s;
    } while (FindNextFileA(f, &fd));
    FindClose(f);
    return out;
}

void EmptyFolder(const std::string& dir) {
    for (const auto& kv : FilesIn(dir)) DeleteFileA((dir + "\\" + kv.first).c_str());
}

// The program's handles: the platform's own count, else the system's
// handle table (Wine's per-process count answers 0) without the registry
// keys the platform's device enumerator keeps for good and unnamed events:
// what remains is the program's own and must stay within a bound.
long OwnHandles(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process) {
        DWORD n = 0;
        const bool counted = GetProcessHandleCount(process, &n) && n;
        CloseHandle(process);
        if (counted) return static_cast<long>(n);
    }
    const testsupport::HandleCounts c = testsupport::HandlesInSystemTable(pid);
    return c.all < 0 ? -1 : c.all - c.platformKeys - c.events;
}

// A hash of what the screen shows in a rectangle, read from the display.
bool ScreenHash(const RECT& r, uint64_t* hash) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    if (!screen) return false;
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bmp && bits) {
        HGDIOBJ old = SelectObject(mem, bmp);
        ok = BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0;
        GdiFlush();
        uint64_t x = 1469598103934665603ull;
        const uint32_t* p = static_cast<const uint32_t*>(bits);
        for (size_t i = 0; i < static_cast<size_t>(w) * h; i += 7) x = (x ^ p[i]) * 1099511628211ull;
        *hash = x;
        SelectObject(mem, old);
        DeleteObject(bmp);
    }
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return ok;
}

// ---- the program and the checks ------------------------------------------

struct Config {
    std::string text;  // "Key=Value ..."
    std::map<std::string, std::string> values;
    int Int(const std::string& k, int fallback) const {
        auto it = values.find(k);
        return it == values.end() ? fallback : std::atoi(it->second.c_str());
    }
};

Config ParseConfig(const std::string& text) {
    Config c;
    c.text = text;
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) c.values[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return c;
}

class World {
public:
    World(const std::string& dir, const std::string& outDir, int worker = 0)
        : base_(dir), out_(outDir), worker_(worker) {}
    // The rig is left as at power-on: the suites that run after the
    // explorer in the same prefix find every device plugged and listed.
    ~World() {
        Close(true);
        Camctl("reset");
        rig::ListMicrophoneDevice();
    }

    // A fresh start: the rig at power-on, no saved settings, the program
    // started with the config.
    bool Begin(const Config& config, std::string* error) {
        config_ = config;
        model_ = Model();
        stepIndex_ = 0;
        // Every start from fresh gets a folder of its own: a program that
        // crashed may hold its files for a while.
        static int runs = 0;
        CreateDirectoryA(base_.c_str(), nullptr);
        tdrive::RunHost("rm -rf '" + tdrive::UnixPathOf(base_) + "'/r*", 20000);
        dir_ = base_ + "\\r" + std::to_string(++runs);
        CreateDirectoryA(dir_.c_str(), nullptr);
        pictures_ = dir_ + "\\pictures";
        user_ = dir_ + "\\user";
        CreateDirectoryA(pictures_.c_str(), nullptr);
        CreateDirectoryA(user_.c_str(), nullptr);
        EmptyFolder(pictures_);
        EmptyFolder(user_);
        // One recording of the user's own that nothing may touch.
        std::ofstream(user_ + "\\holiday.avi", std::ios::binary) << std::string(4096, 'h');
        exe_ = dir_ + "\\Tessarin.exe";
        trace_ = dir_ + "\\trace.txt";
        // A program ended a moment ago may still hold its file for a while.
        if (!tdrive::WaitFor(
                [&] { return CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), exe_.c_str(), FALSE) != 0; }, 15000,
                200)) {
            *error = "cannot copy the program";
            return false;
        }
        std::string still = "[Still]\r\n", preview = "[Preview]\r\n";
        for (const auto& kv : config.values)
            (kv.first.rfind("Sti", 0) == 0 && kv.first != "StiShow" ? still : preview) +=
                kv.first + "=" + kv.second + "\r\n";
        preview += "ImgSaveFolder=" + pictures_ + "\r\nStiShow=no\r\nDebug=1\r\nConnectAudio=yes\r\n";
        std::ofstream(dir_ + "\\Tessarin.ini", std::ios::binary) << still << preview;
        if (Camctl("reset") != 0) {
            *error = "camctl does not run";
            return false;
        }
        rig::ListMicrophoneDevice();
        RegDeleteTreeA(HKEY_CURRENT_USER, kAppKey);
        const std::string file = user_ + "\\capture.avi";
        RegSetKeyValueA(HKEY_CURRENT_USER, kAppKey, "CaptureFile", REG_SZ, file.c_str(),
                        static_cast<DWORD>(file.size() + 1));
        DeleteFileA(trace_.c_str());
        model_.Started();
        return StartProgram(error);
    }

    void Close(bool kill) {
        StopWatch();
        if (proc_.Running()) {
            if (kill) {
                proc_.Kill();
                proc_.WaitExit(5000);
            } else {
                tdrive::Post(main_, WM_CLOSE, 0, 0);
                if (!proc_.WaitExit(kWait)) proc_.Kill();
            }
        }
    }

    const Model& model() const { return model_; }
    const std::vector<Violation>& violations() const { return violations_; }
    std::map<int, int>& checks() { return checks_; }
    HWND main() const { return main_; }
    DWORD pid() const { return proc_.pid(); }

    // Runs one step and checks the invariants after it. False when a
    // violation was seen (it is in violations()).
    bool Do(const Step& s);

private:
    // ---- program ----
    bool StartProgram(std::string* error) {
        if (!proc_.Start(exe_, dir_, {"TESSARIN_TRACE=" + trace_}, error)) return false;
        main_ = tdrive::WaitMainWindow(proc_.pid(), 30000);
        if (!main_) {
            *error = "no main window within 30 s";
            return false;
        }
        baseHandles_ = -1;
        baseGdi_ = -1;
        handleSteps_ = 0;
        StartWatch();
        // A user acts once the window shows its first state: the menus are
        // built once the first event has been handled.
        tdrive::WaitFor([&] { return ReadFile(trace_).find("StateMachineControl End") != std::string::npos; }, 10000,
                        50);
        return true;
    }
    void StartWatch() {
        StopWatch();
        watching_ = true;
        late_.clear();
        watcher_ = std::thread([this] {
            while (watching_) {
                bool ok = false;
                const DWORD t = GetTickCount();
                tdrive::SendBounded(main_, WM_NULL, 0, 0, 1000, &ok);
                const DWORD took = GetTickCount() - t;
                if (watching_ && (!ok || took > 1000) && proc_.Running()) {
                    std::lock_guard<std::mutex> lock(watchLock_);
                    late_.push_back({t, took});
                }
                Sleep(50);
            }
        });
    }
    void StopWatch() {
        watching_ = false;
        if (watcher_.joinable()) watcher_.join();
    }

    // ---- observations ----
    std::string Status() const { return main_ ? tdrive::StatusText(main_) : ""; }
    HWND ErrorBox() const {
        HWND box = tdrive::FindDialogWithControl(proc_.pid(), IDC_ERRORTEXT);
        return box && tdrive::IsVisible(box) ? box : nullptr;
    }
    HWND QuickRes() const { return tdrive::FindDialogWithControl(proc_.pid(), IDC_QR_PREVIEWLIST); }
    // A visible dialog of the program that waits for an answer (not the
    // error box, not the Quick Resolution window).
    HWND AnswerableDialog() const {
        for (HWND w : tdrive::TopLevelWindows(proc_.pid())) {
            if (!tdrive::IsVisible(w) || tdrive::ClassOf(w) != "#32770") continue;
            if (GetDlgItem(w, IDC_ERRORTEXT) || GetDlgItem(w, IDC_QR_PREVIEWLIST)) continue;
            return w;
        }
        return nullptr;
    }
    std::string CameraName(int c) const {
        if (c == 1 || c == 2) return Narrow(rig::FindCamera(c)->friendlyName);
        return "";
    }
    std::string PathOf(int c) const { return Narrow(rig::FindCamera(c)->devicePath); }
    int Pictures() const {
        int n = 0;
        for (const auto& kv : FilesIn(pictures_))
            if (kv.first.rfind("IMG_", 0) == 0) ++n;
        return n;
    }
    bool VideoRect(RECT* r) const {
        RECT c;
        if (!GetClientRect(main_, &c)) return false;
        POINT tl = {0, 0};
        ClientToScreen(main_, &tl);
        const int statusHeight = 40;
        if (c.bottom - statusHeight < 16 || c.right < 16) return false;
        *r = {tl.x, tl.y, tl.x + c.right, tl.y + c.bottom - statusHeight};
        return true;
    }

    // Whether the camera's picture moves on screen and the status bar names
    // it, within the bound; what was seen otherwise.
    bool Shows(int c, DWORD boundMs, std::string* seen) {
        const std::string name = CameraName(c);
        uint64_t last = 0;
        bool haveLast = false;
        int changes = 0;
        bool named = false;
        const bool ok = tdrive::WaitFor(
            [&] {
                // The final statistics of a recording stay until the next
                // news; they stand for the camera's name.
                const std::string st = Status();
                named = st.find(name) != std::string::npos ||
                        (st.rfind("Captured ", 0) == 0 && st.find(" frames in ") != std::string::npos);
                RECT r;
                uint64_t h = 0;
                if (VideoRect(&r) && ScreenHash(r, &h)) {
                    if (haveLast && h != last) ++changes;
                    last = h;
                    haveLast = true;
                }
                return named && changes >= 2;
            },
            boundMs, 150);
        if (!ok && seen)
            *seen = std::string(named ? "the status names it" : "the status does not name it") + ", the picture " +
                    (changes >= 2 ? "moves"
                     : changes    ? "moved once"
                                  : "does not move");
        return ok;
    }
    DWORD Bound() const {
        return static_cast<DWORD>(config_.Int("S3PNPDelayTime", 2000) + config_.Int("S3DelayTime", 1000) +
                                  config_.Int("StreamCheckTime", 1000) + 3 * 1000 + 2000);
    }

    bool Violate(int invariant, const std::string& what) {
        Violation v;
        v.invariant = invariant;
        v.what = what;
        v.status = Status();
        v.traceTail = LastLines(ReadFile(trace_), 12);
        v.step = stepIndex_;
        static int shots = 0;
        char name[96];
        std::snprintf(name, sizeof name, "/shot-w%d-%lu-%d.png", worker_, GetTickCount(), ++shots);
        if (tdrive::Screenshot(out_ + name)) v.screenshot = out_ + name;
        // The whole trace beside the screenshot: the run's folder goes at the end.
        std::snprintf(name, sizeof name, "/trace-w%d-%d.txt", worker_, shots);
        CopyFileA(trace_.c_str(), tdrive::HostPathToDos(out_ + name).c_str(), FALSE);
        violations_.push_back(v);
        return false;
    }

    // ---- acting ----
    void Explain(int steps = 3) { model_.Explain(steps); }
    bool Notify(WPARAM event, int c) { return Notify(event, PathOf(c)); }
    bool Notify(WPARAM event, const std::string& path) { return tdrive::SendDeviceInterfaceChange(main_, event, path); }

    // Answers the dialogs a command opened (a few in a row, as Start
    // Capture without a file asks for one and then asks to start), at once
    // or late. Returns how many were answered.
    int Answer(const std::string& how, bool late, const std::string& fileName, DWORD firstWait = 1500) {
        int answered = 0;
        for (int i = 0; i < 3; ++i) {
            HWND dlg = nullptr;
            tdrive::WaitFor([&] { return (dlg = AnswerableDialog()) != nullptr; }, i ? 800 : firstWait, 20);
            if (!dlg) break;
            // The system's file dialog shows its frame before its fields on a
            // busy machine: it has shown once its file name field is there.
            if (fileDialogFrom_ && !fileDialogShown_ && i == 0)
                tdrive::WaitFor([&] { return !IsWindow(dlg) || GetDlgItem(dlg, kFileNameField); }, 5000, 20);
            if (fileDialogFrom_ && !fileDialogShown_ && GetDlgItem(dlg, kFileNameField))
                fileDialogShown_ = GetTickCount();
            if (late) Sleep(1500);
            const bool ok = how != "cancel";
            if (ok && GetDlgItem(dlg, kFileNameField))
                tdrive::SetItemText(dlg, kFileNameField, user_ + "\\" + fileName);
            const bool fileDialog = fileDialogShown_ && !fileDialogClicked_ && GetDlgItem(dlg, kFileNameField);
            if (fileDialog) fileDialogClicked_ = GetTickCount();
            tdrive::Click(dlg, ok ? IDOK : IDCANCEL);
            if (!tdrive::WaitFor([&] { return !IsWindow(dlg) || !tdrive::IsVisible(dlg); }, 5000, 20)) {
                tdrive::Post(dlg, WM_CLOSE, 0, 0);
                tdrive::WaitFor([&] { return !IsWindow(dlg); }, 3000, 20);
            }
            // The system's dialog takes itself down after it hides.
            if (fileDialog && tdrive::WaitFor([&] { return !IsWindow(dlg); }, 5000, 20))
                fileDialogGone_ = GetTickCount();
            ++answered;
        }
        return answered;
    }

    // What a command does to the model; a recording it starts is stamped.
    void CommandEffect(UINT id, const std::string& answer, int answered, const std::string& fileName) {
        if (model_.Command(id, answer, answered, fileName)) {
            recordStarted_ = GetTickCount();
            userFiles_ = FilesIn(user_);
        }
    }

    int TraceCount(const std::string& phrase) const {
        const std::string t = ReadFile(trace_);
        int n = 0;
        for (size_t at = t.find(phrase); at != std::string::npos; at = t.find(phrase, at + 1)) ++n;
        return n;
    }
    // Whether the status bar shows a recording that runs.
    bool RecordingShown() const {
        const std::string st = Status();
        return st.rfind("Captured ", 0) == 0 && st.find(" frames in ") == std::string::npos &&
               st.find("sec") != std::string::npos;
    }
    bool JudgeRecording(const std::string& how, bool wasRunning);
    bool JudgeSnapshot(const std::string& road);
    bool CheckAfter(const Step& s);
    bool Restart(bool real, std::string* why);

    std::string base_, dir_, out_, exe_, trace_, pictures_, user_;
    int worker_ = 0;
    Config config_;
    Model model_;
    tdrive::Process proc_;
    HWND main_ = nullptr;
    int stepIndex_ = 0;
    std::vector<Violation> violations_;
    std::map<int, int> checks_;
    std::thread watcher_;
    std::atomic<bool> watching_{false};
    std::mutex watchLock_;
    struct LateProbe {
        DWORD sent, took;
    };
    std::vector<LateProbe> late_;  // probes of the window that went unanswered for over 1 s
    // The platform's file dialog is slow to create (its shell view is built
    // on the window's thread): from the command that opens it until it shows.
    // When the file dialog was asked for, showed, was answered and was gone
    // (0: not, or not seen): the system's dialog builds and takes down its
    // folder view on the program's thread.
    DWORD fileDialogFrom_ = 0, fileDialogShown_ = 0, fileDialogClicked_ = 0, fileDialogGone_ = 0;
    long baseHandles_ = -1, baseGdi_ = -1;
    // GDI objects added to what is read, by the test that plants a leak.
    long plantedGdi_ = 0;
    int handleSteps_ = 0;
    DWORD recordStarted_ = 0;
    std::map<std::string, FileStamp> userFiles_;
    // Plants: deliberate violations the self tests switch on. At the next
    // restart the saved camera is replaced by this one behind the model.
    int swapSaved_ = 0;
    int burstUntil_ = -1;  // pictures of a burst may still come in up to this step

public:
    int corrections_ = 0;
    int excusedProbes_ = 0;  // late probes sent while the file dialog was being created
};

bool World::Restart(bool real, std::string* why) {
    StopWatch();
    if (!real) {
        tdrive::Post(main_, WM_CLOSE, 0, 0);
        DWORD code = 0;
        if (!proc_.WaitExit(kWait, &code)) {
            *why = "1:the program did not end within 15 s of its close";
            proc_.Kill();
            proc_.WaitExit(5000);
        } else if (code != 0) {
            *why = "6:the program ended with exit code " + std::to_string(code) + " at its close";
        }
    } else {
        // The session ends: the system ends the program after its answer.
        proc_.Kill();
        proc_.WaitExit(5000);
    }
    if (swapSaved_) {
        const std::string other = CameraName(swapSaved_);
        RegSetKeyValueA(HKEY_CURRENT_USER, kAppKey, "VideoDevice2", REG_SZ, other.c_str(),
                        static_cast<DWORD>(other.size() + 1));
        swapSaved_ = 0;
    }
    model_.restarted = true;
    model_.Started();
    std::string error;
    if (!StartProgram(&error)) {
        *why = "6:the program did not start again: " + error;
        return false;
    }
    return why->empty();
}

bool World::JudgeRecording(const std::string& how, bool wasRunning) {
    // The final statistics end a recording that ran. One that had already
    // ended (its statistics since replaced) leaves its file all the same.
    long frames = -1;
    std::string status;
    const bool ended = tdrive::WaitFor(
        [&] {
            status = Status();
            return status.rfind("Captured ", 0) == 0 && status.find(" frames in ") != std::string::npos;
        },
        wasRunning ? kWait : 1000, 50);
    model_.recording = false;
    ++checks_[5];
    if (!ended && wasRunning) return Violate(5, "after " + how + " the recording shows no final statistics");
    frames = ended ? std::atol(status.c_str() + 9) : -1;
    double seconds = -1;
    const size_t in = ended ? status.find(" frames in ") : std::string::npos;
    if (in != std::string::npos) seconds = std::atof(status.c_str() + in + 11);
    const std::string file = user_ + "\\" + model_.captureName;
    // The frame-rate fix-up runs after the statistics: wait for the file to settle.
    FileStamp before, now;
    tdrive::WaitFor(
        [&] {
            auto files = FilesIn(user_);
            now = files[model_.captureName];
            const bool same = now == before && now.size > 0;
            before = now;
            return same;
        },
        5000, 300);
    const std::string probe =
        tdrive::RunHost("ffprobe -v error -show_entries stream=codec_type,duration -of default=nw=1 '" +
                        tdrive::UnixPathOf(file) + "' 2>&1; echo rc=$?");
    if (probe.find("rc=0") == std::string::npos || probe.find("codec_type=video") == std::string::npos)
        return Violate(5, "the recording " + model_.captureName + " (" + std::to_string(frames) +
                              " frames counted) is not read by ffprobe: " + LastLines(probe, 3));
    double videoSeconds = -1;
    {
        std::istringstream lines(probe);
        std::string line, type;
        while (std::getline(lines, line)) {
            if (line.rfind("codec_type=", 0) == 0) type = line.substr(11);
            if (line.rfind("duration=", 0) == 0 && type == "video") videoSeconds = std::atof(line.c_str() + 9);
        }
    }
    // A camera that delivered nothing (stalled throughout) leaves a file
    // without frames: there is no length to compare. One stalled when the
    // recording began gives a video as long as its delivery.
    if (ended && frames > 0 && seconds >= 0 && videoSeconds >= 0 && model_.RecordingLengthKnown() &&
        std::abs(videoSeconds - seconds) > 0.5)
        return Violate(5, "the video lasts " + std::to_string(videoSeconds) + " s, the recording took " +
                              std::to_string(seconds) + " s");
    if (model_.recordingAudio && config_.Int("NoAudioCheck", 0) == 0 &&
        probe.find("codec_type=audio") == std::string::npos)
        return Violate(5, "the recording carries no sound, though Capture Audio was on with the microphone there");
    auto files = FilesIn(user_);
    for (const auto& kv : userFiles_) {
        if (kv.first == model_.captureName) continue;
        auto it = files.find(kv.first);
        if (it == files.end() || !(it->second == kv.second))
            return Violate(5, "the user's file " + kv.first + " changed during the recording");
    }
    return true;
}

bool World::JudgeSnapshot(const std::string& road) {
    // Only while the picture is there is the snapshot judged.
    const bool judged =
        model_.MustShow() && !model_.qrOpen && stepIndex_ > burstUntil_ && Shows(model_.current, 3000, nullptr);
    const int before = Pictures();
    const auto filesBefore = FilesIn(pictures_);
    if (road == "menu" || road == "post") {
        tdrive::PostCommand(main_, IDM_SNAPSHOT);
    } else {
        HWND qr = QuickRes();
        if (!qr) {
            tdrive::PostCommand(main_, IDM_DEBUG);
            tdrive::WaitFor([&] { return (qr = QuickRes()) != nullptr; }, 5000, 20);
            model_.qrOpen = true;
        }
        if (qr) tdrive::Click(qr, IDC_QR_SNAPSHOT);
    }
    if (!judged) {
        Sleep(300);
        Explain(2);
        return true;
    }
    ++checks_[4];
    std::string newFile;
    bool message = false;
    const bool answered = tdrive::WaitFor(
        [&] {
            if (ErrorBox()) return message = true;
            for (const auto& kv : FilesIn(pictures_))
                if (!filesBefore.count(kv.first) && kv.second.size > 0) newFile = kv.first;
            return !newFile.empty();
        },
        10000, 50);
    if (!answered) return Violate(4, "a snapshot (" + road + ") gave neither a picture nor a message within 10 s");
    if (message) {
        Explain(1);
        return true;
    }
    Sleep(700);  // a second picture would come right after
    const int after = Pictures();
    if (after - before != 1)
        return Violate(4, "a snapshot (" + road + ") gave " + std::to_string(after - before) + " pictures");
    const std::string ext = newFile.substr(newFile.find_last_of('.') + 1);
    const bool jpegWanted = config_.Int("StiMethod", 2) == 1;
    if (jpegWanted && ext != "jpg")
        return Violate(4, "a snapshot from the preview stream gave " + newFile + ", not a .jpg");
    const std::string host = tdrive::UnixPathOf(pictures_ + "\\" + newFile);
    // Wait for the writer to close it, then decode it with an independent reader.
    std::string said;
    tdrive::WaitFor(
        [&] {
            said = tdrive::RunHost(
                (ext == "jpg" ? "djpeg -fast '" + host + "' >/dev/null" : "identify '" + host + "' >/dev/null") +
                " 2>&1; echo rc=$?");
            return said.find("rc=0") != std::string::npos;
        },
        3000, 300);
    if (said.find("rc=0") == std::string::npos)
        return Violate(4, "the snapshot " + newFile + " does not decode: " + LastLines(said, 2));
    return true;
}

bool World::CheckAfter(const Step& s) {
    // Where the account went wrong (a recording runs that it does not
    // know of), it follows what the program shows, so that no check
    // judges by a wrong account; such corrections are counted.
    if (!model_.recording && main_) {
        const std::string st = Status();
        if (st.rfind("Captured ", 0) == 0 && st.find(" frames in ") == std::string::npos &&
            st.find("sec") != std::string::npos) {
            model_.RecordingLearnt();
            userFiles_ = FilesIn(user_);
            ++corrections_;
        }
    }
    // 1: alive and answering, throughout the step.
    ++checks_[1];
    if (!proc_.Running()) {
        DWORD code = 0;
        proc_.WaitExit(0, &code);
        ++checks_[6];
        return Violate(6,
                       "the program is gone (exit code " + std::to_string(code) + ") after \"" + FormatStep(s) + "\"");
    }
    {
        std::lock_guard<std::mutex> lock(watchLock_);
        std::vector<LateProbe> late;
        for (const LateProbe& p : late_) {
            const bool opening = SentWhileOpening(p.sent, fileDialogFrom_, fileDialogShown_);
            if (opening || SentWhileOpening(p.sent, fileDialogClicked_, fileDialogGone_)) {
                ++excusedProbes_;
                std::printf(
                    "explore: a window probe unanswered for %lu ms while the file dialog was being %s "
                    "(%lu ms from the command until it showed, %lu ms from the answer until it was gone) is left to "
                    "the platform\n",
                    static_cast<unsigned long>(p.took), opening ? "created" : "taken down",
                    static_cast<unsigned long>(fileDialogShown_ - fileDialogFrom_),
                    static_cast<unsigned long>(fileDialogGone_ - fileDialogClicked_));
            } else
                late.push_back(p);
        }
        late_.clear();
        // Where the file dialog was when the first late probe went out, in
        // ms from the command that asked for it.
        std::string dialog;
        if (!late.empty() && fileDialogFrom_) {
            auto at = [&](DWORD t) { return t ? std::to_string(static_cast<long>(t - fileDialogFrom_)) : "-"; };
            dialog = "; the file dialog showed at " + at(fileDialogShown_) + ", was answered at " +
                     at(fileDialogClicked_) + " and gone at " + at(fileDialogGone_) +
                     " ms after the command, the first late probe went out at " + at(late[0].sent) + " ms";
        }
        fileDialogFrom_ = fileDialogShown_ = fileDialogClicked_ = fileDialogGone_ = 0;
        if (!late.empty())
            return Violate(1, "the window did not answer within 1 s (" + std::to_string(late.size()) +
                                  " probes, the first " + std::to_string(late[0].took) + " ms) during \"" +
                                  FormatStep(s) + "\"" + dialog);
    }
    bool ok = false;
    tdrive::SendBounded(main_, WM_NULL, 0, 0, 1000, &ok);
    if (!ok) return Violate(1, "the window does not answer within 1 s after \"" + FormatStep(s) + "\"");
    // 6: error boxes only with a cause.
    ++checks_[6];
    if (HWND box = ErrorBox()) {
        std::string text = tdrive::ItemText(box, IDC_ERRORTEXT);
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::replace(text.begin(), text.end(), '\r', ' ');
        tdrive::Click(box, IDOK);
        if (text.find_first_not_of(' ') == std::string::npos)
            return Violate(6, "an error box without any text after \"" + FormatStep(s) + "\"");
        if (!model_.BoxExplained(text))
            return Violate(6, "an error box without a cause: \"" + text + "\" after \"" + FormatStep(s) + "\"");
    }
    if (++handleSteps_ % 10 == 5) {
        // The first count read is the settled one; a count read later may
        // exceed it by its own size, and by 400 at least.
        const auto grown = [](long now, long* settled) {
            if (now <= 0) return false;
            if (*settled < 0) *settled = now;
            return now > *settled + std::max(400L, *settled);
        };
        const long h = OwnHandles(proc_.pid());
        if (grown(h, &baseHandles_))
            return Violate(6, "the program holds " + std::to_string(h) + " handles, " + std::to_string(baseHandles_) +
                                  " when it had settled");
        long gdi = testsupport::GdiObjects(proc_.pid());
        if (gdi > 0) gdi += plantedGdi_;
        if (grown(gdi, &baseGdi_))
            return Violate(6, "the program holds " + std::to_string(gdi) + " GDI objects, " + std::to_string(baseGdi_) +
                                  " when it had settled");
    }
    // 2 and 3: the picture of the chosen camera.
    if (model_.MustShow() && !AnswerableDialog()) {
        const int inv = model_.PictureInvariant();
        ++checks_[inv];
        std::string seen;
        if (!Shows(model_.current, Bound(), &seen))
            return Violate(inv, "camera " + std::to_string(model_.current) +
                                    " is plugged and flowing, preview wanted, " + "nothing records, yet after " +
                                    std::to_string(Bound()) + " ms " + seen);
        model_.justStarted = false;
    }
    return true;
}

bool World::Do(const Step& s) {
    ++stepIndex_;
    model_.step = stepIndex_;
    model_.MayReopenUnseen();
    // A question left open by an earlier step (it came later than that
    // step waited) is answered with Cancel before anything else.
    if (HWND left = AnswerableDialog()) {
        tdrive::Click(left, IDCANCEL);
        tdrive::WaitFor([&] { return !IsWindow(left) || !tdrive::IsVisible(left); }, 5000, 20);
    }
    Model& m = model_;
    const std::string& v = s.verb;
    const int n = s.IntArg(0);
    const bool cam = n == 1 || n == 2;
    bool judgedOk = true;
    if (v == "unplug" && cam) {
        const bool running = RecordingShown();
        // Windows sends the removal while the device's key is still there.
        Notify(DBT_DEVICEREMOVECOMPLETE, n);
        Camctl("unplug " + std::to_string(n));
        const bool wasCurrent = n == m.current;
        m.Unplug(n);
        if (wasCurrent) Explain();
        if (wasCurrent && m.recording) {
            m.recording = false;
            judgedOk = JudgeRecording("an unplug", running);
        }
    } else if (v == "plug" && cam) {
        Camctl("plug " + std::to_string(n));
        if (!m.suspended) Notify(DBT_DEVICEARRIVAL, n);
        m.Plug(n);
    } else if (v == "stall" && cam) {
        Camctl("stall " + std::to_string(n));
        m.Stall(n);
        Explain(4);
    } else if (v == "flow" && cam) {
        Camctl("flow " + std::to_string(n));
        m.stalled[n] = false;
        Explain(2);
    } else if (v == "failrun" && cam) {
        Camctl("fail-run " + std::to_string(n) + " " + s.Arg(1, "1"));
        m.FailRuns(n, s.IntArg(1, 1));
        Explain(8);
    } else if (v == "busy" && cam) {
        Camctl("busy " + std::to_string(n));
        m.MakeBusy(n);
        Explain(6);
    } else if (v == "free" && cam) {
        Camctl("free " + std::to_string(n));
        m.busy[n] = false;
        Explain(2);
    } else if (v == "mic") {
        const bool on = s.Arg(0) == "on";
        // Announced as Windows does, the removal while its key is still there.
        if (on) {
            rig::ListMicrophoneDevice();
            Notify(DBT_DEVICEARRIVAL, kMicNoticePath);
        } else {
            Notify(DBT_DEVICEREMOVECOMPLETE, kMicNoticePath);
            const std::string key = "CLSID\\" + Narrow(rig::GuidString(rig::kAudioInputCategory).c_str()) +
                                    "\\Instance\\" + Narrow(rig::GuidString(rig::Microphone().clsid).c_str());
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        }
        m.micListed = on;
    } else if (v == "analog" || v == "mpeg2dev") {
        // Windows announces a capture device that comes or goes, the
        // removal while its key is still there.
        const bool on = s.Arg(0) == "on";
        const int d = v == "analog" ? kAnalog : kMpeg2;
        const std::string path =
            d == kAnalog ? Narrow(rig::FindExtraDevice(rig::kAnalogDevice)->devicePath) : std::string(kMpeg2NoticePath);
        if (!on) Notify(DBT_DEVICEREMOVECOMPLETE, path);
        Camctl(d == kAnalog ? std::string("extra analog ") + (on ? "on" : "off")
                            : std::string("mpeg2 ") + (on ? "on" : "off"));
        if (on) Notify(DBT_DEVICEARRIVAL, path);
        m.ListExtra(d, on);
    } else if (v == "suspend") {
        tdrive::SendPower(main_, PBT_APMSUSPEND);
        m.suspended = true;
    } else if (v == "resume") {
        tdrive::SendPower(main_, PBT_APMRESUMESUSPEND);
        const bool announce = s.Arg(0) == "announce";
        // Cameras that came while asleep are announced after the wake-up.
        for (int c = 1; c <= 2; ++c)
            if (m.plugged[c] && announce) Notify(DBT_DEVICEARRIVAL, c);
        m.Resume(announce);
        Explain(3);
    } else if (v == "logoff") {
        bool ok = false;
        tdrive::SendBounded(main_, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, 5000, &ok);
        const bool real = s.Arg(0) == "real";
        tdrive::SendEndSession(main_, real, ENDSESSION_LOGOFF);
        if (real) {
            std::string why;
            if (m.recording) m.recording = false;
            if (!Restart(true, &why) && !why.empty()) return Violate(why[0] - '0', why.substr(2));
        }
    } else if (v == "syscolor") {
        tdrive::SendBounded(main_, WM_SYSCOLORCHANGE, 0, 0, 5000);
    } else if (v == "menu" || v == "post") {
        const UINT id = static_cast<UINT>(n);
        const std::string answer = s.Arg(1, "ok");
        const bool late = s.Arg(2) == "late";
        const std::string fileName = s.Arg(3, "capture.avi");
        const bool wasRecording = m.recording;
        const bool running = wasRecording && RecordingShown();
        fileDialogFrom_ = m.FileDialogFirst(id) ? GetTickCount() : 0;
        fileDialogShown_ = fileDialogClicked_ = fileDialogGone_ = 0;
        tdrive::PostCommand(main_, id);
        int answered = 0;
        if (id == IDM_STOP_CAPTURE) {
            if (wasRecording) judgedOk = JudgeRecording("Stop Capture", running);
        } else if (id != IDM_DEBUG && id != IDM_SNAPSHOT) {
            // The system's file dialog may take a few seconds to show on a
            // busy machine (the first one of a process most), as may the
            // graph a Start Capture builds before it asks.
            const bool slow = fileDialogFrom_ || (id == IDM_START_CAPTURE && !wasRecording && model_.CurrentOpen());
            answered = Answer(answer, late, fileName, slow ? 10000 : 1500);
        }
        if (v == "post" && wasRecording) {
            // Other programs' commands during a recording: a correct program
            // ignores those the menus grey; the recording goes on.
        }
        CommandEffect(id, answer, answered, fileName);
        if (id == IDM_START_CAPTURE && m.recording) {
            // The recording must be seen running.
            const bool runs = tdrive::WaitFor(
                [&] {
                    const std::string st = Status();
                    return st.rfind("Captured ", 0) == 0 && st.find(" frames in ") == std::string::npos;
                },
                5000, 50);
            if (!runs) {
                m.recording = false;
                Explain();
            }
        }
    } else if (v == "snap") {
        judgedOk = JudgeSnapshot(s.Arg(0, "menu"));
    } else if (v == "postuser") {
        // Code 2 shows a message of the program's by its string id.
        if (n == 2) Explain(1);
        tdrive::Post(main_, WM_USER, static_cast<WPARAM>(n),
                     static_cast<LPARAM>(std::strtoll(s.Arg(1, "0").c_str(), nullptr, 0)));
    } else if (v == "postburst") {
        // Another program posts the same command many times at once.
        for (int i = 0; i < s.IntArg(1, 25); ++i) tdrive::PostCommand(main_, static_cast<UINT>(n));
        Explain(3);
        if (n == IDM_SNAPSHOT) burstUntil_ = stepIndex_ + 3;
    } else if (v == "restart") {
        std::string why;
        if (m.recording) {
            m.recording = false;
        }
        if (!Restart(false, &why) && !why.empty()) return Violate(why[0] - '0', why.substr(2));
    } else if (v == "wait") {
        // Only the wait.
    } else if (v == "plant") {
        // Deliberate violations for the tests that show each check catching one.
        const std::string what = s.Arg(0);
        if (what == "stall-behind") {
            // The stall lands once the program's check of the stream it
            // opened has run (its start and its count are traced): before
            // that, a stream that delivers nothing is rightly torn down and
            // reopened, and the reopened window's repaints may pass for a moving
            // picture. A loaded machine can delay the check past any fixed wait.
            tdrive::WaitFor([&] { return TraceCount("CHECK_STREAM_RUN_TIMER") >= 2; }, 15000, 50);
            Camctl("stall " + s.Arg(1, "1"));  // the model still thinks it flows
            // Frames already on their way (a loaded machine queues some) are
            // shown first: the stall has landed once the picture has stood
            // still for a second.
            DWORD still = GetTickCount();
            uint64_t last = 0;
            tdrive::WaitFor(
                [&] {
                    RECT r;
                    uint64_t h = 0;
                    if (VideoRect(&r) && ScreenHash(r, &h) && h != last) {
                        last = h;
                        still = GetTickCount();
                    }
                    return GetTickCount() - still >= 1000;
                },
                10000, 100);
        } else if (what == "unwritable-pictures") {
            // Every new picture is taken away as soon as it is there.
            std::thread([this] {
                const DWORD until = GetTickCount() + 15000;
                while (GetTickCount() < until) {
                    EmptyFolder(pictures_);
                    Sleep(5);
                }
            }).detach();
        } else if (what == "touch-user-file") {
            std::ofstream(user_ + "\\holiday.avi", std::ios::binary | std::ios::app) << "x";
        } else if (what == "failrun-behind") {
            Camctl("fail-run " + s.Arg(1, "1") + " 9");  // the model knows of no failure
        } else if (what == "freeze") {
            // The window's thread stops for a while, as a program that sleeps on it.
            HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(main_, nullptr));
            if (t) {
                SuspendThread(t);
                Sleep(static_cast<DWORD>(s.IntArg(1, 2000)));
                ResumeThread(t);
                CloseHandle(t);
            }
        } else if (what == "errorbox") {
            // A full disk the model knows nothing of.
            tdrive::PostCommand(main_, IDM_CAPTURE_ERROR, static_cast<LPARAM>(0x80070070L));
            Sleep(500);
        } else if (what == "handles") {
            // Handles the program would keep and never close: copies of one
            // of ours put into its table.
            HANDLE program = OpenProcess(PROCESS_DUP_HANDLE, FALSE, proc_.pid());
            for (int i = 0; program && i < s.IntArg(1, 800); ++i) {
                HANDLE copy = nullptr;
                DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), program, &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS);
            }
            if (program) CloseHandle(program);
        } else if (what == "gdi") {
            // GDI objects the program would keep: no other program can make
            // them in its table, so the count read is doctored.
            plantedGdi_ += s.IntArg(1, 800);
        } else if (what == "swap-saved") {
            swapSaved_ = s.IntArg(1, 1);
        }
    }
    if (s.waitMs > 0) Sleep(static_cast<DWORD>(s.waitMs));
    if (!judgedOk) return false;
    return CheckAfter(s);
}

// ---- choosing steps --------------------------------------------------------

// The next step for this model: weighted by kind, only what can happen in
// the state the program shows.
Step Choose(Rng& r, const Model& m, const Config& config) {
    struct Option {
        int weight;
        Step step;
    };
    std::vector<Option> o;
    auto add = [&](int w, const std::string& verb, std::vector<std::string> args) {
        Step s;
        s.verb = verb;
        s.args = std::move(args);
        o.push_back({w, s});
    };
    auto cmd = [&](int w, const std::string& verb, UINT id, const std::string& answer = "", bool late = false,
                   const std::string& file = "") {
        std::vector<std::string> a = {std::to_string(id)};
        if (!answer.empty()) a.push_back(answer);
        if (late || !file.empty()) a.push_back(late ? "late" : "now");
        if (!file.empty()) a.push_back(file);
        add(w, verb, a);
    };
    const std::string answer = r.Chance(70) ? "ok" : "cancel";
    const bool late = r.Chance(25);
    if (m.suspended) {
        // Asleep: only devices change, then the machine wakes.
        add(30, "resume", {r.Chance(50) ? "announce" : "quiet"});
        for (int c = 1; c <= 2; ++c) {
            add(5, m.plugged[c] ? "unplug" : "plug", {std::to_string(c)});
            add(4, m.stalled[c] ? "flow" : "stall", {std::to_string(c)});
        }
    } else {
        // Devices.
        for (int c = 1; c <= 2; ++c) {
            const std::string cs = std::to_string(c);
            add(m.plugged[c] ? 6 : 10, m.plugged[c] ? "unplug" : "plug", {cs});
            add(m.stalled[c] ? 8 : 3, m.stalled[c] ? "flow" : "stall", {cs});
            add(1, "failrun", {cs, std::to_string(1 + r.Below(4))});
            add(m.busy[c] ? 5 : 1, m.busy[c] ? "free" : "busy", {cs});
        }
        add(2, "mic", {m.micListed ? "off" : "on"});
        add(1, "analog", {m.analogListed ? "off" : "on"});
        add(1, "mpeg2dev", {m.mpeg2Listed ? "off" : "on"});
        // System.
        add(3, "suspend", {});
        add(1, "logoff", {"cancel"});
        add(1, "logoff", {"real"});
        add(1, "syscolor", {});
        add(2, "restart", {});
        // User: what the menus offer now.
        if (m.recording) {
            cmd(10, "menu", IDM_STOP_CAPTURE);
            if (config.Int("StiMethod", 2) == 1) add(3, "snap", {"menu"});
            cmd(1, "menu", IDM_ABOUT, answer, late);
            cmd(1, "menu", r.Chance(50) ? IDM_ZOOM_IN : IDM_ZOOM_OUT);
        } else {
            cmd(4, "menu", IDM_PREVIEW);
            const std::vector<int> l = m.Listing();
            if (!l.empty())
                cmd(6, "menu", IDM_VIDEO_DEVICE_FIRST + static_cast<UINT>(r.Below(static_cast<int>(l.size()))));
            if (m.micListed) cmd(2, "menu", IDM_CAPTURE_AUDIO);
            if (m.micListed) cmd(1, "menu", IDM_AUDIO_DEVICE_FIRST);
            if (m.captureAudio && m.micListed) cmd(1, "menu", IDM_AUDIO_FORMAT, answer, late);
            cmd(5, "menu", IDM_START_CAPTURE, answer, late);
            cmd(1, "menu", IDM_SET_CAPTURE_FILE, answer, late, r.Chance(50) ? "capture.avi" : "clip.avi");
            cmd(1, "menu", IDM_TIME_LIMIT, "cancel", late);
            cmd(1, "menu", IDM_ABOUT, answer, late);
            if (m.Camera(m.current) && m.CurrentOpen())
                cmd(1, "menu", IDM_OPTION_FIRST + static_cast<UINT>(r.Below(2)), answer, late);
            if (m.current == 2 && config.Int("StiMethod", 2) == 2)
                cmd(2, "menu", IDM_STILL_FORMAT_FIRST + static_cast<UINT>(r.Below(6)));
            add(5, "snap", {r.Chance(50) ? "menu" : "quickres"});
            cmd(1, "menu", r.Chance(50) ? IDM_ZOOM_IN : IDM_ZOOM_OUT);
        }
        // Other programs: any command, in any state.
        static const UINT kPosted[] = {5,  7,  8,  12, 15, 16, 17, 18, 19, 20, 25, 26, 27, 36, 41,  42, 43,
                                       50, 57, 58, 59, 60, 61, 62, 64, 65, 66, 70, 94, 95, 96, 101, 3,  99};
        const UINT id = kPosted[r.Below(static_cast<int>(sizeof kPosted / sizeof kPosted[0]))];
        if (id == IDM_SNAPSHOT)
            add(3, "snap", {"post"});
        else
            cmd(4, "post", id, answer, late,
                id == IDM_SET_CAPTURE_FILE ? (r.Chance(50) ? "holiday.avi" : "clip.avi") : "");
        // The program's own messages by their string ids (code 2), a stray
        // id, a stray pointer (code 3).
        static const char* kUserParams[] = {"0", "120", "4660"};
        add(1, "postburst", {std::to_string(IDM_SNAPSHOT), std::to_string(20 + r.Below(10))});
        add(1, "postuser", {std::to_string(1 + r.Below(3)), kUserParams[r.Below(3)]});
    }
    int total = 0;
    for (const Option& x : o) total += x.weight;
    int pick = r.Below(total);
    Step chosen;
    for (const Option& x : o) {
        if (pick < x.weight) {
            chosen = x.step;
            break;
        }
        pick -= x.weight;
    }
    static const int kWaits[] = {0, 0, 100, 300, 800, 1500, 3000};
    chosen.waitMs = kWaits[r.Below(7)];
    return chosen;
}

Config ChooseConfig(Rng& r) {
    std::string text = std::string("StiMethod=") + (r.Chance(50) ? "1" : "2") +
                       " S3PNPDelayTime=" + (r.Chance(50) ? "0" : "2000") + " S3DelayTime=1000 StreamCheckTime=1000";
    return ParseConfig(text);
}

// ---- runs ------------------------------------------------------------------

struct Options {
    std::vector<uint64_t> seeds;
    uint64_t firstSeed = 1;
    int steps = 60;
    double minutes = 0;
    double shrinkMinutes = 4;
    std::string out;
    std::string replay;
    int expect = 0;
    int worker = 0;
    bool shrinkReplay = false;  // a replayed case that breaks is shrunk further
};

int g_worker = 0;

// What kind of violation a text tells, without its numbers and the step it
// came after: shrinking keeps a case only while it breaks the same way.
std::string Kind(const std::string& what) {
    std::string k = what.substr(0, what.find(" after \""));
    k = k.substr(0, k.find(" during \""));
    k.erase(std::remove_if(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }), k.end());
    return k;
}

// Replays steps from a fresh start; the first violation (invariant 0: none).
Violation Replay(const std::string& dir, const std::string& out, const Config& config, const std::vector<Step>& steps,
                 std::map<int, int>* checks = nullptr, bool echo = false) {
    World w(dir, out, g_worker);
    std::string error;
    Violation none;
    if (!w.Begin(config, &error)) {
        none.what = "could not start: " + error;
        return none;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        if (echo) std::printf("  %3zu %s\n", i + 1, FormatStep(steps[i]).c_str()), std::fflush(stdout);
        const bool stepOk = w.Do(steps[i]);
        if (echo && std::getenv("EXPLORE_MODEL")) {
            const Model& m = w.model();
            std::string l;
            for (int d : m.Listing()) l += std::to_string(d);
            std::printf(
                "        model: cur=%d saved=%d amb=%d want=%d%s rec=%d susp=%d spoiled=%d%d busy=%d%d pend=%d%d "
                "plugged=%d%d stalled=%d%d listed=[%s] file=%s audio=%d%s mic=%d/%d\n",
                m.current, m.saved, m.ambiguous, m.previewWanted, m.previewKnown ? "" : "?", m.recording, m.suspended,
                m.spoiled[1], m.spoiled[2], m.busy[1], m.busy[2], m.failPending[1], m.failPending[2], m.plugged[1],
                m.plugged[2], m.stalled[1], m.stalled[2], l.c_str(),
                m.captureName.empty() ? "-" : m.captureName.c_str(), m.captureAudio, m.captureAudioKnown ? "" : "?",
                m.micListed, m.micOpened);
            std::fflush(stdout);
        }
        if (!stepOk) {
            Violation v = w.violations().back();
            v.step = i;
            if (checks)
                for (auto& kv : w.checks()) (*checks)[kv.first] += kv.second;
            w.Close(true);
            return v;
        }
    }
    if (checks)
        for (auto& kv : w.checks()) (*checks)[kv.first] += kv.second;
    w.Close(false);
    return none;
}

void PrintViolation(const Violation& v) {
    std::printf("VIOLATION of invariant %d: %s\n", v.invariant, kInvariants[v.invariant - 1].sentence);
    std::printf("  seen: %s\n", v.what.c_str());
    std::printf("  status text: \"%s\"\n", v.status.c_str());
    std::printf("  screenshot: %s\n", v.screenshot.empty() ? "(none could be taken)" : v.screenshot.c_str());
    std::printf("  last trace lines:\n");
    std::istringstream lines(v.traceTail);
    std::string line;
    while (std::getline(lines, line)) std::printf("    | %s\n", line.c_str());
}

std::string WorkDir(const Options& o) {
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    return std::string(tmp) + "tessarin-explore-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(o.worker);
}

// Shrinks a failing sequence while the same kind of violation holds,
// writes the smallest case found as a script and prints it. Returns the
// script's host path.
std::string ShrinkCase(const Options& o, const Config& config, const std::vector<Step>& done, const Violation& first,
                       const std::string& origin, const std::string& stem, size_t* shrunkSize) {
    const DWORD shrinkStart = GetTickCount();
    int tries = 0;
    const auto budget = [&] { return (GetTickCount() - shrinkStart) < static_cast<DWORD>(o.shrinkMinutes * 60000); };
    Violation last = first;
    const std::vector<Step> small = Shrink(
        done,
        [&](const std::vector<Step>& candidate) {
            ++tries;
            const Violation v = Replay(WorkDir(o), o.out, config, candidate);
            if (!v.invariant && !v.what.empty()) std::printf("explore: a replay %s\n", v.what.c_str());
            if (v.invariant == first.invariant && Kind(v.what) == Kind(first.what)) {
                last = v;
                return true;
            }
            return false;
        },
        budget);
    // The shrunk case is confirmed once more, so what is written replays.
    Violation confirmed = Replay(WorkDir(o), o.out, config, small);
    const bool holds = confirmed.invariant == first.invariant && Kind(confirmed.what) == Kind(first.what);
    if (!holds) confirmed = last;
    Script script;
    script.comments.push_back("invariant " + std::to_string(first.invariant) + ": " +
                              kInvariants[first.invariant - 1].sentence);
    script.comments.push_back("seen: " + confirmed.what);
    script.comments.push_back("found with " + origin + " after " + std::to_string(done.size()) + " steps; shrunk to " +
                              std::to_string(small.size()) + " in " + std::to_string(tries) + " replays" +
                              (holds ? "" : " (the last replay did not break it)"));
    script.comments.push_back("replay: make explore REPLAY=<this file>");
    script.config = config.text;
    script.steps = small;
    const std::string file = o.out + "/" + stem + ".txt";
    std::ofstream(tdrive::HostPathToDos(file), std::ios::binary) << WriteScript(script);
    std::printf("explore: %s shrunk from %zu to %zu steps (%d replays, %.0f s): %s\n", origin.c_str(), done.size(),
                small.size(), tries, (GetTickCount() - shrinkStart) / 1000.0, file.c_str());
    std::printf("%s", WriteScript(script).c_str());
    PrintViolation(confirmed);
    std::fflush(stdout);
    *shrunkSize = small.size();
    return file;
}

int RunReplay(const Options& o) {
    Script script;
    std::string error;
    if (!ReadScript(ReadFile(tdrive::HostPathToDos(o.replay)), &script, &error)) {
        std::printf("explore: cannot read %s: %s\n", o.replay.c_str(), error.c_str());
        return 2;
    }
    std::printf("explore: replaying %s (%zu steps, config %s)\n", o.replay.c_str(), script.steps.size(),
                script.config.c_str());
    std::map<int, int> checks;
    const Violation v = Replay(WorkDir(o), o.out, ParseConfig(script.config), script.steps, &checks, true);
    if (v.invariant == 0 && !v.what.empty()) {
        std::printf("explore: %s\n", v.what.c_str());
        return 2;
    }
    if (v.invariant) PrintViolation(v);
    if (v.invariant && o.shrinkReplay) {
        const std::vector<Step> upTo(script.steps.begin(), script.steps.begin() + static_cast<long>(v.step) + 1);
        size_t shrunk = 0;
        ShrinkCase(o, ParseConfig(script.config), upTo, v, "a replay of " + o.replay, "case-shrunk", &shrunk);
    }
    int k = 0;
    for (auto& kv : checks) k += kv.second > 0;
    std::printf("explore: %zu steps, 1 seeds, %d invariants, %d violations\n",
                v.invariant ? v.step + 1 : script.steps.size(), k, v.invariant ? 1 : 0);
    if (o.expect) {
        const bool caught = v.invariant == o.expect;
        std::printf("explore: planted violation of invariant %d %s\n", o.expect, caught ? "caught" : "NOT caught");
        return caught ? 0 : 1;
    }
    return v.invariant ? 1 : 0;
}

int RunExplore(const Options& o) {
    const DWORD started = GetTickCount();
    const auto timeLeft = [&] {
        return o.minutes <= 0 || (GetTickCount() - started) < static_cast<DWORD>(o.minutes * 60000);
    };
    std::map<std::string, int> kinds;
    std::map<int, int> checks;
    long totalSteps = 0;
    int seedsRun = 0;
    int corrections = 0;
    int excused = 0;
    std::vector<std::string> findings;
    std::printf("explore: invariants checked after every step:\n");
    for (const Invariant& inv : kInvariants) std::printf("  %d. %s\n", inv.number, inv.sentence);
    for (size_t si = 0;; ++si) {
        uint64_t seed;
        if (!o.seeds.empty()) {
            if (si >= o.seeds.size()) break;
            seed = o.seeds[si];
        } else {
            seed = o.firstSeed + si;
        }
        if (!timeLeft()) break;
        Rng r(seed);
        const Config config = ChooseConfig(r);
        World w(WorkDir(o), o.out, o.worker);
        std::string error;
        if (!w.Begin(config, &error)) {
            std::printf("explore: seed %llu could not start: %s\n", static_cast<unsigned long long>(seed),
                        error.c_str());
            findings.push_back("seed " + std::to_string(seed) + ": could not start");
            continue;
        }
        ++seedsRun;
        std::printf("explore: seed %llu, config %s\n", static_cast<unsigned long long>(seed), config.text.c_str());
        std::fflush(stdout);
        std::vector<Step> done;
        bool broke = false;
        for (int i = 0; i < o.steps && timeLeft(); ++i) {
            const Step s = Choose(r, w.model(), config);
            done.push_back(s);
            ++kinds[s.verb == "menu" || s.verb == "post" ? s.verb + " " + s.Arg(0) : s.verb];
            ++totalSteps;
            if (!w.Do(s)) {
                broke = true;
                break;
            }
        }
        for (auto& kv : w.checks()) checks[kv.first] += kv.second;
        corrections += w.corrections_;
        excused += w.excusedProbes_;
        if (!broke) {
            w.Close(false);
            std::printf("explore: seed %llu: %zu steps, no violation\n", static_cast<unsigned long long>(seed),
                        done.size());
            continue;
        }
        const Violation first = w.violations().back();
        w.Close(true);
        std::printf("explore: seed %llu broke invariant %d at step %zu:\n", static_cast<unsigned long long>(seed),
                    first.invariant, done.size());
        PrintViolation(first);
        size_t shrunk = 0;
        char stem[96];
        std::snprintf(stem, sizeof stem, "case-seed%llu-inv%d", static_cast<unsigned long long>(seed), first.invariant);
        const std::string file = ShrinkCase(o, config, done, first, "seed " + std::to_string(seed), stem, &shrunk);
        findings.push_back("seed " + std::to_string(seed) + ": invariant " + std::to_string(first.invariant) + ", " +
                           std::to_string(shrunk) + " steps: " + file);
        std::fflush(stdout);
    }
    std::printf("explore: steps per kind:");
    for (auto& kv : kinds) std::printf(" [%s]=%d", kv.first.c_str(), kv.second);
    std::printf("\nexplore: invariant checks:");
    int k = 0;
    for (auto& kv : checks) std::printf(" %d:%d", kv.first, kv.second), k += kv.second > 0;
    std::printf("\n");
    std::printf("explore: recordings the account learnt of from the status bar: %d\n", corrections);
    std::printf("explore: window probes left unanswered while the file dialog was being created: %d\n", excused);
    for (const std::string& f : findings) std::printf("explore: found %s\n", f.c_str());
    std::printf("explore: %ld steps, %d seeds, %d invariants, %zu violations\n", totalSteps, seedsRun, k,
                findings.size());
    std::fflush(stdout);
    return findings.empty() && seedsRun > 0 ? 0 : 1;
}

}  // namespace
}  // namespace explore

int main(int argc, char** argv) {
    using namespace explore;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        const std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (k == "seeds") {
            std::istringstream list(v);
            std::string item;
            while (std::getline(list, item, ',')) o.seeds.push_back(std::strtoull(item.c_str(), nullptr, 10));
        } else if (k == "seed" && !v.empty()) {
            o.firstSeed = std::strtoull(v.c_str(), nullptr, 10);
        } else if (k == "steps" && !v.empty()) {
            o.steps = std::atoi(v.c_str());
        } else if (k == "minutes" && !v.empty()) {
            o.minutes = std::atof(v.c_str());
        } else if (k == "shrink" && !v.empty()) {
            o.shrinkMinutes = std::atof(v.c_str());
        } else if (k == "out") {
            o.out = v;
        } else if (k == "replay") {
            o.replay = v;
        } else if (k == "expect") {
            o.expect = std::atoi(v.c_str());
        } else if (k == "shrinkcase") {
            o.shrinkReplay = v == "1";
        } else if (k == "worker") {
            o.worker = std::atoi(v.c_str());
        } else if (!v.empty() || !k.empty()) {
            std::fprintf(stderr, "explore: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (o.out.empty()) o.out = EXPLORE_OUT;
    g_worker = o.worker;
    tdrive::RunHost("mkdir -p '" + o.out + "'");
    CoInitialize(nullptr);
    const int rc = o.replay.empty() ? RunExplore(o) : RunReplay(o);
    const std::string work = tdrive::UnixPathOf(WorkDir(o));
    if (work.find("tessarin-explore-") != std::string::npos) tdrive::RunHost("rm -rf '" + work + "'");
    CoUninitialize();
    return rc;
}
