// The resources linked into this test program are the program's own: these
// checks look at what the resource compiler produced and at what the
// platform's loader hands out for each language.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "resources/resource.h"
#include "tessarin_version.h"

namespace {

// Checks the menus, strings, dialogs, icon, sound and version data linked into the running
// executable, language by language. One group of helpers fetches a resource for exactly one
// language and unpacks it into plain strings, menu trees or live dialog windows, so a missing
// translation cannot hide behind a fallback. The tests compare these with tables of expected text
// and with the English menu as the reference shape. The locale tests instead call the ordinary
// loader functions, which choose the language themselves, and compare their answers with the same
// tables or the exact lookups.
struct Language {
    LANGID id;
    const char* name;
    const wchar_t* previewOff;  // string 125
    const wchar_t* fileMenu;    // title of the first menu popup
};

// Non-ASCII texts are written as escapes so that a wrong code page anywhere
// between the resource script and the loader shows up as a mismatch.
const Language kLanguages[] = {
    {1028, "zh-TW", L"\u9810\u89BD\u95DC\u9589", L"\u6A94\u6848(&F)"},
    {1031, "de-DE", L"Vorschau aus", L"&Datei"},
    {1033, "en-US", L"Preview Off", L"&File"},
    {1036, "fr-FR", L"Aper\u00E7u d\u00E9sactiv\u00E9", L"&Fichier"},
    {1040, "it-IT", L"Anteprima disattivata", L"&File"},
    {1041, "ja-JP", L"\u30D7\u30EC\u30D3\u30E5\u30FC \u30AA\u30D5", L"\u30D5\u30A1\u30A4\u30EB(&F)"},
    {1042, "ko-KR", L"\uBBF8\uB9AC \uBCF4\uAE30 \uB054", L"\uD30C\uC77C(&F)"},
    {1043, "nl-NL", L"Voorbeeld uit", L"&Bestand"},
    {1046, "pt-BR", L"Visualiza\u00E7\u00E3o desligada", L"&Arquivo"},
    {2052, "zh-CN", L"\u9884\u89C8\u5173\u95ED", L"\u6587\u4EF6(&F)"},
    {2070, "pt-PT", L"Pr\u00E9-visualiza\u00E7\u00E3o desligada", L"&Ficheiro"},
    {3082, "es-ES", L"Vista previa desactivada", L"&Archivo"},
};

// Every id listed here must have a non-empty text in each language of kLanguages.
const UINT kStringIds[] = {
    IDS_PLUG_IN_DEVICE, IDS_SET_CAPTURE_FILE,     IDS_STILL_SIZE_MENU,      IDS_CHECK_CONNECTION,  IDS_STOP_RECORD,
    IDS_PREVIEW_OFF,    IDS_AUDIO_CAPTURE_FILTER, IDS_VIDEO_CAPTURE_FILTER, IDS_VIDEO_CAPTURE_PIN, IDS_EFFECT,
};

// Resource types as wide names (RT_* follow the narrow build here).
const LPCWSTR kMenuType = MAKEINTRESOURCEW(4);
const LPCWSTR kDialogType = MAKEINTRESOURCEW(5);
const LPCWSTR kStringType = MAKEINTRESOURCEW(6);

// The empty wide literal joins with the narrow version literal next to it, which makes the whole
// text wide at compile time.
const std::wstring kVersion = L"" TESSARIN_VERSION_TEXT;

// A null name yields the module of the running executable, which is where the resources under test
// are linked.
HMODULE Self() { return GetModuleHandleW(nullptr); }

// Finds a resource for exactly this language and returns null if there is none; size is written
// only on success. The returned memory belongs to the loaded module, so callers must neither free
// nor modify it.
const void* ResourceData(LPCWSTR type, LPCWSTR name, LANGID lang, DWORD* size = nullptr) {
    HRSRC r = FindResourceExW(Self(), type, name, lang);
    if (!r) return nullptr;
    if (size) *size = SizeofResource(Self(), r);
    return LockResource(LoadResource(Self(), r));
}

// The string of exactly this language, read from its string table block
// (LoadString would fall back to another language when one is missing).
bool ExactString(LANGID lang, UINT id, std::wstring* out) {
    // String tables are stored in blocks of 16, numbered from 1. String 125 is in block 125 / 16 +
    // 1 = 8, at index 125 % 16 = 13.
    auto p = static_cast<const WORD*>(ResourceData(kStringType, MAKEINTRESOURCEW(id / 16 + 1), lang));
    if (!p) return false;
    // Each entry is a length word followed by that many UTF-16 units, so a step covers 1 + length
    // words. Unused ids still occupy a single zero word, which keeps the count right.
    for (UINT i = 0; i < id % 16; ++i) p += 1 + *p;
    // Entries have no terminating null, so the length word must bound the copy.
    out->assign(reinterpret_cast<const wchar_t*>(p + 1), *p);
    // An id missing from an existing block has length zero and is reported as not found, just like
    // a missing block.
    return !out->empty();
}

// One menu line copied out of its handle, so that it outlives the menu; items is filled only for
// popups.
struct MenuEntry {
    std::wstring text;
    UINT id;
    bool separator;
    std::vector<MenuEntry> items;
};

// Copies a menu tree depth first, keeping the order of the items. A null handle makes the item
// count -1, so the loop is skipped and the result is empty.
std::vector<MenuEntry> ReadMenu(HMENU menu) {
    std::vector<MenuEntry> out;
    int n = GetMenuItemCount(menu);
    for (int i = 0; i < n; ++i) {
        wchar_t text[256] = L"";
        // The call writes results back into this structure, including the text length in cch, so
        // it is set up afresh for each item.
        MENUITEMINFOW mi = {};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
        mi.dwTypeData = text;
        mi.cch = 255;
        // TRUE selects by position. Lookup by id would not do, since separators can share an id.
        GetMenuItemInfoW(menu, i, TRUE, &mi);
        // A separator supplies no text, so its entry keeps the empty string the buffer started
        // with.
        MenuEntry e{text, mi.wID, (mi.fType & MFT_SEPARATOR) != 0, {}};
        if (mi.hSubMenu) e.items = ReadMenu(mi.hSubMenu);
        out.push_back(e);
    }
    return out;
}

// Builds the menu from the template of exactly this language, bypassing the loader's own choice. A
// missing template gives an empty list, which callers must rule out before indexing.
std::vector<MenuEntry> MenuOf(LANGID lang) {
    const void* tmpl = ResourceData(kMenuType, MAKEINTRESOURCEW(IDM_MAINMENU), lang);
    if (!tmpl) return {};
    HMENU menu = LoadMenuIndirectW(tmpl);
    std::vector<MenuEntry> out = ReadMenu(menu);
    // Destroying the top menu also destroys its popups, so everything needed has to be copied
    // first.
    DestroyMenu(menu);
    return out;
}

// A dialog made from the template of one language, destroyed on scope exit.
class Dialog {
public:
    // If the language has no such template, hwnd_ stays null; tests assert on hwnd() before
    // looking at controls.
    Dialog(WORD id, LANGID lang) {
        auto tmpl = static_cast<LPCDLGTEMPLATEW>(ResourceData(kDialogType, MAKEINTRESOURCEW(id), lang));
        if (tmpl) hwnd_ = CreateDialogIndirectParamW(Self(), tmpl, nullptr, Proc, 0);
    }
    ~Dialog() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    HWND hwnd() const { return hwnd_; }
    // Item 0 stands for the dialog itself and gives its caption. A control that does not exist
    // gives an empty string, so an expected text also proves the control is there.
    std::wstring Text(int item = 0) const {
        wchar_t buf[512] = L"";
        HWND w = item ? GetDlgItem(hwnd_, item) : hwnd_;
        if (w) GetWindowTextW(w, buf, 512);
        return buf;
    }
    bool Has(int item) const { return GetDlgItem(hwnd_, item) != nullptr; }

private:
    // Returning FALSE leaves every message to the default dialog handling; the tests only inspect
    // what the template created.
    static INT_PTR CALLBACK Proc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
    HWND hwnd_ = nullptr;
};

// Checks presence first, using exact lookups. The error box and quick resolution dialogs are not
// in this list; they are checked in English only.
TEST(Resources, EveryLanguageHasTheMenuTheDialogsAndEveryString) {
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.name);
        EXPECT_NE(ResourceData(kMenuType, MAKEINTRESOURCEW(IDM_MAINMENU), l.id), nullptr);
        for (WORD dlg : {IDD_ABOUT, IDD_READYTOCAPTURE, IDD_TIMELIMIT})
            EXPECT_NE(ResourceData(kDialogType, MAKEINTRESOURCEW(dlg), l.id), nullptr) << "dialog " << dlg;
        for (UINT id : kStringIds) {
            std::wstring s;
            EXPECT_TRUE(ExactString(l.id, id, &s)) << "string " << id;
            // Replacement characters or UTF-8 read as a Western code page
            // ("Ã" lead bytes) would mean the script was compiled wrongly.
            EXPECT_EQ(s.find(L'\uFFFD'), std::wstring::npos) << "string " << id;
            EXPECT_EQ(s.find(L'\u00C3'), std::wstring::npos) << "string " << id;
        }
    }
}

