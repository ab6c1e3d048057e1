/*
 * Drives the snapshot tests from outside the running program. Settings and the remembered camera
 * go into the ini file and the registry before the start, and results are read back by polling the
 * image folder and the rig's still record. img_ and hostImg_ name one folder, as Windows and as
 * the host see it. BMP bytes pass from ReadWholeFile through ParseBmp to FrameNumberOf, which ties
 * a picture to a camera frame.
 */
#include "snapshot_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rig/picture/testpattern.h"
#include "tests/support/filetree.h"

namespace snaptest {

namespace {
// DirectShow moniker display names: both share the category id and differ in the second id.
const char kCamera2DisplayName[] =
    "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\{91BEF6CC-5041-403E-8140-7F89466B8643}";
const char kCamera1DisplayName[] =
    "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\{52E54F29-B442-4AB8-8F14-940B86048CAA}";

int serial;
}  // namespace

std::string ReadWholeFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Bmp ParseBmp(const std::string& data) {
    Bmp b;
    // 54 bytes are the 14-byte file header plus the 40-byte info header, so the reads below stay
    // inside the data.
    if (data.size() < 54 || data[0] != 'B' || data[1] != 'M') return b;
    DWORD offset = 0;
    LONG w = 0, h = 0;
    WORD bits = 0;
    std::memcpy(&offset, &data[10], 4);
    std::memcpy(&w, &data[18], 4);
    std::memcpy(&h, &data[22], 4);
    std::memcpy(&bits, &data[28], 2);
    // The header fields are kept even when ok stays false, so a test can still report them.
    b.width = w;
    b.height = h;
    b.bits = bits;
    if (bits != 24 || w <= 0 || h <= 0) return b;
    // BMP rows are padded to 4 bytes: a width of 5 gives 15 data bytes and a stride of 16, while
    // 640 gives 1920 with no padding.
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
    if (data.size() < offset + stride * h) return b;
    b.topDown.resize(static_cast<size_t>(w) * 3 * h);
    for (LONG y = 0; y < h; ++y)
        std::memcpy(&b.topDown[static_cast<size_t>(y) * w * 3], &data[offset + stride * (h - 1 - y)],
                    static_cast<size_t>(w) * 3);
    b.ok = true;
    return b;
}

long long FrameNumberOf(const Bmp& bmp) {
    if (!bmp.ok) return -1;
    uint32_t n = 0;
    if (!rigpic::ReadFrameNumber(bmp.topDown.data(), bmp.width, bmp.height, bmp.width * 3, false, &n)) return -1;
    return n;
}

int HostRun(const std::string& command, DWORD timeoutMs) {
    // The semicolon makes echo run even when the command fails; rfind then skips any "exit=" in
    // the command's own output.
    const std::string said = tdrive::RunHost(command + "; echo exit=$?", timeoutMs);
    const size_t at = said.rfind("exit=");
    return at == std::string::npos ? -1 : std::atoi(said.c_str() + at + 5);
}

void SnapshotApp::SetUp() {
    PreviewApp::SetUp();
    // The process id and the serial keep folders apart between runs and between tests of one run.
    hostImg_ =
        std::string(SCREENSHOT_DIR) + "/img-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    img_ = tdrive::HostPathToDos(hostImg_);
    // Process ids are reused, so an older run may have left a folder of this name.
    testsupport::RemoveTree(img_);
    CreateDirectoryA(img_.c_str(), nullptr);
}

void SnapshotApp::TearDown() {
    PreviewApp::TearDown();
    // Pictures of a failed test stay on disk for a look.
    if (!HasFailure()) testsupport::RemoveTree(img_);
}

void SnapshotApp::WriteSettings(const std::string& extra) {
    WriteIni("Tessarin.ini",
             "[Preview]\r\nImgSaveFolder=" + img_ +
                 "\r\nStiShow=no\r\nShowFrameRate=yes\r\nStreamCheckTime=60000\r\nS3DelayTime=1500\r\n" + extra);
}

void SnapshotApp::RememberCamera(int n) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\KovraTessarin", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const char* name = n == 2 ? kCamera2DisplayName : kCamera1DisplayName;
    // The size of a REG_SZ value counts its terminating null.
    RegSetValueExA(key, "VideoDevice2", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                   static_cast<DWORD>(std::strlen(name) + 1));
    RegCloseKey(key);
}

void SnapshotApp::StartPreviewing() {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(FramesFlow(previewtest::kStartWait));
}

std::vector<std::string> SnapshotApp::Images() const {
    std::vector<std::string> out;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((img_ + "\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (std::strcmp(data.cFileName, ".") && std::strcmp(data.cFileName, "..")) out.push_back(data.cFileName);
        } while (FindNextFileA(h, &data));
        FindClose(h);
    }
    // FindNextFile promises no order, so sorting makes lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

::testing::AssertionResult SnapshotApp::ImagesReach(size_t n, DWORD timeoutMs) {
    // Holds the last poll's listing for the failure message.
    std::vector<std::string> seen;
    if (tdrive::WaitFor([&] { return (seen = Images()).size() >= n; }, timeoutMs, 50))
        return ::testing::AssertionSuccess();
    std::string names;
    for (const auto& s : seen) names += " " + s;
    return ::testing::AssertionFailure() << "image folder holds" << names << " (" << seen.size() << "), wanted " << n
                                         << "\n"
                                         << Diagnose();
}

::testing::AssertionResult SnapshotApp::StillsReach(int camera, DWORD n, DWORD timeoutMs) {
    DWORD seen = 0;
    if (tdrive::WaitFor([&] { return (seen = rig::ReadStillRecord(camera).delivered) >= n; }, timeoutMs, 20))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "camera " << camera << " delivered " << seen << " stills, wanted " << n
                                         << "\n"
                                         << Diagnose();
}

std::string SnapshotApp::HostImagePath(const std::string& name) const { return hostImg_ + "/" + name; }

}  // namespace snaptest
