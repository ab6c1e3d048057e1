// A running Tessarin.exe (the preview fixture) with its own image folder,
// and what the snapshot tests look at: the numbered files there, their BMP
// headers and code strips, the rig's record of the last still image, and
// the host's image tools (identify, djpeg).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "../preview/preview_fixture.h"
#include "rig/control/rigcontrol.h"

namespace snaptest {

constexpr UINT kIdPreview = 15;
constexpr UINT kIdFirstVideo = 16;
constexpr UINT kIdSnapshot = 59;
constexpr UINT kIdFirstStillFormat = 65;  // still format i is 65 + i
// The still pin's list with the normal formats: RGB24, YUY2, MJPG, each at
// 640x480 then 1280x720.
constexpr int kStillYuy2_640 = 2;
constexpr int kStillMjpg_640 = 4;
constexpr size_t kBmp640x480Bytes = 921654;

std::string ReadWholeFile(const std::string& path);

// A 24-bit BMP as this program writes it, or !ok.
struct Bmp {
    bool ok = false;
    int width = 0, height = 0, bits = 0;
    std::vector<unsigned char> topDown;  // rows top first, width * 3 bytes each
};
Bmp ParseBmp(const std::string& data);
// The frame number the picture's code strip carries; -1 when unreadable.
long long FrameNumberOf(const Bmp& bmp);

// Runs a shell command line on the host and waits for it with a bound;
// its exit code, or -1. Output goes to outFile (a host path) when given.
int HostRun(const std::string& command, DWORD timeoutMs = 30000);

class SnapshotApp : public previewtest::PreviewApp {
protected:
    void SetUp() override;
    void TearDown() override;

    // Tessarin.ini with the image folder, the frame rate shown, a watchdog
    // that stays out of the way, and the extra lines.
    void WriteSettings(const std::string& extra);
    // Makes the program open camera n first (its remembered device).
    void RememberCamera(int n);
    // Starts and waits until frames flow.
    void StartPreviewing();

    std::vector<std::string> Images() const;  // file names in the image folder, sorted
    std::string ImagePath(const std::string& name) const { return img_ + "\\" + name; }
    ::testing::AssertionResult ImagesReach(size_t n, DWORD timeoutMs = previewtest::kWait);
    ::testing::AssertionResult StillsReach(int camera, DWORD n, DWORD timeoutMs = previewtest::kWait);
    // Waits until the snapshot command is answered (posted, then the drain
    // runs it).
    void Snapshot() { ASSERT_TRUE(tdrive::PostCommand(main_, kIdSnapshot)); }
    std::string HostImagePath(const std::string& name) const;

    std::string img_;
    std::string hostImg_;  // the image folder as the host names it
};

}  // namespace snaptest
