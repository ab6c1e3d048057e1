// Every program of the package carries the one version number of the source
// tree, read back from the built files as the platform's file properties
// read them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tessarin_version.h"
#include "tests/support/version_info.h"

namespace {

// The detour through unsigned char keeps a byte of 0x80 or above from being sign-extended into a
// wrong wide character. Each byte becomes one character, so the result is right for ASCII text but
// does not decode UTF-8.
std::wstring Widen(const char* sz) {
    std::wstring wide;
    for (; *sz; ++sz) wide += static_cast<wchar_t>(static_cast<unsigned char>(*sz));
    return wide;
}

// Builds the path in the form the file functions of the platform expect: an output directory of
// /out and the name Ostreva.exe give Z:\out\Ostreva.exe. The directory has to be absolute, because
// it follows the drive letter directly.
std::wstring OutFile(const char* szName) {
    std::wstring path = L"Z:" + Widen(TESSARIN_OUT_DIR) + L"/" + Widen(szName);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

struct Program {
    const char* szFile;
    const wchar_t* wszDescription;
};

// googletest finds this by argument-dependent lookup and prints the file name for a failing
// parameter instead of the raw bytes of the struct.
void PrintTo(const Program& program, std::ostream* os) { *os << program.szFile; }

class VersionResource : public testing::TestWithParam<Program> {};

TEST_P(VersionResource, CarriesThePackageVersionAndItsOwnName) {
    const Program& program = GetParam();
    std::wstring path = OutFile(program.szFile);
    // This comes before the version is read, so a program left out of the build counts as skipped,
    // while one that exists without a resource fails.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << program.szFile << " is not built in this tree";
    VersionInfo info = ReadVersionInfo(path);
    ASSERT_TRUE(info.fFound) << program.szFile << " has no version resource";

    const std::wstring version = Widen(TESSARIN_VERSION_TEXT);
    EXPECT_EQ(FixedFileVersionText(info), version);
    // The file version was just tied to the source tree's text, so comparing the product halves
    // with the file halves ties them to it as well.
    EXPECT_EQ(info.dwProductMS, info.dwFileMS);
    EXPECT_EQ(info.dwProductLS, info.dwFileLS);
    EXPECT_EQ(info.Value(L"FileVersion"), version);
    EXPECT_EQ(info.Value(L"ProductVersion"), version);
    EXPECT_EQ(info.Value(L"CompanyName"), L"Kovra");
    EXPECT_EQ(info.Value(L"ProductName"), L"Tessarin");
    EXPECT_EQ(info.Value(L"FileDescription"), program.wszDescription);
    EXPECT_EQ(info.Value(L"OriginalFilename"), Widen(program.szFile));
    EXPECT_NE(info.Value(L"LegalCopyright").find(L"Kovra"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Programs, VersionResource,
                         testing::Values(Program{"Tessarin.exe", L"Video Capture Application"},
                                         Program{"Ostrevax64.exe", L"Camera Driver Updater (64-bit)"},
                                         Program{"Ostreva.exe", L"Camera Driver Updater"}),
                         [](const testing::TestParamInfo<Program>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // name stops at the dot: Ostrevax64.exe becomes Ostrevax64.
                             std::string name = info.param.szFile;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
