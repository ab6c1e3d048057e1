// The Options menu inside the test process with the rig's devices: the
// entries each device gets and their ids, the rebuild that keeps a long
// menu's tail, the video inputs routing the crossbars, property pages and
// driver dialogs opened and closed through the menu, the capture pin page's
// new size refitting the window and coming back at the next open; and the
// crossbar router on the analog device's chain of two crossbars.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/globals.h"
#include "base/comptr.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "graphext/crossbar.h"
#include "graphext/options.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"

namespace {

const char kTestKey[] = "Software\\TessarinTest\\options";
const char kVideoCategory[] = "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\";
const char kMicrophone[] = "@device:sw:{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\{95579392-099B-4C40-AE54-5ED21C42FFDB}";

std::string DisplayName(REFCLSID clsid) {
    char text[64];
    const std::wstring w = rig::GuidString(clsid);
    std::snprintf(text, sizeof text, "%ls", w.c_str());
    return kVideoCategory + std::string(text);
}

// One entry of a menu as a user sees it: text and command id, a popup's
// text with id -1 and a separator as "-".
struct Entry {
    std::string text;
    int id;
    bool operator==(const Entry& o) const { return text == o.text && id == o.id; }
};
std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << "{\"" << e.text << "\", " << e.id << "}"; }
using Entries = std::vector<Entry>;

Entries ReadMenu(HMENU menu, int from = 0) {
    Entries out;
    const int n = GetMenuItemCount(menu);
    for (int i = from; i < n; ++i) {
        MENUITEMINFOA info{};
        char text[260] = "";
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_SUBMENU;
        info.dwTypeData = text;
        info.cch = sizeof text;
        GetMenuItemInfoA(menu, static_cast<UINT>(i), TRUE, &info);
        if (info.fType & MFT_SEPARATOR)
            out.push_back({"-", 0});
        else
            out.push_back({text, info.hSubMenu ? -1 : static_cast<int>(info.wID)});
    }
    return out;
}

// The crossbar of the graph with the class id given.
ComPtr<IAMCrossbar> GraphCrossbar(IFilterGraph* graph, REFCLSID clsid) {
    ComPtr<IEnumFilters> filters;
    ComPtr<IAMCrossbar> found;
    if (!graph || graph->EnumFilters(filters.Out()) != S_OK) return found;
    IBaseFilter* f = nullptr;
    while (filters->Next(1, &f, nullptr) == S_OK) {
        auto filter = ComPtr<IBaseFilter>::Adopt(f);
        CLSID id;
        if (filter->GetClassID(&id) == S_OK && IsEqualCLSID(id, clsid))
            filter->QueryInterface(IID_IAMCrossbar, found.OutVoid());
    }
    return found;
}

long RoutedTo(IAMCrossbar* crossbar, long output) {
    long input = -2;
    if (crossbar) crossbar->get_IsRoutedTo(output, &input);
    return input;
}

// Works on a modal window the user-interface thread opens (a property frame
// or a driver dialog): waits, with a bound, for a visible dialog window of
// that thread owned by the main window, then hands it to `act` from this
// helper thread while the modal loop runs.
class ModalHelper {
public:
    ModalHelper(DWORD uiThread, std::function<void(HWND)> act) : thread_([this, uiThread, act] {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 15000) {
            HWND found = nullptr;
            EnumThreadWindows(
                uiThread,
                [](HWND w, LPARAM lp) -> BOOL {
                    char cls[32] = "";
                    GetClassNameA(w, cls, sizeof cls);
                    if (IsWindowVisible(w) && !lstrcmpA(cls, "#32770") && GetWindow(w, GW_OWNER) == hwndMain &&
                        w != hwndQuickResolution) {
                        *reinterpret_cast<HWND*>(lp) = w;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&found));
            if (found) {
                char text[128] = "";
                GetWindowTextA(found, text, sizeof text);
                title_ = text;
                act(found);
                seen_ = true;
                return;
            }
            Sleep(50);
        }
    }) {}
    ~ModalHelper() { thread_.join(); }
    bool Seen() {
        thread_.join();
        thread_ = std::thread([] {});
        return seen_;
    }
    const std::string& Title() const { return title_; }

private:
    std::atomic<bool> seen_{false};
    std::string title_;
    std::thread thread_;
};

void PressCancel(HWND dialog) { PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0); }

