// The hardware id list: the built-in table, matching, and (under Windows)
// the registry source.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "graph/hwids.h"

namespace {

// Checks the process-wide list of hardware ids: how it is filled from the built-in table, by
// single additions and from the registry, and which device names it then recognises. The tests
// share the one list gHardwareIds, so the HardwareIds fixture empties it before and after each
// test, and a test fills it before asking Matches or ContainsIdW. ListedIds reads the nodes back
// from the head, which shows their order as well as their content. Under Windows, RegistryIds adds
// a scratch key that Put fills before LoadIdsFrom reads it.
std::vector<std::string> ListedIds() {
    std::vector<std::string> ids;
    for (const HardwareIdNode* n = gHardwareIds.pHead; n; n = n->pNext) ids.push_back(n->szId);
    return ids;
}

// ContainsId upper-cases its argument in place, so it gets a copy; a string literal must not be
// handed to it directly. For an empty text, &copy[0] is the address of the terminator, so the call
// is still valid.
bool Matches(const char* text) {
    std::string copy = text;
    return ContainsId(&copy[0]);
}

class HardwareIds : public ::testing::Test {
protected:
    void SetUp() override { FreeIds(); }
    void TearDown() override { FreeIds(); }
};

TEST_F(HardwareIds, BuiltInTableHasEighteenIdsInThreeForms) {
    std::multiset<size_t> lengths;
    // The multiset keeps repeated lengths, so the counts below are numbers of ids: 4 + 13 + 1 =
    // 18.
    for (const auto& slot : aBuiltInHardwareIds) lengths.insert(std::strlen(slot));
    EXPECT_EQ(lengths.count(16), 4u);
    EXPECT_EQ(lengths.count(17), 13u);
    EXPECT_EQ(lengths.count(8), 1u);
    LoadBuiltInIds();
    EXPECT_EQ(gHardwareIds.nCount, HWID_BUILTIN_SLOTS);
}

TEST_F(HardwareIds, BuiltInTableRecognisesVirtualCamerasButNotTheUnlistedVendor) {
    LoadBuiltInIds();
    EXPECT_TRUE(Matches("USB\\VID_F00D&PID_5200&REV_0100"));
    EXPECT_TRUE(
        Matches("\\\\?\\usb#vid_f00d&pid_5201&mi_00#7&1b2c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global"));
    EXPECT_FALSE(Matches("USB\\VID_F00E&PID_5200&REV_0100"));
    EXPECT_FALSE(Matches("USB\\VID_F00E&PID_0001"));
    // Looks in the table itself, since the refused names above would not rule out an id of this
    // vendor with another product.
    for (const auto& slot : aBuiltInHardwareIds) EXPECT_EQ(std::strstr(slot, "F00E"), nullptr) << slot;
}

struct MatchCase {
    const char* listed;
    const char* text;
    bool expected;
};

class Matching : public HardwareIds, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Matching, SubstringIgnoringCase) {
    // The fixture has emptied the list, so this id is the only one that can match. The
    // 16-character VID_1234&PID_567 acts as a prefix: it is found in PID_5678 but not in PID_5688,
    // whose third digit differs.
    ASSERT_TRUE(AddId(GetParam().listed));
    EXPECT_EQ(Matches(GetParam().text), GetParam().expected) << GetParam().listed << " in " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, Matching,
                         ::testing::Values(MatchCase{"VID_1234&PID_567", "USB\\VID_1234&PID_5678&REV_0100&MI_00", true},
                                           MatchCase{"VID_1234&PID_567", "\\\\?\\usb#vid_1234&pid_5678&mi_00#6&abc",
                                                     true},
                                           MatchCase{"VID_1234&PID_567", "USB\\VID_1234&PID_5688", false},
                                           MatchCase{"vid_abcd&pid_00ef", "USB\\VID_ABCD&PID_00EF", true},
                                           MatchCase{"VID_ABCD", "USB\\VID_ABCD&PID_9999", true},
                                           MatchCase{"VID_ABCD", "USB\\VID_ABCE&PID_9999", false},
                                           MatchCase{"VID_1234&PID_5678", "", false}));

TEST_F(HardwareIds, EmptyListMatchesNothing) {
    EXPECT_FALSE(Matches("USB\\VID_F00D&PID_5200"));
    EXPECT_FALSE(ContainsId(nullptr));
}

// A search for "" succeeds in every text: an empty id must match nothing,
// while the ids beside it still do.
TEST_F(HardwareIds, AnEmptyIdMatchesNothing) {
    ASSERT_TRUE(AddId(""));
    EXPECT_FALSE(Matches("USB\\VID_F00D&PID_5200"));
    EXPECT_FALSE(Matches(""));
    // New ids go in at the head, so the empty one now lies behind this one.
    ASSERT_TRUE(AddId("VID_F00D&PID_5200"));
    EXPECT_TRUE(Matches("USB\\VID_F00D&PID_5200"));
    EXPECT_FALSE(Matches("USB\\VID_BEEF&PID_0001"));
}

TEST_F(HardwareIds, ContainsIdUpperCasesTheCallersText) {
    AddId("VID_0001");
    // Must be a writable array: the text is changed in place even when no id matches.
    char text[] = "usb\\vid_0002&pid_ab";
    EXPECT_FALSE(ContainsId(text));
    EXPECT_STREQ(text, "USB\\VID_0002&PID_AB");
}

