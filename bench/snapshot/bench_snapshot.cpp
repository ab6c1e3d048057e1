// Snapshot latency on the rig, the real program driven from outside: from
// the snapshot command being posted to the new image file being closed, for
// the still pin (RGB24 and MJPG stills of camera 2) and the preview stream
// (JPEG and BMP). One line per case with the median and p90.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rig/drive/drive.h"

namespace {

const DWORD kWait = 15000;
const UINT kIdSnapshot = 59;
const UINT kIdFirstStillFormat = 65;
const char kCamera2[] = "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\{91BEF6CC-5041-403E-8140-7F89466B8643}";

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

void Print(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-40s no successful shot\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const size_t p90 = std::min(ms.size() - 1, (ms.size() * 9) / 10);
    std::printf("%-40s shots %2zu  median %7.1f ms  p90 %7.1f ms\n", what, ms.size(), ms[ms.size() / 2], ms[p90]);
}

// Closed: it exists and nobody holds it open for writing.
bool Closed(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

void EmptyFolder(const std::string& dir) {
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((dir + "\\IMG_*").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return;
    do DeleteFileA((dir + "\\" + d.cFileName).c_str());
    while (FindNextFileA(h, &d));
    FindClose(h);
}

struct Case {
    const char* name;
    const char* still;  // [Still] lines
    int stillFormat;    // still format to choose first, -1 none
    const char* ext;
};

std::vector<double> Measure(const std::string& dir, const std::string& img, const Case& c, int shots) {
    std::vector<double> out;
    {
        std::ofstream ini(dir + "\\Tessarin.ini", std::ios::binary);
        ini << "[Preview]\r\nStiShow=no\r\nStreamCheckTime=60000\r\nShowFrameRate=no\r\nImgSaveFolder=" << img << "\r\n"
            << c.still;
    }
    EmptyFolder(img);
    tdrive::Process proc;
    if (!proc.Start(dir + "\\Tessarin.exe", dir)) return out;
    HWND main = tdrive::WaitMainWindow(proc.pid(), 30000);
    int next = 1;
    auto file = [&](int n) {
        char name[32];
        std::snprintf(name, sizeof name, "\\IMG_%04d.%s", n, c.ext);
        return img + name;
    };
    auto count = [&](const char* pattern) {
        WIN32_FIND_DATAA d;
        HANDLE h = FindFirstFileA((img + pattern).c_str(), &d);
        int n = 0;
        if (h != INVALID_HANDLE_VALUE) {
            do ++n;
            while (FindNextFileA(h, &d));
            FindClose(h);
        }
        return n;
    };
    // Ready once a first snapshot of any kind has come through; the still
    // format is chosen once the camera is open.
    bool ready = false;
    for (int tries = 0; main && tries < 20 && !ready; ++tries) {
        tdrive::PostCommand(main, kIdSnapshot);
        ready = tdrive::WaitFor([&] { return count("\\IMG_*") > 0; }, 1500, 5);
    }
    if (ready && c.stillFormat >= 0) tdrive::PostCommand(main, kIdFirstStillFormat + c.stillFormat);
    if (ready) {
        // Let stray warm-up shots settle into files before timing.
        tdrive::WaitFor([&] { return false; }, 2000, 100);
        std::string ext = std::string("\\IMG_*.") + c.ext;
        next = count(ext.c_str()) + 1;
        for (int i = 0; i < shots; ++i, ++next) {
            const double t0 = NowMs();
            tdrive::PostCommand(main, kIdSnapshot);
            if (!tdrive::WaitFor([&] { return Closed(file(next)); }, kWait, 1)) break;
            out.push_back(NowMs() - t0);
        }
    }
    if (main) tdrive::Post(main, WM_CLOSE, 0, 0);
    if (!proc.WaitExit(kWait)) proc.Kill();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int shots = 20;
    if (argc > 1) shots = std::max(20, std::atoi(argv[1]));
    CoInitialize(nullptr);
    if (Camctl("reset") != 0) {
        std::printf("bench_snapshot: camctl does not run; is the rig registered in this prefix?\n");
        return 1;
    }
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\KovraTessarin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(key, "VideoDevice2", 0, REG_SZ, reinterpret_cast<const BYTE*>(kCamera2), sizeof kCamera2);
        RegCloseKey(key);
    }
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    const std::string dir = std::string(tmp) + "tessarin-snapbench-" + std::to_string(GetCurrentProcessId());
    const std::string img = dir + "\\img";
    CreateDirectoryA(dir.c_str(), nullptr);
    CreateDirectoryA(img.c_str(), nullptr);
    if (!CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), (dir + "\\Tessarin.exe").c_str(), FALSE)) {
        std::printf("bench_snapshot: cannot copy %s\n", TESSARIN_EXE);
        return 1;
    }

    const Case cases[] = {
        {"still pin RGB24 640x480 -> bmp", "", -1, "bmp"},
        {"still pin MJPG 640x480 -> jpg", "", 4, "jpg"},
        {"preview stream 640x480 -> jpg", "[Still]\r\nStiMethod=1\r\nStiFormat=jpg\r\n", -1, "jpg"},
        {"preview stream 640x480 -> bmp", "[Still]\r\nStiMethod=1\r\nStiFormat=bmp\r\n", -1, "bmp"},
    };
    std::printf("Snapshot latency on the rig, command posted to file closed\n");
    for (const Case& c : cases) Print(c.name, Measure(dir, img, c, shots));

    Camctl("reset");
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    EmptyFolder(img);
    RemoveDirectoryA(img.c_str());
    for (const char* f : {"\\Tessarin.exe", "\\Tessarin.ini"}) DeleteFileA((dir + f).c_str());
    RemoveDirectoryA(dir.c_str());
    CoUninitialize();
    return 0;
}
