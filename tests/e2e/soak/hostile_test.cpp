// Hostile settings: INI files with huge values, missing sections, binary
// garbage and lines longer than 64 KB, and registry values of the wrong type
// or length. The program starts, previews the camera, closes cleanly and
// writes nothing beside its own files.
#include <windows.h>

#include <set>
#include <string>

#include "tests/e2e/preview/preview_fixture.h"

namespace previewtest {
namespace {

// Collects names alone, so a rewritten file goes unnoticed while a new or vanished one shows. The
// listing includes subfolders and the "." and ".." entries, which cancel out when two listings are
// compared. A folder that cannot be listed gives an empty set.
std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return out;
    do out.insert(fd.cFileName);
    while (FindNextFileA(f, &fd));
    FindClose(f);
    return out;
}

// A linear congruential generator with a fixed seed, so a failing case repeats byte for byte and a
// shorter result is a prefix of a longer one. Each byte is bits 16 to 23 of the state, as the low
// bits repeat after short periods; the first is 0xDC. Zero bytes can occur, so the length must
// come from the string, not from a terminator.
std::string Garbage(size_t n) {
    std::string s(n, '\0');
    unsigned x = 12345;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    return s;
}

class Hostile : public PreviewApp {
protected:
    // Returns void because the ASSERT macros need it. They leave only this function, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE. The INI files must be written before the call, or
    // they would be missing from the first listing.
    void StartsPreviewsAndCloses() {
        std::set<std::string> before = FilesIn(dir_);
        before.erase("trace.txt");  // the previous case's trace
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(TraceReaches("Start Preview Ready", 1)) << Diagnose();
        ASSERT_NO_FATAL_FAILURE(Exit());
        // Listed only after the exit, so files written while closing count too.
        std::set<std::string> after = FilesIn(dir_);
        after.erase("trace.txt");
        EXPECT_EQ(before, after) << "files appeared beside the program";
    }
};

TEST_F(Hostile, BrokenIniFilesGiveDefaults) {
    // 70 * 1024 = 71680 characters, past the 65536 of 64 KB.
    const std::string longLine(70 * 1024, 'A');
    struct Case {
        const char* what;
        std::string tessarin, oem;
    } cases[] = {
        {"huge numbers",
         "[Preview]\r\nS3DelayTime=99999999999999999999\r\nStreamCheckTime=-1\r\nScrollingTime=0\r\n"
         "ScrollingCtl=4294967295\r\nDebug=999999999999\r\nOverlayZoom=-7\r\n[Still]\r\nStiMethod=70000\r\n",
         "[Preview]\r\nClose_AP_BeforeSleep=" + std::string(5000, 'y') + "\r\n"},
        {"no sections", "S3DelayTime=1\r\nAppName=x\r\n", "Close_AP_BeforeSleep=yes\r\n"},
        {"binary garbage", Garbage(20000), Garbage(3000)},
        {"lines over 64 KB",
         "[Preview]\r\nAppName=" + longLine + "\r\nImgSaveFolder=" + longLine + "\r\nScrollingText=" + longLine +
             "\r\n[" + longLine + "]\r\n",
         "[Preview]\r\n" + longLine + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are written anew for each case, so no setting carries over from the case
        // before.
        WriteIni("Tessarin.ini", c.tessarin);
        WriteIni("OEM.ini", c.oem);
        ASSERT_NO_FATAL_FAILURE(StartsPreviewsAndCloses());
    }
}

TEST_F(Hostile, WrongRegistryValuesAreIgnored) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\KovraTessarin", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // 11 + 600 = 611 characters, longer than MAX_PATH (260).
    const std::string longName = "@device:sw:" + std::string(600, 'n');
    RegSetValueExA(key, "VideoDevice2", 0, REG_SZ, reinterpret_cast<const BYTE*>(longName.c_str()),
                   static_cast<DWORD>(longName.size() + 1));
    const std::string binary = Garbage(3000);
    RegSetValueExA(key, "AudioDevice2", 0, REG_BINARY, reinterpret_cast<const BYTE*>(binary.data()),
                   static_cast<DWORD>(binary.size()));
    RegSetValueExA(key, "CaptureFile", 0, REG_BINARY, reinterpret_cast<const BYTE*>(binary.data()),
                   static_cast<DWORD>(binary.size()));
    // Twenty digits and the terminating null make the 21 bytes; as a number the text would not fit
    // in 32 bits.
    for (const char* name : {"CaptureAudio", "UseTimeLimit", "TimeLimit"})
        RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>("12345678901234567890"), 21);
    RegCloseKey(key);
    WriteIni("Tessarin.ini", "[Preview]\r\nShowFrameRate=yes\r\n");
    ASSERT_NO_FATAL_FAILURE(StartsPreviewsAndCloses());
}

}  // namespace
}  // namespace previewtest
