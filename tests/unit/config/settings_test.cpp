// How settings values are interpreted; under Windows also the INI files as
// the program reads them and the registry helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/settingsparse.h"

namespace {

// Table-driven tests pass single strings to the parsers; under Windows, fixtures then write real
// INI files and registry values and check what the readers return or leave in the settings
// globals. Those globals outlive a test, so a test that depends on a starting value sets it first.
// The fixtures begin by deleting leftover files or keys, and on the way out they remove their own
// and reset the directory or key to null. TextCase keeps its result as an int so that it serves
// both the 0/1 and the 1/2 parsers.
struct TextCase {
    const char* value;
    int expected;
};

class YesNo : public ::testing::TestWithParam<TextCase> {};
TEST_P(YesNo, OnlyYesInAnyCaseIsTrue) {
    // YesNoValue changes its argument in place, so it gets a writable copy rather than the
    // literal. &v[0] is valid for the empty string too, where it points at the terminator.
    std::string v = GetParam().value;
    EXPECT_EQ(YesNoValue(&v[0]), GetParam().expected != 0) << GetParam().value;
    for (char c : v) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "lower-cased in place: " << v;
}
INSTANTIATE_TEST_SUITE_P(Values, YesNo,
                         ::testing::Values(TextCase{"yes", 1}, TextCase{"YES", 1}, TextCase{"yEs", 1},
                                           TextCase{"yes ", 0}, TextCase{" yes", 0}, TextCase{"1", 0},
                                           TextCase{"no", 0}, TextCase{"", 0}, TextCase{"yess", 0}));

class StiShow : public ::testing::TestWithParam<TextCase> {};
// The results are 1 and 2, not 1 and 0. Blanks are not trimmed, so "yes " gives 2.
TEST_P(StiShow, YesOpensImagesAnythingElseDoesNot) {
    std::string v = GetParam().value;
    EXPECT_EQ(StiShowValue(&v[0]), GetParam().expected) << GetParam().value;
}
INSTANTIATE_TEST_SUITE_P(Values, StiShow,
                         ::testing::Values(TextCase{"yes", 1}, TextCase{"Yes", 1}, TextCase{"yes ", 2},
                                           TextCase{"1", 2}, TextCase{"no", 2}));

class StiFormat : public ::testing::TestWithParam<TextCase> {};
TEST_P(StiFormat, JpgInAnyCaseIsJpegElseBmp) {
    // The whole word has to match: both the longer "jpeg" and the shorter "jp" give 2.
    EXPECT_EQ(StiFormatValue(GetParam().value), GetParam().expected) << GetParam().value;
}
INSTANTIATE_TEST_SUITE_P(Values, StiFormat,
                         ::testing::Values(TextCase{"jpg", 1}, TextCase{"JPG", 1}, TextCase{"JpG", 1},
                                           TextCase{"jpeg", 2}, TextCase{"jp", 2}, TextCase{"bmp", 2},
                                           TextCase{"", 2}));

// 258 is 0x102 and keeps 0x02; 257 is 0x101 and keeps 0x01. A value too large for a byte wraps
// instead of being clamped.
TEST(ByteSettings, KeepTheLowEightBits) {
    EXPECT_EQ(LowByte(2), 2);
    EXPECT_EQ(LowByte(258), 2);
    EXPECT_EQ(LowByte(257), 1);
    EXPECT_EQ(LowByte(0xFFFFFFFFu), 0xFF);
}

// A null desktop stands for a desktop folder that is not known; the value then stays as written.
struct FolderCase {
    const char* value;
    const char* desktop;
    const char* expected;
};
class ImgSaveFolder : public ::testing::TestWithParam<FolderCase> {};
// The prefix includes the backslash: "DESKTOP" alone is left as it is, and so is "desktop\Shots"
// because of its case.
TEST_P(ImgSaveFolder, DesktopPrefixIsExpandedCaseSensitively) {
    char out[260];
    ExpandImgSaveFolder(GetParam().value, GetParam().desktop, out, sizeof out);
    EXPECT_STREQ(out, GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Values, ImgSaveFolder,
    ::testing::Values(FolderCase{"DESKTOP\\Shots", "C:\\Users\\u\\Desktop", "C:\\Users\\u\\Desktop\\Shots"},
                      FolderCase{"desktop\\Shots", "C:\\Users\\u\\Desktop", "desktop\\Shots"},
                      FolderCase{"DESKTOP\\Shots", nullptr, "DESKTOP\\Shots"},
                      FolderCase{"D:\\Pictures", "C:\\Desk", "D:\\Pictures"},
                      FolderCase{"DESKTOP", "C:\\Desk", "DESKTOP"}, FolderCase{"", "C:\\Desk", ""}));

TEST(ImgSaveFolderBounds, ExpansionThatDoesNotFitKeepsTheValue) {
    // The expanded path would need 28 characters and a zero, which 16 bytes cannot hold, while the
    // 13 characters of the unexpanded value fit.
    char out[16];
    ExpandImgSaveFolder("DESKTOP\\Shots", "C:\\A\\Very\\Long\\Desktop", out, sizeof out);
    EXPECT_STREQ(out, "DESKTOP\\Shots");
}

// The return value tells whether the name was replaced. An empty value returns false and keeps the
// old name; a cut one still returns true.
TEST(AppName, NonEmptyValueReplacesCutToSixtyThreeCharacters) {
    char name[64] = "Tessarin";
    EXPECT_FALSE(ApplyAppName("", name, sizeof name));
    EXPECT_STREQ(name, "Tessarin");
    EXPECT_TRUE(ApplyAppName("My Camera", name, sizeof name));
    EXPECT_STREQ(name, "My Camera");
    const std::string longName(100, 'N');
    EXPECT_TRUE(ApplyAppName(longName.c_str(), name, sizeof name));
    EXPECT_EQ(std::string(name), longName.substr(0, 63));
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>

#include <fstream>

#include "config/registry.h"
#include "config/settings.h"

namespace {

// Gives a test its own folder for the two INI files. The process id in the name keeps test
// programs running at the same time apart; tests within one process reuse the name, so SetUp and
// TearDown both clear the files.
class IniFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        dir = std::string(temp) + "tessarin-settings-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(dir.c_str(), nullptr);
        DeleteFileA((dir + "\\Tessarin.ini").c_str());
        DeleteFileA((dir + "\\OEM.ini").c_str());
    }
    void TearDown() override {
        // The files go first because RemoveDirectoryA removes only an empty folder.
        DeleteFileA((dir + "\\Tessarin.ini").c_str());
        DeleteFileA((dir + "\\OEM.ini").c_str());
        RemoveDirectoryA(dir.c_str());
        // Drops a folder set by the test, so that later tests are not pointed at one that has just
        // been removed.
        SetSettingsDirectory(nullptr);
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a reader opens it. Opening it again replaces the old text, which the tests that write twice
    // rely on.
    void Write(const char* file, const std::string& text) { std::ofstream(dir + "\\" + file) << text; }
};

TEST_F(IniFiles, MissingFilesGiveTheDefaults) {
    ReadIniSettings(dir.c_str());
    EXPECT_EQ(fCloseAppBeforeSleep, 0);
    EXPECT_EQ(fImgSaveFolderSet, 0);
    // A missing StiShow counts as yes and gives 1, whereas a text that is present but not yes
    // gives 2.
    EXPECT_EQ(nStiShow, 1);
    EXPECT_EQ(fConnectAudio, 0);
    EXPECT_EQ(fShowFrameRate, 0);
    EXPECT_EQ(dwS3DelayTime, 5000u);
    EXPECT_EQ(dwS3PnpDelayTime, 2000u);
    EXPECT_EQ(nStiMethod, 2);
    EXPECT_EQ(nStiFormat, 1);
    EXPECT_EQ(fAVSync, 1);
    EXPECT_EQ(dwStreamCheckTime, 5000u);
    EXPECT_EQ(nDebug, 0);
    EXPECT_EQ(nScrollingCtl, 0);
    EXPECT_EQ(dwScrollingTime, 1000u);
    EXPECT_STREQ(szScrollingText, "");
    EXPECT_EQ(fOverlayZoom, 0);
}

TEST_F(IniFiles, ValuesAndTheirQuirks) {
    Write("OEM.ini", "[Preview]\nClose_AP_BeforeSleep=YES\n");
    Write("Tessarin.ini",
          "[Preview]\nImgSaveFolder=desktop\\Shots\nStiShow=\"yes \"\nConnectAudio=Yes\nShowFrameRate=1\n"
          "S3DelayTime=abc\nS3PNPDelayTime=0\nAVSync=no\nStreamCheckTime=7000\nDebug=257\nScrollingCtl=2\n"
          "ScrollingTime=250\nScrollingText=Hello there\nOverlayZoom=1\n"
          "[Still]\nStiMethod=258\nStiFormat=jpeg\n");
    ReadIniSettings(dir.c_str());
    EXPECT_EQ(fCloseAppBeforeSleep, 1);
    EXPECT_EQ(fImgSaveFolderSet, 1);
    EXPECT_STREQ(szImgSaveFolder, "desktop\\Shots");
    // The quoted "yes " with its trailing blank does not count as yes.
    EXPECT_EQ(nStiShow, 2);
    EXPECT_EQ(fConnectAudio, 1);
    // ShowFrameRate=1 is off: this is a yes/no setting, and "1" is not yes.
    EXPECT_EQ(fShowFrameRate, 0);
    // Text that is no number gives 0, not the default of 5000 that a missing entry gives. The next
    // check shows that a written 0 is kept as well.
    EXPECT_EQ(dwS3DelayTime, 0u);
    EXPECT_EQ(dwS3PnpDelayTime, 0u);
    EXPECT_EQ(fAVSync, 0);
    EXPECT_EQ(dwStreamCheckTime, 7000u);
    // 257 keeps its low byte, 1.
    EXPECT_EQ(nDebug, 1);
    EXPECT_EQ(nScrollingCtl, 2);
    EXPECT_EQ(dwScrollingTime, 250u);
    EXPECT_STREQ(szScrollingText, "Hello there");
    EXPECT_EQ(fOverlayZoom, 1);
    // 258 keeps its low byte, 2.
    EXPECT_EQ(nStiMethod, 2);
    EXPECT_EQ(nStiFormat, 2);
}

// A folder the setting cannot hold whole is never cut to another folder's
// name: it stays set, empty, and saving refuses it.
TEST_F(IniFiles, ImageFolderLongerThanTheSettingHoldsIsRefusedNotCut) {
    const std::string fits = "C:\\" + std::string(124, 'f');  // 127 characters
    const std::string tooLong = "C:\\" + std::string(300, 'f');
    Write("Tessarin.ini", "[Preview]\nImgSaveFolder=" + fits + "\n");
    ReadIniSettings(dir.c_str());
    EXPECT_EQ(fImgSaveFolderSet, 1);
    EXPECT_EQ(std::string(szImgSaveFolder), fits);
    Write("Tessarin.ini", "[Preview]\nImgSaveFolder=" + tooLong + "\n");
    ReadIniSettings(dir.c_str());
    // The flag stays 1 while the text is empty, which tells a refused folder from a missing
    // setting, where the flag is 0. The empty text also shows that the folder from the first read
    // is not left standing.
    EXPECT_EQ(fImgSaveFolderSet, 1);
    EXPECT_STREQ(szImgSaveFolder, "");
}

TEST_F(IniFiles, DesktopPrefixBecomesTheDesktopFolder) {
    Write("Tessarin.ini", "[Preview]\nImgSaveFolder=DESKTOP\\Shots\n[Still]\nStiFormat=JPG\n");
    ReadIniSettings(dir.c_str());
    char desktop[MAX_PATH];
    // The desktop folder differs between users, so the expected path is built from the shell's
    // answer.
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOP, TRUE));
    EXPECT_EQ(std::string(szImgSaveFolder), std::string(desktop) + "\\Shots");
    EXPECT_EQ(nStiFormat, 1);
}

TEST_F(IniFiles, AppNameIsCutToSixtyThreeCharacters) {
    Write("Tessarin.ini", "[Preview]\nAppName=" + std::string(80, 'A') + "\n");
    // ReadAppName takes no folder argument, unlike ReadIniSettings, so the test's folder has to be
    // set beforehand.
    SetSettingsDirectory(dir.c_str());
    // An empty or missing AppName leaves szAppName alone, so the test needs a known starting text.
    // It puts the same text back at the end for the tests that follow.
    std::strcpy(szAppName, "Tessarin");
    ReadAppName();
    EXPECT_EQ(std::string(szAppName), std::string(63, 'A'));
    Write("Tessarin.ini", "[Preview]\nAppName=\n");
    ReadAppName();
    EXPECT_EQ(std::string(szAppName), std::string(63, 'A'));  // empty leaves it alone
    std::strcpy(szAppName, "Tessarin");
}

// When the program's folder cannot be had (its path too long), the paths
// would be "\\Tessarin.ini" and "\\OEM.ini": files in the root of the current
// drive that are not the program's. None is read; the defaults hold.
TEST_F(IniFiles, WithoutTheProgramsFolderNoFileIsRead) {
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    // A path such as "\Tessarin.ini" is resolved on the current drive. Moving to the temp folder
    // makes that the drive whose root is used below.
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    char root[MAX_PATH];
    ASSERT_NE(GetFullPathNameA("\\", sizeof root, root, nullptr), 0u);
    const std::string rootIni = std::string(root) + "Tessarin.ini", rootOem = std::string(root) + "OEM.ini";
    // The planted values differ from the defaults checked below (StiMethod 1 against 2, Debug 1
    // against 0, StreamCheckTime 7 against 5000), so reading this file would show.
    std::ofstream(rootIni) << "[Preview]\nAppName=Rooted\nDebug=1\nStreamCheckTime=7\n[Still]\nStiMethod=1\n";
    std::ofstream(rootOem) << "[Preview]\nClose_AP_BeforeSleep=yes\n";
    // Without this check the test would pass for the wrong reason wherever the root cannot be
    // written.
    ASSERT_NE(GetFileAttributesA("\\Tessarin.ini"), INVALID_FILE_ATTRIBUTES) << "cannot write " << rootIni;

    ReadIniSettings("");
    EXPECT_EQ(nStiMethod, 2);
    EXPECT_EQ(nDebug, 0);
    EXPECT_EQ(dwStreamCheckTime, 5000u);
    EXPECT_EQ(fCloseAppBeforeSleep, 0);
    SetSettingsDirectory("");  // as GetModuleDirectory answers then
    std::strcpy(szAppName, "Tessarin");
    ReadAppName();
    EXPECT_STREQ(szAppName, "Tessarin");
    ReadProgramSettings();
    EXPECT_EQ(nStiMethod, 2);

    DeleteFileA(rootIni.c_str());
    DeleteFileA(rootOem.c_str());
    // Windows does not remove a folder that is a process's current directory, so this has to come
    // before TearDown.
    SetCurrentDirectoryA(cwd);
}

TEST(ModuleDirectory, IsTheProgramsFolderWithoutSeparator) {
    char dir[MAX_PATH];
    ASSERT_EQ(GetModuleDirectory(dir, sizeof dir), 1);
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    // rfind with position 0 looks at the start alone, so this tests that the program's path begins
    // with the folder and a backslash.
    EXPECT_EQ(std::string(exe).rfind(std::string(dir) + "\\", 0), 0u) << exe << " vs " << dir;
    // Four bytes cannot hold the folder. The answer is then 0 and an empty string, the same empty
    // folder that WithoutTheProgramsFolderNoFileIsRead passes in.
    char tiny[4];
    EXPECT_EQ(GetModuleDirectory(tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
}

// Points the registry helpers at a test key under the current user, deleted before and after a
// test so that no value carries over to the next one.
class RegistryValues : public ::testing::Test {
protected:
    const char* kKey = "Software\\TessarinTest\\values";
    void SetUp() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
        SetAppRegistryKey(kKey);
    }
    void TearDown() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
        SetAppRegistryKey(nullptr);
    }
};

TEST_F(RegistryValues, MissingKeyGivesEmptyAndDefaultsAndFirstWriteCreatesIt) {
    // Filled beforehand so that the check for "" proves that a failed read empties the buffer
    // instead of leaving it alone.
    char buf[32] = "junk";
    EXPECT_NE(ReadRegString("CaptureFile", buf, sizeof buf), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ReadRegDword("CaptureAudio", 1), 1u);
    EXPECT_EQ(WriteRegDword("TimeLimit", 42), ERROR_SUCCESS);
    EXPECT_EQ(ReadRegDword("TimeLimit", 0), 42u);
}

// Other programs read the stored bytes as they are: the text and its zero.
TEST_F(RegistryValues, StringsAreStoredWithTheirTerminator) {
    struct Case {
        const char* text;
        // Counts the characters to store without the terminator: "abcdef" with 3 is stored as the
        // four bytes of "abc" and a zero.
        DWORD length;
        std::string stored;
    } cases[] = {{"C:\\capture.avi", 14, std::string("C:\\capture.avi") + '\0'},
                 {"", 0, std::string(1, '\0')},
                 {"abcdef", 3, std::string("abc") + '\0'}};
    for (const Case& c : cases) {
        ASSERT_EQ(WriteRegString("S", c.text, c.length), ERROR_SUCCESS) << c.text;
        // The raw bytes: RegQueryValueExA adds no terminator of its own.
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
        char raw[64];
        DWORD size = sizeof raw, type = 0;
        const LONG rc = RegQueryValueExA(key, "S", nullptr, &type, reinterpret_cast<BYTE*>(raw), &size);
        RegCloseKey(key);
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        // Built from the pointer and the size so that the stored zero takes part in the
        // comparison; a plain C string comparison would stop before it.
        EXPECT_EQ(std::string(raw, size), c.stored) << c.text;
    }
}

TEST_F(RegistryValues, StringsWithAndWithoutTerminatorReadAlike) {
    const char* text = "C:\\capture.avi";
    // A is stored as 14 bytes without a zero, B as 15 with one.
    WriteAppValue("A", reinterpret_cast<const BYTE*>(text), lstrlenA(text), REG_SZ);
    WriteAppValue("B", reinterpret_cast<const BYTE*>(text), lstrlenA(text) + 1, REG_SZ);
    char a[64], b[64];
    ReadRegString("A", a, sizeof a);
    ReadRegString("B", b, sizeof b);
    EXPECT_STREQ(a, text);
    EXPECT_STREQ(b, text);
}

TEST_F(RegistryValues, ValueFillingTheWholeBufferStaysTerminated) {
    const std::string full(16, 'x');  // exactly the buffer size, no terminator
    WriteAppValue("Full", reinterpret_cast<const BYTE*>(full.c_str()), full.size(), REG_SZ);
    char buf[17];
    buf[16] = '!';  // a sentinel just past the buffer handed over
    ReadRegString("Full", buf, 16);
    // Cut by one character, or refused as too long: never unterminated.
    EXPECT_NE(std::memchr(buf, 0, 16), nullptr);
    // Accepts both permitted outcomes: an empty string for a refused value, or the first 15
    // characters, which leave the sixteenth byte for the zero.
    EXPECT_EQ(std::string(buf), std::string(buf).empty() ? "" : full.substr(0, 15));
    EXPECT_EQ(buf[16], '!');
}

TEST(DriverKey, ReadingWithoutAKnownKeyReportsNothing) {
    char saved[MAX_PATH];
    // The key is a global shared with other code, so it is saved here and put back at the end.
    // Emptying it creates the state in which no driver key is known.
    std::strcpy(saved, szDeviceDriverKey);
    szDeviceDriverKey[0] = '\0';
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(ReadDriverKeyValue("CamNotify", "Capture", nullptr, reinterpret_cast<BYTE*>(&value), &size), 0);
    // A null first argument must also end in 0 while no key is known.
    EXPECT_EQ(ReadDriverKeyValue(nullptr, "Capture", nullptr, reinterpret_cast<BYTE*>(&value), &size), 0);
    std::strcpy(szDeviceDriverKey, saved);
}

}  // namespace
#endif
