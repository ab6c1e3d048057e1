// Snapshot latency on the rig, the real program driven from outside: from
// the snapshot command being posted to the new image file being closed, for
// the still pin (RGB24, YUY2 and MJPG stills of camera 2) and the preview
// stream (JPEG and BMP), at 640x480 and 1280x720. One line per case with the
// median and p90; every file is checked (BMP: header, size, 24 bits, the
// rig's code strip readable; JPEG: start and frame header with the size,
// and the end marker where our encoder wrote it). A case with a missing,
// late or malformed file is reported as failed and fails the program.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/rigbench.h"
#include "rig/drive/drive.h"
#include "rig/picture/testpattern.h"

namespace {

const DWORD kWait = 15000;
const UINT kIdSnapshot = 59;
const UINT kIdFirstStillFormat = 65;
const UINT kIdDebug = 62;  // opens the Quick Resolution window
const int kIdPreviewList = 1041;
const char kCamera2[] = "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\{91BEF6CC-5041-403E-8140-7F89466B8643}";

using rigbench::Camctl;
using rigbench::NowMs;

struct Result {
    std::vector<double> ms;
    int failed = 0;
    std::string why;  // the first failure
};

bool Print(const char* what, int shots, Result r) {
    const bool ok = r.failed == 0 && static_cast<int>(r.ms.size()) == shots;
    if (r.ms.empty()) {
        std::printf("%-44s FAILED: no successful shot (%s)\n", what, r.why.c_str());
        return false;
    }
    std::sort(r.ms.begin(), r.ms.end());
    const size_t p90 = std::min(r.ms.size() - 1, (r.ms.size() * 9 + 9) / 10 - 1);
    std::printf("%-44s shots %2zu/%d  median %7.1f ms  p90 %7.1f ms  failed %d%s%s\n", what, r.ms.size(), shots,
                r.ms[r.ms.size() / 2], r.ms[p90], r.failed,
                ok ? "; files checked" : "; FAILED: ", ok ? "" : r.why.c_str());
    return ok;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t Le(const std::string& d, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(d[at + i]);
    return v;
}

// Empty when the file is what the case promises, else what is wrong.
std::string CheckFile(const std::string& path, const char* ext, int w, int h) {
    const std::string d = ReadAll(path);
    char why[160];
    if (std::strcmp(ext, "bmp") == 0) {
        const size_t row = (static_cast<size_t>(w) * 3 + 3) & ~static_cast<size_t>(3);
        if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') return "not a BMP";
        if (static_cast<int>(Le(d, 18, 4)) != w || static_cast<int>(Le(d, 22, 4)) != h || Le(d, 28, 2) != 24) {
            std::snprintf(why, sizeof why, "BMP header says %dx%d %u bits", static_cast<int>(Le(d, 18, 4)),
                          static_cast<int>(Le(d, 22, 4)), Le(d, 28, 2));
            return why;
        }
        if (d.size() != 54 + row * h || Le(d, 2, 4) != d.size() || Le(d, 10, 4) != 54) {
            std::snprintf(why, sizeof why, "BMP of %zu bytes, header says %u", d.size(), Le(d, 2, 4));
            return why;
        }
        uint32_t number = 0;
        if (!rigpic::ReadFrameNumber(reinterpret_cast<const uint8_t*>(d.data()) + 54, w, h, static_cast<int>(row), true,
                                     &number))
            return "BMP picture carries no readable frame number";
        return "";
    }
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
    if (d.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return "not a JPEG (no start marker)";
    // Walk the segments to the frame header.
    size_t at = 2;
    while (at + 9 < d.size() && byte(at) == 0xFF && byte(at + 1) != 0xC0 && byte(at + 1) != 0xDA)
        at += 2 + (static_cast<size_t>(byte(at + 2)) << 8 | byte(at + 3));
    if (at + 9 >= d.size() || byte(at) != 0xFF || byte(at + 1) != 0xC0) return "JPEG without a baseline frame header";
    const int fh = byte(at + 5) << 8 | byte(at + 6), fw = byte(at + 7) << 8 | byte(at + 8);
    if (fw != w || fh != h) {
        std::snprintf(why, sizeof why, "JPEG frame header says %dx%d", fw, fh);
        return why;
    }
    // Every JPEG file ends with the end marker: the camera's data goes to
    // the file without what follows it in the sample buffer.
    if (byte(d.size() - 2) != 0xFF || byte(d.size() - 1) != 0xD9) return "JPEG without end marker";
    return "";
}

// The preview format chosen in the Quick Resolution window ("1280 x  720 -
// RGB"); empty when done, else what went wrong.
std::string ChoosePreviewFormat(HWND main, DWORD pid, const char* entry) {
    tdrive::PostCommand(main, kIdDebug);
    HWND dialog = nullptr;
    if (!tdrive::WaitFor([&] { return (dialog = tdrive::FindDialogWithControl(pid, kIdPreviewList)) != nullptr; },
                         kWait))
        return "the Quick Resolution window does not open";
    HWND list = GetDlgItem(dialog, kIdPreviewList);
    const LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
    std::string seen;
    for (LRESULT i = 0; i < count; ++i) {
        // The wide message: the narrow one comes back cut short from another process here.
        wchar_t wide[128] = L"";
        if (SendMessageW(list, LB_GETTEXTLEN, i, 0) >= 128) continue;
        SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(wide));
        char text[128] = "";
        WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr);
        seen += std::string(" \"") + text + "\"";
        if (std::strcmp(text, entry) != 0) continue;
        SendMessageA(list, LB_SETCURSEL, i, 0);
        tdrive::Post(dialog, WM_COMMAND, MAKEWPARAM(kIdPreviewList, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
        tdrive::Post(dialog, WM_CLOSE, 0, 0);
        return "";
    }
    return "no entry \"" + std::string(entry) + "\" among " + std::to_string(count) + ":" + seen;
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
    const char* still;    // [Still] lines
    int stillFormat;      // still format to choose, -1 none
    const char* preview;  // Quick Resolution entry of the preview format, nullptr: the camera's default
    const char* ext;
    int width, height;
};

Result Measure(const std::string& dir, const std::string& img, const Case& c, int shots) {
    Result out;
    auto fail = [&](const std::string& why) {
        ++out.failed;
        if (out.why.empty()) out.why = why;
    };
    {
        std::ofstream ini(dir + "\\Tessarin.ini", std::ios::binary);
        ini << "[Preview]\r\nStiShow=no\r\nStreamCheckTime=60000\r\nShowFrameRate=no\r\nDebug=1\r\nImgSaveFolder="
            << img << "\r\n"
            << c.still;
    }
    EmptyFolder(img);
    tdrive::Process proc;
    if (!proc.Start(dir + "\\Tessarin.exe", dir)) {
        fail("the program does not start");
        return out;
    }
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
    // Ready once a first snapshot of any kind has come through; the formats
    // are chosen once the camera is open, then a second snapshot shows them
    // in use before timing starts.
    bool ready = false;
    for (int tries = 0; main && tries < 20 && !ready; ++tries) {
        tdrive::PostCommand(main, kIdSnapshot);
        ready = tdrive::WaitFor([&] { return count("\\IMG_*") > 0; }, 1500, 5);
    }
    if (!ready) fail("no first snapshot");
    if (ready && c.preview) {
        const std::string why = ChoosePreviewFormat(main, proc.pid(), c.preview);
        if (!why.empty()) {
            fail("cannot choose the preview format: " + why);
            ready = false;
        }
    }
    if (ready && c.stillFormat >= 0) tdrive::PostCommand(main, kIdFirstStillFormat + c.stillFormat);
    if (ready) {
        const std::string ext = std::string("\\IMG_*.") + c.ext;
        const int before = count(ext.c_str());
        bool shown = false;
        for (int tries = 0; tries < 20 && !shown; ++tries) {
            tdrive::PostCommand(main, kIdSnapshot);
            shown = tdrive::WaitFor([&] { return count(ext.c_str()) > before; }, 1500, 5);
        }
        if (!shown) {
            fail("no warm-up file of this kind");
            ready = false;
        }
    }
    if (ready) {
        // Let stray warm-up shots settle into files before timing.
        tdrive::WaitFor([&] { return false; }, 2000, 100);
        const std::string ext = std::string("\\IMG_*.") + c.ext;
        next = count(ext.c_str()) + 1;
        for (int i = 0; i < shots; ++i, ++next) {
            const double t0 = NowMs();
            tdrive::PostCommand(main, kIdSnapshot);
            if (!tdrive::WaitFor([&] { return Closed(file(next)); }, kWait, 1)) {
                fail("shot " + std::to_string(i + 1) + ": no closed " + file(next) + " within 15 s");
                break;
            }
            const double ms = NowMs() - t0;
            const std::string bad = CheckFile(file(next), c.ext, c.width, c.height);
            if (!bad.empty()) {
                fail("shot " + std::to_string(i + 1) + ": " + bad);
                continue;
            }
            out.ms.push_back(ms);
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
    const char* only = argc > 2 ? argv[2] : nullptr;  // runs the cases whose name contains this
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

    const char* stillPin = "";
    const char* streamJpg = "[Still]\r\nStiMethod=1\r\nStiFormat=jpg\r\n";
    const char* streamBmp = "[Still]\r\nStiMethod=1\r\nStiFormat=bmp\r\n";
    const char* hd = "1280 x  720 - RGB";
    const Case cases[] = {
        {"still pin RGB24 640x480 -> bmp", stillPin, 0, nullptr, "bmp", 640, 480},
        {"still pin YUY2 640x480 -> bmp", stillPin, 2, nullptr, "bmp", 640, 480},
        {"still pin MJPG 640x480 -> jpg", stillPin, 4, nullptr, "jpg", 640, 480},
        {"preview stream RGB24 640x480 -> jpg", streamJpg, -1, nullptr, "jpg", 640, 480},
        {"preview stream RGB24 640x480 -> bmp", streamBmp, -1, nullptr, "bmp", 640, 480},
        {"still pin RGB24 1280x720 -> bmp", stillPin, 1, nullptr, "bmp", 1280, 720},
        {"still pin YUY2 1280x720 -> bmp", stillPin, 3, nullptr, "bmp", 1280, 720},
        {"still pin MJPG 1280x720 -> jpg", stillPin, 5, nullptr, "jpg", 1280, 720},
        {"preview stream RGB24 1280x720 -> jpg", streamJpg, -1, hd, "jpg", 1280, 720},
        {"preview stream RGB24 1280x720 -> bmp", streamBmp, -1, hd, "bmp", 1280, 720},
    };
    std::printf("Snapshot latency on the rig (camera 2, 30 fps), command posted to file closed, %d shots per case\n",
                shots);
    int failedCases = 0;
    for (const Case& c : cases)
        if ((!only || std::strstr(c.name, only)) && !Print(c.name, shots, Measure(dir, img, c, shots))) ++failedCases;

    Camctl("reset");
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\KovraTessarin");
    EmptyFolder(img);
    RemoveDirectoryA(img.c_str());
    for (const char* f : {"\\Tessarin.exe", "\\Tessarin.ini"}) DeleteFileA((dir + f).c_str());
    RemoveDirectoryA(dir.c_str());
    CoUninitialize();
    if (failedCases) std::printf("bench_snapshot: %d case(s) FAILED\n", failedCases);
    return failedCases ? 1 : 0;
}