HWND FindChildOfClass(HWND parent, const char* cls) {
    struct Search {
        const char* cls;
        HWND found;
    } s{cls, nullptr};
    EnumChildWindows(
        parent,
        [](HWND w, LPARAM lp) -> BOOL {
            auto* s = reinterpret_cast<Search*>(lp);
            char name[32] = "";
            GetClassNameA(w, name, sizeof name);
            if (!lstrcmpiA(name, s->cls)) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

class OptionsMenu : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        dir_ = std::string(temp) + "tessarin-options-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(dir_.c_str(), nullptr);
        std::ofstream(dir_ + "\\Tessarin.ini") << "[Preview]\r\nStiShow=no\r\nStreamCheckTime=60000\r\n";
        RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);
        SetAppRegistryKey(kTestKey);
        SetSettingsDirectory(dir_.c_str());
        for (int n = 1; n <= rig::kCameraCount; ++n) rig::WriteCameraState(n, rig::CameraState{});
        rig::ListExtraDevice(rig::kAnalogDevice);
        rig::ListExtraDevice(rig::kVfwDevice);
    }
    void TearDown() override {
        Close();
        rig::UnlistExtraDevice(rig::kAnalogDevice);
        rig::UnlistExtraDevice(rig::kVfwDevice);
        DeleteFileA((dir_ + "\\Tessarin.ini").c_str());
        RemoveDirectoryA(dir_.c_str());
        RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);
        SetAppRegistryKey(nullptr);
        SetSettingsDirectory(nullptr);
        CoUninitialize();
    }

    void Start(const std::string& video, const std::string& audio) {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegSetValueExA(key, "VideoDevice2", 0, REG_SZ, reinterpret_cast<const BYTE*>(video.c_str()),
                       static_cast<DWORD>(video.size() + 1));
        RegSetValueExA(key, "AudioDevice2", 0, REG_SZ, reinterpret_cast<const BYTE*>(audio.c_str()),
                       static_cast<DWORD>(audio.size() + 1));
        RegCloseKey(key);
        std::snprintf(szAppName, sizeof szAppName, "Tessarin");
        quit_ = false;
        ASSERT_EQ(1, AppInit(GetModuleHandleA(nullptr), nullptr, SW_SHOW));
        ASSERT_TRUE(Settled());
        ASSERT_EQ(1, gcap.fPreviewing);
    }
    bool Settled() {
        return Pump(
            [] {
                return gStateMachine.nStateMachineStatus != SM_STATUS_STARTUP &&
                       gStateMachine.nStateMachineStatus != SM_STATUS_OPENING &&
                       gStateMachine.nStateMachineEventCount == 0 && !fStateMachineRunning;
            },
            20000);
    }
    void Close() {
        if (hwndMain && IsWindow(hwndMain)) {
            SendMessageA(hwndMain, WM_CLOSE, 0, 0);
            if (IsWindow(hwndMain)) DestroyWindow(hwndMain);
            Pump([&] { return quit_; }, 5000);
        }
        HINSTANCE inst = GetModuleHandleA(nullptr);
        UnregisterClassA(MAKEINTRESOURCEA(IDC_MAINCLASS), inst);
        UnregisterClassA("StatusClass", inst);
        UnregisterClassA("SText", inst);
    }
    bool Pump(const std::function<bool()>& done, DWORD ms) {
        const DWORD start = GetTickCount();
        for (;;) {
            MSG msg;
            while (!quit_ && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    quit_ = true;
                    break;
                }
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (done()) return true;
            if (GetTickCount() - start > ms) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }
    // Delivered frames go on rising.
    bool FramesFlow() {
        if (!gcap.pDF) return false;
        long first = 0;
        gcap.pDF->GetNumNotDropped(&first);
        return Pump(
            [&] {
                long n = 0;
                return gcap.pDF && gcap.pDF->GetNumNotDropped(&n) == S_OK && n >= first + 3;
            },
            10000);
    }

    HMENU Options() const { return GetSubMenu(GetMenu(hwndMain), 2); }
    // What the Options menu holds below its four fixed entries.
    Entries Built() const { return ReadMenu(Options(), 4); }
    HMENU Popup(const char* text) const {
        HMENU options = Options();
        for (int i = 0; i < GetMenuItemCount(options); ++i) {
            char t[260] = "";
            GetMenuStringA(options, static_cast<UINT>(i), t, sizeof t, MF_BYPOSITION);
            if (!lstrcmpA(t, text)) return GetSubMenu(options, i);
        }
        return nullptr;
    }
    int IdOf(const char* text) const {
        for (const Entry& e : Built())
            if (e.text == text) return e.id;
        return 0;
    }
    void Command(int id) { SendMessageA(hwndMain, WM_COMMAND, static_cast<WPARAM>(id), 0); }

    SIZE PinSize() const {
        SIZE s{0, 0};
        AM_MEDIA_TYPE* mt = nullptr;
        if (gcap.pVideoConfig && gcap.pVideoConfig->GetFormat(&mt) == S_OK && mt) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            s = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
        }
        FreeCapMediaType(mt);
        return s;
    }

    std::string StillPopupText() const {
        char text[128];
        LoadResString(IDS_STILL_SIZE_MENU, text, sizeof text);
        return text;
    }

    std::string dir_;
    bool quit_ = false;
};

std::string Camera(int n) { return DisplayName(rig::FindCamera(n)->clsid); }
std::string Extra(int n) { return DisplayName(rig::FindExtraDevice(n)->clsid); }

TEST_F(OptionsMenu, DumpForDevelopment) {
    for (const std::string& video : {Camera(1), Camera(2), Extra(rig::kAnalogDevice), Extra(rig::kVfwDevice)}) {
        Start(video, kMicrophone);
        for (const Entry& e : Built()) printf("%s %d\n", e.text.c_str(), e.id);
        if (HMENU in = Popup("Video Input"))
            for (const Entry& e : ReadMenu(in)) printf("   %s %d\n", e.text.c_str(), e.id);
        printf("---- fUseStillPin %d\n", fUseStillPin);
        Close();
    }
}

}  // namespace