// The ids are written as numbers, so the test pins the values in the string table and not just the
// names in the header.
TEST(Resources, EnglishStringsAreExact) {
    struct {
        UINT id;
        const wchar_t* text;
    } cases[] = {
        {106, L"Please plug-in device to start preview"},
        {113, L"Set Capture File"},
        {117, L"SIZE"},
        {120,
         L"Please check the device connection and make sure that the device is not being used by "
         L"another application or user."},
        {123, L"Stop Record"},
        {125, L"Preview Off"},
        {127, L"Audio Capture Filter..."},
        {128, L"Video Capture Filter..."},
        {129, L"Video Capture Pin..."},
        {130, L"Effect"},
    };
    for (const auto& c : cases) {
        std::wstring s;
        ASSERT_TRUE(ExactString(1033, c.id, &s)) << c.id;
        EXPECT_EQ(s, c.text) << c.id;
    }
}

// Compares one string and one menu title per language with the escaped texts, covering both kinds
// of resource.
TEST(Resources, TranslationsKeepTheirCharacters) {
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.name);
        std::wstring s;
        ASSERT_TRUE(ExactString(l.id, IDS_PREVIEW_OFF, &s));
        EXPECT_EQ(s, l.previewOff);
        auto menu = MenuOf(l.id);
        ASSERT_FALSE(menu.empty());
        EXPECT_EQ(menu[0].text, l.fileMenu);
    }
}

