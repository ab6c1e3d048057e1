// Recording throughput on the rig, the real program driven from outside:
// camera 1 at 1280x720 YUY2 30 fps with the microphone, recorded for a
// minute (BENCH_RECORD_SECONDS to change it) through the multiplexer and
// file writer. Prints the frames the camera delivered and dropped, the
// frames ffprobe finds in the file, the file's write rate beside dd writing
// the same number of bytes to the same folder, and the program's CPU time
// per recorded second. Exits non-zero when the run or its checks fail.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/rigbench.h"
#include "rig/drive/drive.h"

namespace {

const DWORD kWait = 20000;
const UINT kIdStartCapture = 7;
const UINT kIdQuickResolution = 62;
const int kPreviewList = 1041;
const char kAppKey[] = "Software\\KovraTessarin";
const char kHdYuy2[] = "1280 x  720 - YUV";

int Fail(const std::string& why, DWORD pid = 0) {
    std::fprintf(stderr, "bench_record: %s\n%s", why.c_str(), pid ? tdrive::Describe(pid).c_str() : "");
    std::printf("%-44s FAILED: %s\n", "record 1280x720 YUY2 + PCM (mux path)", why.c_str());
    return 1;
}

using rigbench::Camctl;

void StoreString(const char* name, const std::string& v) {
    RegSetKeyValueA(HKEY_CURRENT_USER, kAppKey, name, REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1));
}
void StoreDword(const char* name, DWORD v) {
    RegSetKeyValueA(HKEY_CURRENT_USER, kAppKey, name, REG_DWORD, &v, sizeof v);
}

// "Captured N frames in S sec (D dropped): ..." -> N, S, D; false for any
// other text.
bool FinalStats(const std::string& status, long* frames, double* seconds, long* dropped) {
    return std::sscanf(status.c_str(), "Captured %ld frames in %lf sec (%ld dropped)", frames, seconds, dropped) == 3;
}

// The program's CPU time in seconds (user + system), read from the host's
// process table: the Wine process started from our own copy of the program
// (its command line names the copy's unique folder; the bracket keeps the
// shell that asks, whose own command line holds the pattern, out of it).
double CpuSeconds(const std::string& folderName) {
    const std::string said =
        tdrive::RunHost("for p in $(pgrep -f '[" + folderName.substr(0, 1) + "]" + folderName.substr(1) +
                        ".Tessarin.exe'); do echo cpu $(awk '{print $14 + $15}' /proc/$p/stat) "
                        "$(getconf CLK_TCK); done");
    double ticks = 0, perSecond = 0;
    const size_t at = said.find("cpu ");
    if (at == std::string::npos || std::sscanf(said.c_str() + at, "cpu %lf %lf", &ticks, &perSecond) != 2 ||
        perSecond <= 0) {
        std::fprintf(stderr, "bench_record: no CPU figure from the host: %s\n", said.c_str());
        return -1;
    }
    return ticks / perSecond;
}