TEST_F(HardwareIds, AddIdKeepsSeventeenCharactersUpperCasedNewestFirst) {
    // The first 17 characters are vid_aaaa&pid_bbbb, so XYZ is dropped without making the call
    // fail.
    EXPECT_TRUE(AddId("vid_aaaa&pid_bbbbXYZ"));
    EXPECT_TRUE(AddId("vid_cccc"));
    EXPECT_FALSE(AddId(nullptr));
    EXPECT_EQ(ListedIds(), (std::vector<std::string>{"VID_CCCC", "VID_AAAA&PID_BBBB"}));
    EXPECT_EQ(gHardwareIds.nCount, 2);
}

#ifdef _WIN32
class RegistryIds : public HardwareIds {
protected:
    const char* kKey = "Software\\TessarinTest\\hwids";
    void SetUp() override {
        HardwareIds::SetUp();
        // Clears what an interrupted run may have left; the result is ignored because the key is
        // normally absent.
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
    }
    void TearDown() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
        LoadIds();  // leave the process's list as the program would have it
        HardwareIds::TearDown();
    }
    void Put(const char* name, const char* value) {
        HKEY key;
        // Opens the key if it already exists, so several calls in one test gather their values
        // under it.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value counts its terminator, hence the + 1.
        if (value) RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), std::strlen(value) + 1);
        RegCloseKey(key);
    }
};

TEST_F(RegistryIds, KeyWithoutNumberedValuesGivesAnEmptyList) {
    Put("TessarinStatus", "hello");
    // The key exists but has no value named 1, which means an empty list; only an absent key
    // brings in the built-in table.
    LoadIdsFrom(HKEY_CURRENT_USER, kKey);
    EXPECT_EQ(gHardwareIds.nCount, 0);
    EXPECT_FALSE(Matches("USB\\VID_F00D&PID_5200"));
}

TEST_F(RegistryIds, ReadingStopsAtTheFirstGap) {
    Put("1", "VID_1111&PID_2222");
    Put("3", "VID_3333&PID_4444");
    LoadIdsFrom(HKEY_CURRENT_USER, kKey);
    EXPECT_EQ(ListedIds(), (std::vector<std::string>{"VID_1111&PID_2222"}));
}

TEST_F(RegistryIds, ReadingStopsAtAnOverlongValueKeepingEarlierOnes) {
    Put("1", "vid_1111&pid_2222");
    // This has 18 characters, one over the limit. AddId would cut such an id to 17, but reading
    // the registry ends here, so value 3 is not taken either.
    Put("2", "VID_3333&PID_44445");
    Put("3", "VID_5555");
    LoadIdsFrom(HKEY_CURRENT_USER, kKey);
    EXPECT_EQ(ListedIds(), (std::vector<std::string>{"VID_1111&PID_2222"}));
    EXPECT_TRUE(Matches("usb\\vid_1111&pid_2222&rev_0001"));
}

TEST_F(RegistryIds, AnEmptyValueMatchesNoDeviceAndLaterIdsStillCount) {
    Put("1", "");
    Put("2", "VID_1111&PID_2222");
    // The empty value does not end the reading as a gap would, so value 2 is reached.
    LoadIdsFrom(HKEY_CURRENT_USER, kKey);
    EXPECT_FALSE(Matches("USB\\VID_F00D&PID_5200&REV_0100"));
    EXPECT_TRUE(Matches("USB\\VID_1111&PID_2222&REV_0100"));
    EXPECT_FALSE(ContainsIdW(L"\\\\?\\usb#vid_beef&pid_0001#1"));
}

TEST_F(RegistryIds, AbsentKeyGivesTheBuiltInTable) {
    LoadIdsFrom(HKEY_CURRENT_USER, kKey);
    EXPECT_EQ(gHardwareIds.nCount, HWID_BUILTIN_SLOTS);
    for (const auto& slot : aBuiltInHardwareIds) EXPECT_TRUE(Matches(slot)) << slot;
}

TEST_F(RegistryIds, WidePathsMatchAndOverlongOnesDoNot) {
    AddId("VID_F00D&PID_5200");
    EXPECT_TRUE(ContainsIdW(L"\\\\?\\usb#vid_f00d&pid_5200&mi_00#1"));
    EXPECT_FALSE(ContainsIdW(L"\\\\?\\usb#vid_f00d&pid_5300"));
    std::wstring longPath(300, L'x');
    longPath += L"vid_f00d&pid_5200";
    EXPECT_FALSE(ContainsIdW(longPath.c_str()));
    // 259 characters and the terminator fill the 260-byte copy exactly; one
    // more does not fit.
    const std::wstring id = L"vid_f00d&pid_5200";
    // 259 - 17 = 242 filler characters put the id at the very end, so losing even one character of
    // the text would lose the match.
    const std::wstring fits = std::wstring(259 - id.size(), L'x') + id;
    ASSERT_EQ(fits.size(), 259u);
    EXPECT_TRUE(ContainsIdW(fits.c_str()));
    EXPECT_FALSE(ContainsIdW((L"x" + fits).c_str()));
    EXPECT_FALSE(ContainsIdW(nullptr));
}
#endif

}  // namespace