TEST(Resources, EnglishMenuIsExact) {
    auto menu = MenuOf(1033);
    // The popup count must match before the loop below may index menu by the positions in
    // expected.
    ASSERT_EQ(menu.size(), 5u);
    struct Item {
        const wchar_t* text;
        UINT id;
    };  // null text: separator
    const std::vector<std::pair<const wchar_t*, std::vector<Item>>> expected = {
        {L"&File", {{L"Set &Capture File...", 5}, {nullptr, 0}, {L"E&xit", 4}}},
        {L"&Devices", {{nullptr, 0}}},
        {L"&Options", {{L"&Preview", 15}, {nullptr, 0}, {L"&Audio Format...", 13}, {nullptr, 0}}},
        {L"&Capture",
         {{L"&Start Capture", 7},
          {L"Sto&p Capture", 8},
          {nullptr, 0},
          {L"S&nap Shot", 59},
          {nullptr, 0},
          {L"Capture &Audio", 12},
          {L"Set &Time Limit...", 41}}},
        {L"&Help", {{L"&About...", 36}}},
    };
    for (size_t p = 0; p < expected.size(); ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(menu[p].text, expected[p].first);
        ASSERT_EQ(menu[p].items.size(), expected[p].second.size());
        for (size_t i = 0; i < menu[p].items.size(); ++i) {
            const Item& want = expected[p].second[i];
            const MenuEntry& got = menu[p].items[i];
            // For separators only the kind is compared; their id and text do not matter.
            if (!want.text) {
                EXPECT_TRUE(got.separator) << i;
            } else {
                EXPECT_EQ(got.text, want.text) << i;
                EXPECT_EQ(got.id, want.id) << i;
            }
        }
    }
}