long long FileBytes(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return -1;
    return (static_cast<long long>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

}  // namespace

int main() {
    const char* env = std::getenv("BENCH_RECORD_SECONDS");
    const int limit = env && std::atoi(env) > 0 ? std::atoi(env) : 60;

    char temp[MAX_PATH] = "";
    GetTempPathA(MAX_PATH, temp);
    const std::string folderName = "tessarin-bench-record-" + std::to_string(GetCurrentProcessId());
    const std::string dir = std::string(temp) + folderName;
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string file = dir + "\\bench.avi";
    DeleteFileA(file.c_str());
    {
        FILE* ini = std::fopen((dir + "\\Tessarin.ini").c_str(), "wb");
        if (!ini) return Fail("cannot write the settings");
        std::fputs("[Preview]\r\nConnectAudio=yes\r\nShowFrameRate=no\r\nStreamCheckTime=60000\r\n", ini);
        std::fclose(ini);
    }
    if (Camctl("reset") != 0) return Fail("camctl reset failed");
    RegDeleteTreeA(HKEY_CURRENT_USER, kAppKey);
    StoreString("CaptureFile", file);
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", static_cast<DWORD>(limit));

    // The program runs from its own copy so that the settings beside it apply.
    const std::string exe = dir + "\\Tessarin.exe";
    if (!CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), exe.c_str(), FALSE))
        return Fail("cannot copy the program");
    tdrive::Process app;
    std::string error;
    if (!app.Start(exe, dir, {}, &error)) return Fail("cannot start: " + error);
    struct Ender {
        tdrive::Process& p;
        ~Ender() {
            if (p.Running()) p.Kill();
        }
    } ender{app};
    HWND main = tdrive::WaitMainWindow(app.pid(), kWait);
    if (!main) return Fail("no main window", app.pid());
    if (!tdrive::WaitFor([&] { return tdrive::StatusText(main).find("Camera") != std::string::npos; }, kWait))
        return Fail("the camera did not open", app.pid());

    // 1280x720 YUY2 through Quick Resolution, as a click on its entry does.
    tdrive::PostCommand(main, kIdQuickResolution);
    HWND qr = nullptr;
    if (!tdrive::WaitFor([&] { return (qr = tdrive::FindDialogWithControl(app.pid(), kPreviewList)) != nullptr; },
                         kWait))
        return Fail("no Quick Resolution dialog", app.pid());
    HWND list = GetDlgItem(qr, kPreviewList);
    const LRESULT at =
        tdrive::SendBounded(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(kHdYuy2));
    if (at < 0) return Fail("the camera offers no 1280x720 YUY2", app.pid());
    tdrive::SendBounded(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
    tdrive::SendBounded(qr, WM_COMMAND, MAKEWPARAM(kPreviewList, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list), 30000);
    tdrive::Post(qr, WM_COMMAND, IDCANCEL, 0);
    tdrive::WaitFor([&] { return !IsWindow(qr); }, kWait);

    const double cpuBefore = CpuSeconds(folderName);
    tdrive::PostCommand(main, kIdStartCapture);
    HWND ready = tdrive::WaitDialog(app.pid(), "Ready to Capture", kWait);
    if (!ready || !tdrive::Click(ready, IDOK)) return Fail("no \"Ready to Capture\"", app.pid());
    long frames = -1, dropped = -1;
    double seconds = 0;
    if (!tdrive::WaitFor([&] { return FinalStats(tdrive::StatusText(main), &frames, &seconds, &dropped); },
                         (limit + 30) * 1000u, 100))
        return Fail("the recording did not end", app.pid());
    const double cpuAfter = CpuSeconds(folderName);
    tdrive::Post(main, WM_CLOSE, 0, 0);
    app.WaitExit(kWait);

    // What is in the file, by an independent reader.
    const std::string unixFile = tdrive::UnixPathOf(file);
    const std::string probe = tdrive::RunHost(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames,width,height "
        "-of default=nw=1 '" +
            unixFile + "'",
        180000);
    long inFile = -1, width = 0, height = 0;
    const size_t nf = probe.find("nb_read_frames=");
    if (nf != std::string::npos) inFile = std::atol(probe.c_str() + nf + 15);
    const size_t w = probe.find("width="), h = probe.find("height=");
    if (w != std::string::npos) width = std::atol(probe.c_str() + w + 6);
    if (h != std::string::npos) height = std::atol(probe.c_str() + h + 7);
    const long long bytes = FileBytes(file);

    // dd writing as many bytes to the same folder, flushed as the file is.
    const long long megabytes = bytes / (1024 * 1024) + 1;
    const std::string dd = tdrive::RunHost(
        "cd '" + tdrive::UnixPathOf(dir) +
            "' && s=$(date +%s.%N) && dd if=/dev/zero of=dd.bin bs=1M count=" + std::to_string(megabytes) +
            " conv=fsync status=none && e=$(date +%s.%N) && rm -f dd.bin && "
            "echo dd $s $e",
        180000);
    double ddSeconds = -1, ddStart = 0, ddEnd = 0;
    const size_t ddAt = dd.find("dd ");
    if (ddAt != std::string::npos && std::sscanf(dd.c_str() + ddAt, "dd %lf %lf", &ddStart, &ddEnd) == 2)
        ddSeconds = ddEnd - ddStart;
    DeleteFileA(file.c_str());
    DeleteFileA(exe.c_str());
    DeleteFileA((dir + "\\Tessarin.ini").c_str());
    RemoveDirectoryA(dir.c_str());

    const double fileRate = seconds > 0 ? bytes / seconds / 1e6 : 0;
    const double ddRate = ddSeconds > 0 ? megabytes * 1048576.0 / ddSeconds / 1e6 : 0;
    const double cpu = cpuBefore >= 0 && cpuAfter >= 0 ? (cpuAfter - cpuBefore) / seconds : -1;
    std::printf("%-44s %d s asked, %.1f s recorded, %lld bytes\n", "record 1280x720 YUY2 + PCM (mux path)", limit,
                seconds, bytes);
    std::printf("  frames delivered %ld  dropped %ld  in file (ffprobe) %ld  size %ldx%ld\n", frames + dropped, dropped,
                inFile, width, height);
    std::printf("  write rate %.1f MB/s (camera-bound)  dd same size same folder %.1f MB/s  ratio %.2f\n", fileRate,
                ddRate, ddRate > 0 ? fileRate / ddRate : 0);
    if (cpu >= 0)
        std::printf("  Tessarin CPU %.3f s per recorded second\n", cpu);
    else
        std::printf("  Tessarin CPU not readable\n");

    if (inFile != frames) return Fail("frames in the file differ from the frames counted");
    if (width != 1280 || height != 720) return Fail("the file is not 1280x720");
    if (ddSeconds <= 0) return Fail("dd did not run: " + dd);
    return 0;
}