// Other parts of the program find popups and items by position and id, so
// every translation must have the English menu's shape.
TEST(Resources, EveryMenuHasTheEnglishShape) {
    // English is the reference, and its own contents are pinned by the test above.
    auto english = MenuOf(1033);
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.name);
        auto menu = MenuOf(l.id);
        ASSERT_EQ(menu.size(), english.size());
        for (size_t p = 0; p < menu.size(); ++p) {
            // Each popup title needs an ampersand, which marks its keyboard mnemonic. Items need
            // one too, apart from separators, which have no text.
            EXPECT_NE(menu[p].text.find(L'&'), std::wstring::npos) << menu[p].text.size();
            ASSERT_EQ(menu[p].items.size(), english[p].items.size()) << p;
            for (size_t i = 0; i < menu[p].items.size(); ++i) {
                const MenuEntry& got = menu[p].items[i];
                EXPECT_EQ(got.separator, english[p].items[i].separator);
                if (got.separator) continue;
                EXPECT_EQ(got.id, english[p].items[i].id);
                EXPECT_NE(got.text.find(L'&'), std::wstring::npos) << "item " << got.id;
            }
        }
    }
}

TEST(Resources, EnglishDialogsCarryTheirTextsAndControls) {
    Dialog about(IDD_ABOUT, 1033);
    ASSERT_TRUE(about.hwnd());
    EXPECT_EQ(about.Text(), L"About Tessarin...");
    EXPECT_EQ(about.Text(IDC_ABOUT_PROGRAM), L"Video Capture Application");
    // Ties the version typed into the dialog template to the one in the version header.
    EXPECT_EQ(about.Text(IDC_ABOUT_VERSION), std::wstring(L"Version ") + kVersion);
    EXPECT_EQ(about.Text(IDOK), L"OK");
    // A static control returns a null icon handle if its image was not found, so a nonzero answer
    // shows that the icon really loaded.
    EXPECT_NE(SendDlgItemMessageW(about.hwnd(), IDC_ABOUT_ICON, STM_GETICON, 0, 0), 0);

    Dialog ready(IDD_READYTOCAPTURE, 1033);
    ASSERT_TRUE(ready.hwnd());
    EXPECT_EQ(ready.Text(), L"Ready to Capture");
    EXPECT_TRUE(ready.Has(IDC_CAPFILENAME));
    EXPECT_EQ(ready.Text(IDOK), L"OK");
    EXPECT_EQ(ready.Text(IDCANCEL), L"Cancel");

    Dialog limit(IDD_TIMELIMIT, 1033);
    ASSERT_TRUE(limit.hwnd());
    EXPECT_EQ(limit.Text(), L"Capture Time Limit");
    EXPECT_EQ(limit.Text(IDC_USETIMELIMIT), L"Use Time Limit");
    EXPECT_TRUE(limit.Has(IDC_TIMELIMIT_EDIT));
    // Letters must be accepted by the edit: they are read back as 0.
    EXPECT_EQ(GetWindowLongW(GetDlgItem(limit.hwnd(), IDC_TIMELIMIT_EDIT), GWL_STYLE) & ES_NUMBER, 0);

    Dialog error(IDD_ERRORBOX, 1033);
    ASSERT_TRUE(error.hwnd());
    EXPECT_EQ(error.Text(), L"Error");
    EXPECT_TRUE(error.Has(IDC_ERRORTEXT));
    EXPECT_EQ(error.Text(IDOK), L"OK");
    // The system's warning icon, named by number in the template.
    EXPECT_NE(SendDlgItemMessageW(error.hwnd(), IDC_ERRORICON, STM_GETICON, 0, 0), 0);

    Dialog quick(IDD_QUICKRESOLUTION, 1033);
    ASSERT_TRUE(quick.hwnd());
    EXPECT_EQ(quick.Text(), L"Quick Resolution");
    EXPECT_EQ(quick.Text(IDC_QR_SNAPSHOT), L"SnapShot");
    for (int list : {IDC_QR_PREVIEWLIST, IDC_QR_STILLLIST, IDC_QR_RATELIST})
        EXPECT_TRUE(GetWindowLongW(GetDlgItem(quick.hwnd(), list), GWL_STYLE) & LBS_NOTIFY) << list;
}

TEST(Resources, TranslatedDialogsKeepTheirControls) {
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.name);
        Dialog about(IDD_ABOUT, l.id);
        Dialog ready(IDD_READYTOCAPTURE, l.id);
        Dialog limit(IDD_TIMELIMIT, l.id);
        ASSERT_TRUE(about.hwnd() && ready.hwnd() && limit.hwnd());
        // Only the number is searched for, because the words around it are translated.
        EXPECT_NE(about.Text(IDC_ABOUT_VERSION).find(kVersion), std::wstring::npos);
        EXPECT_FALSE(about.Text().empty());
        EXPECT_TRUE(ready.Has(IDC_CAPFILENAME) && ready.Has(IDOK) && ready.Has(IDCANCEL));
        EXPECT_TRUE(limit.Has(IDC_TIMELIMIT_EDIT) && limit.Has(IDC_USETIMELIMIT));
        EXPECT_TRUE(limit.Has(IDOK) && limit.Has(IDCANCEL));
    }
}

// The program asks for the neutral language everywhere; the loader then
// follows the thread's locale.
TEST(Resources, ThreadLocaleSelectsTheLanguage) {
    LCID saved = GetThreadLocale();
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.name);
        // Changes the language for this thread only; the loads below name no language and so
        // depend on it.
        ASSERT_TRUE(SetThreadLocale(MAKELCID(l.id, SORT_DEFAULT)));
        wchar_t buf[256] = L"";
        ASSERT_GT(LoadStringW(Self(), IDS_PREVIEW_OFF, buf, 256), 0);
        EXPECT_STREQ(buf, l.previewOff);
        HMENU menu = LoadMenuW(Self(), MAKEINTRESOURCEW(IDM_MAINMENU));
        ASSERT_TRUE(menu);
        // A popup is addressed by position here, and position 0 is the title stored in fileMenu.
        GetMenuStringW(menu, 0, buf, 256, MF_BYPOSITION);
        EXPECT_STREQ(buf, l.fileMenu);
        DestroyMenu(menu);
    }
    SetThreadLocale(saved);
}

TEST(Resources, IconSoundAndVersion) {
    HICON icon = LoadIconA(Self(), TESSARIN_ICON_NAME);
    EXPECT_TRUE(icon);

    DWORD size = 0;
    // The sound is stored under a custom type named by a string, and is looked up as an English
    // resource.
    auto wav = static_cast<const unsigned char*>(ResourceData(L"WAVE", MAKEINTRESOURCEW(IDW_SHUTTER), 1033, &size));
    ASSERT_TRUE(wav);
    // The fixed offsets read below all lie within a 44-byte header, and the size must exceed that
    // for any samples to follow.
    ASSERT_GT(size, 44u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav), 4), "RIFF");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav) + 8, 8), "WAVEfmt ");
    WORD format = wav[20] | wav[21] << 8;
    // WAV fields are little-endian, so bytes 0x44 0xAC 0 0 would read as 44100. The top byte is
    // widened before its shift because shifting it as an int could reach the sign bit.
    DWORD rate = wav[24] | wav[25] << 8 | wav[26] << 16 | static_cast<DWORD>(wav[27]) << 24;
    DWORD bytesPerSecond = wav[28] | wav[29] << 8 | wav[30] << 16 | static_cast<DWORD>(wav[31]) << 24;
    EXPECT_EQ(format, WAVE_FORMAT_PCM);
    EXPECT_GT(rate, 0u);
    // A click, not a jingle: well under half a second.
    EXPECT_LT(size - 44, bytesPerSecond / 2);

    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD handle = 0;
    // Version data is read from the executable's file by path, unlike the other resources, which
    // come from the loaded module.
    DWORD len = GetFileVersionInfoSizeW(path, &handle);
    ASSERT_GT(len, 0u);
    std::vector<char> info(len);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, len, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLen = 0;
    // The backslash asks for the root block, the fixed binary version. The pointer returned points
    // into info, so info must stay alive while fixed is used.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLen));
    const WORD awVersion[] = {TESSARIN_VERSION_BIN};
    // MAKELONG takes the low word first, hence the swapped indexes. A version of 1,2,3,4 would
    // give 0x00010002 here and 0x00030004 below.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(awVersion[1], awVersion[0]));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(awVersion[3], awVersion[2]));
}

// Run under a German or Japanese user locale (see CMakeLists.txt); skipped
// otherwise. The program's ANSI lookups must then give that language in the
// matching ANSI code page.
TEST(UserLanguage, LoaderPicksTheUsersLanguage) {
    const char* expect = std::getenv("TESSARIN_EXPECT_LANG");
    if (!expect) GTEST_SKIP() << "no locale given";
    // The variable holds a decimal language id, such as 1031 for German.
    LANGID want = static_cast<LANGID>(std::atoi(expect));
    EXPECT_EQ(LANGIDFROMLCID(GetThreadLocale()), want);

    std::wstring exact;
    ASSERT_TRUE(ExactString(want, IDS_PLUG_IN_DEVICE, &exact));
    wchar_t wide[256] = L"";
    ASSERT_GT(LoadStringW(Self(), IDS_PLUG_IN_DEVICE, wide, 256), 0);
    EXPECT_EQ(exact, wide);

    char ansi[512] = "";
    ASSERT_GT(LoadStringA(Self(), IDS_PLUG_IN_DEVICE, ansi, sizeof ansi), 0);
    char converted[512] = "";
    // A length of -1 converts up to and including the terminating null, so converted can be
    // compared as a C string.
    WideCharToMultiByte(CP_ACP, 0, exact.c_str(), -1, converted, sizeof converted, nullptr, nullptr);
    EXPECT_STREQ(ansi, converted);
    BOOL lossy = FALSE;
    // The comparison above could pass with the same substitute characters on both sides. This
    // second conversion reports whether any character had to be replaced.
    WideCharToMultiByte(CP_ACP, 0, exact.c_str(), -1, converted, sizeof converted, nullptr, &lossy);
    EXPECT_FALSE(lossy) << "code page " << GetACP() << " cannot show the text";

    HMENU menu = LoadMenuA(Self(), MAKEINTRESOURCEA(IDM_MAINMENU));
    ASSERT_TRUE(menu);
    wchar_t title[64] = L"";
    GetMenuStringW(menu, 0, title, 64, MF_BYPOSITION);
    DestroyMenu(menu);
    auto english = MenuOf(1033);
    ASSERT_FALSE(english.empty());
    // Shows that the loader did not simply fall back to English. It needs a language whose first
    // title differs; Italian, for one, also uses &File and would fail here.
    EXPECT_NE(english[0].text, title);
    EXPECT_EQ(MenuOf(want)[0].text, title);
}

}  // namespace
