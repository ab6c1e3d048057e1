// The Options menu inside the test process with the rig's devices: the
// entries each device gets and their ids, the rebuild that removes every
// entry of the last build, the video inputs routing the crossbars and
// stopping at the last option id, property pages and
// driver dialogs opened and closed through the menu, the capture pin page's
// new size refitting the window and coming back at the next open; and the
// crossbar router on the analog device's chain of two crossbars.
#include <windows.h>
#include <commctrl.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/globals.h"
#include "base/comptr.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "graphext/crossbar.h"
#include "graphext/options.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "tests/e2e/inproc/inproc_app.h"

namespace {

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

// The top-level windows of a thread: the visible ones, or all of them.
std::vector<HWND> ThreadWindows(DWORD thread, bool visibleOnly = true) {
    std::vector<HWND> out;
    struct Walk {
        std::vector<HWND>* out;
        bool visibleOnly;
    } walk{&out, visibleOnly};
    EnumThreadWindows(
        thread,
        [](HWND w, LPARAM lp) -> BOOL {
            auto* walk = reinterpret_cast<Walk*>(lp);
            if (!walk->visibleOnly || IsWindowVisible(w)) walk->out->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
    return out;
}

// Works on a modal window the user-interface thread opens (a property frame
// or a driver dialog; the platform's frame here has no owner): waits, with a
// bound, for a visible top-level window of that thread that was not there
// when the helper was made, then hands it to `act` from this helper thread
// while the modal loop runs.
class ModalHelper {
public:
    ModalHelper(DWORD uiThread, std::function<void(HWND)> act) : before_(ThreadWindows(uiThread)) {
        thread_ = std::thread([this, uiThread, act] {
            const DWORD start = GetTickCount();
            while (GetTickCount() - start < 15000) {
                for (HWND w : ThreadWindows(uiThread)) {
                    if (std::find(before_.begin(), before_.end(), w) != before_.end()) continue;
                    char text[128] = "";
                    GetWindowTextA(w, text, sizeof text);
                    title_ = text;
                    tabs_ = TabTexts(w);
                    act(w);
                    seen_ = true;
                    return;
                }
                Sleep(50);
            }
        });
    }
    ~ModalHelper() {
        if (thread_.joinable()) thread_.join();
    }
    bool Seen() {
        if (thread_.joinable()) thread_.join();
        return seen_;
    }
    const std::string& Title() const { return title_; }
    // Whether the window was a property frame showing one of the rig's
    // pages (any other window, an error box say, is not); `what` says what
    // it was.
    bool SawPropertyFrame(std::string* what) {
        const bool seen = Seen();
        std::string tabs;
        for (const std::string& t : tabs_) tabs += "\"" + t + "\" ";
        *what = seen ? "window \"" + title_ + "\" with tabs " + (tabs.empty() ? "(none)" : tabs) : "no window";
        static const char* const kRigPages[] = {"Video Proc Amp", "Camera Control", "Format", "Crossbar"};
        return seen && !tabs_.empty() &&
               std::find_if(std::begin(kRigPages), std::end(kRigPages),
                            [&](const char* page) { return tabs_[0] == page; }) != std::end(kRigPages);
    }

private:
    // The tab texts of the window's tab control, as a property frame has.
    static std::vector<std::string> TabTexts(HWND w) {
        std::vector<std::string> out;
        HWND tab = FindWindowExA(w, nullptr, WC_TABCONTROLA, nullptr);
        if (!tab) return out;
        const int n = static_cast<int>(SendMessageA(tab, TCM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            char text[128] = "";
            TCITEMA item = {};
            item.mask = TCIF_TEXT;
            item.pszText = text;
            item.cchTextMax = sizeof text;
            if (SendMessageA(tab, TCM_GETITEMA, i, reinterpret_cast<LPARAM>(&item))) out.push_back(text);
        }
        return out;
    }

    std::vector<HWND> before_;
    std::atomic<bool> seen_{false};
    std::string title_;
    std::vector<std::string> tabs_;
    std::thread thread_;
};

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

class OptionsMenu : public inproc::AppInProcess {
protected:
    OptionsMenu() : AppInProcess("options") {}
    void SetUp() override {
        AppInProcess::SetUp();
        WriteIni("[Preview]\r\nStiShow=no\r\nStreamCheckTime=60000\r\n");
        rig::ListExtraDevice(rig::kAnalogDevice);
        rig::ListExtraDevice(rig::kVfwDevice);
    }
    void TearDown() override {
        AppInProcess::TearDown();
        rig::UnlistExtraDevice(rig::kAnalogDevice);
        rig::UnlistExtraDevice(rig::kVfwDevice);
        rig::SetExtraAnalogInputs(0);
        rig::SetLackingDriverDialogs(0);
    }

    // Starts with the video and audio device given ("" for none) as if used
    // last, and waits for the preview.
    void Start(const std::string& video, const std::string& audio) {
        ASSERT_TRUE(RememberDevice("VideoDevice2", video));
        ASSERT_TRUE(RememberDevice("AudioDevice2", audio));
        ASSERT_EQ(1, StartApp());
        ASSERT_TRUE(Settled());
        ASSERT_EQ(1, gcap.fPreviewing);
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
};

std::string Camera(int n) { return DisplayName(rig::FindCamera(n)->clsid); }
std::string Extra(int n) { return DisplayName(rig::FindExtraDevice(n)->clsid); }

// What each kind of device gets below the fixed entries, with the ids the
// positions give: a vendor camera "Effect" (61, taking no position), a
// camera without the vendor set the still format popup, the analog device
// its two crossbars and, with a microphone, the video inputs after the last
// position; a driver with its own dialogs only those.
TEST_F(OptionsMenu, EntriesAndIdsPerDevice) {
    const std::string still = StillPopupText();
    struct Case {
        const char* name;
        std::string video, audio;
        Entries expected;
        Entries inputs;  // the "Video Input" popup, when there is one
    };
    const Case cases[] = {
        {"camera 1 with microphone",
         Camera(1),
         kMicrophone,
         {{"Effect", IDM_EFFECT}, {"Video Capture Filter...", 42}, {"Video Capture Pin...", 43}},
         {}},
        {"camera 2 without microphone",
         Camera(2),
         "",
         {{still, -1}, {"-", 0}, {"Video Capture Filter...", 42}, {"Video Capture Pin...", 43}},
         {}},
        {"analog device with microphone",
         Extra(rig::kAnalogDevice),
         kMicrophone,
         {{still, -1},
          {"-", 0},
          {"Video Capture Filter...", 42},
          {"Video Capture Pin...", 43},
          {"Video Crossbar...", 44},
          {"Second Crossbar...", 45},
          {"-", 0},
          {"Video Input", -1}},
         {{"Video Composite", 47}, {"Video SVideo", 48}, {"Video Tuner", 49}}},
        {"analog device without microphone",
         Extra(rig::kAnalogDevice),
         "",
         {{still, -1},
          {"-", 0},
          {"Video Capture Filter...", 42},
          {"Video Capture Pin...", 43},
          {"Video Crossbar...", 44},
          {"Second Crossbar...", 45}},
         {}},
        {"VfW driver dialogs with microphone",
         Extra(rig::kVfwDevice),
         kMicrophone,
         {{"Video Format...", 42}, {"Video Source...", 43}, {"Video Display...", 44}, {still, -1}, {"-", 0}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.video, c.audio);
        EXPECT_EQ(c.audio.empty(), gcap.pAudioDeviceFilter == nullptr);
        EXPECT_EQ(c.expected, Built());
        HMENU inputs = Popup("Video Input");
        EXPECT_EQ(c.inputs, inputs ? ReadMenu(inputs) : Entries{});
        Close();
    }
}

// The analog device's build has eight entries; every one of them goes at
// the next build, whether it is the same device again or another one.
TEST_F(OptionsMenu, RebuildRemovesEveryEntryOfTheLastBuild) {
    Start(Extra(rig::kAnalogDevice), kMicrophone);
    const Entries analog = Built();
    ASSERT_EQ(8u, analog.size());
    Command(IDM_VIDEO_DEVICE_FIRST + 2);  // the analog device again, listed after the two cameras
    ASSERT_TRUE(Settled());
    EXPECT_EQ(analog, Built());
    Command(IDM_VIDEO_DEVICE_FIRST);  // camera 1, the first listed device
    ASSERT_TRUE(Settled());
    EXPECT_EQ((Entries{{"Effect", IDM_EFFECT}, {"Video Capture Filter...", 42}, {"Video Capture Pin...", 43}}),
              Built());
    EXPECT_EQ(nullptr, gcap.hOptionsMenu);
}

// A device with more video inputs than ids left below the MPEG-2 switch
// (58): the inputs stop at 57, and the ones past it are left out rather
// than taking the ids of other commands.
TEST_F(OptionsMenu, VideoInputsStopAtTheLastOptionId) {
    ASSERT_TRUE(rig::SetExtraAnalogInputs(12));  // fifteen inputs, from id 47
    Start(Extra(rig::kAnalogDevice), kMicrophone);
    ASSERT_EQ(15, gcap.nVideoInputs);
    HMENU inputs = Popup("Video Input");
    ASSERT_NE(nullptr, inputs);
    const Entries listed = ReadMenu(inputs);
    ASSERT_EQ(11u, listed.size());
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(47 + static_cast<int>(i), listed[i].id) << listed[i];
    EXPECT_EQ(Entry({"Video Tuner", 49}), listed[2]);
    EXPECT_EQ(MF_CHECKED, GetMenuState(inputs, 2, MF_BYPOSITION) & MF_CHECKED);
    for (UINT id : {IDM_MPEG2_CAPTURE, IDM_SNAPSHOT, IDM_STILL_FORMAT_FIRST, IDM_ZOOM_OUT, IDM_ZOOM_IN})
        EXPECT_EQ(static_cast<UINT>(-1), GetMenuState(inputs, id, MF_BYCOMMAND)) << id;
}

// A driver answers S_FALSE for a dialog it lacks: no entry for it.
TEST_F(OptionsMenu, DriverDialogsTheDriverLacksGetNoEntry) {
    ASSERT_TRUE(rig::SetLackingDriverDialogs(1u << VfwCaptureDialog_Display));
    Start(Extra(rig::kVfwDevice), kMicrophone);
    EXPECT_EQ((Entries{{"Video Format...", 42}, {"Video Source...", 43}, {StillPopupText(), -1}, {"-", 0}}), Built());
}

// Every build routes the tuner input; choosing an input routes both
// crossbars of its route and moves the check mark; an id past the inputs
// does nothing.
TEST_F(OptionsMenu, VideoInputRoutesTheCrossbars) {
    Start(Extra(rig::kAnalogDevice), kMicrophone);
    ComPtr<IAMCrossbar> upstream = GraphCrossbar(gcap.pFilterGraph, rig::UpstreamCrossbar().clsid);
    ComPtr<IAMCrossbar> downstream = GraphCrossbar(gcap.pFilterGraph, rig::DownstreamCrossbar().clsid);
    ASSERT_TRUE(upstream && downstream);
    HMENU inputs = Popup("Video Input");
    ASSERT_NE(nullptr, inputs);
    auto checked = [&] {
        std::vector<int> out;
        for (int i = 0; i < GetMenuItemCount(inputs); ++i)
            if (GetMenuState(inputs, static_cast<UINT>(i), MF_BYPOSITION) & MF_CHECKED) out.push_back(i);
        return out;
    };
    EXPECT_EQ(2, RoutedTo(upstream.Get(), 0));  // the tuner
    EXPECT_EQ(0, RoutedTo(downstream.Get(), 0));
    EXPECT_EQ(std::vector<int>{2}, checked());

    Command(48);  // "Video SVideo"
    EXPECT_EQ(1, RoutedTo(upstream.Get(), 0));
    EXPECT_EQ(0, RoutedTo(downstream.Get(), 0));
    EXPECT_EQ(std::vector<int>{1}, checked());
    EXPECT_EQ(1, gcap.pCrossbarRouter->CurrentInput());

    Command(47);  // "Video Composite" takes its audio along
    EXPECT_EQ(0, RoutedTo(upstream.Get(), 0));
    EXPECT_EQ(3, RoutedTo(upstream.Get(), 1));
    EXPECT_EQ(std::vector<int>{0}, checked());

    Command(50);  // past the last input
    EXPECT_EQ(0, RoutedTo(upstream.Get(), 0));
    EXPECT_EQ(std::vector<int>{0}, checked());
    EXPECT_TRUE(FramesFlow());
}

// Each property page entry opens the platform's property frame over the
// main window; closing it leaves the preview running.
TEST_F(OptionsMenu, PropertyPagesOpenAndClose) {
    struct Case {
        std::string video;
        const char* entry;
    };
    const Case cases[] = {
        {Camera(1), "Video Capture Filter..."},
        {Extra(rig::kAnalogDevice), "Video Capture Filter..."},
        {Extra(rig::kAnalogDevice), "Video Crossbar..."},
        {Extra(rig::kAnalogDevice), "Second Crossbar..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Start(c.video, kMicrophone);
        const int id = IdOf(c.entry);
        ASSERT_NE(0, id);
        ModalHelper frame(GetCurrentThreadId(), [](HWND w) { PostMessageA(w, WM_COMMAND, IDCANCEL, 0); });
        Command(id);
        std::string what;
        EXPECT_TRUE(frame.SawPropertyFrame(&what)) << "no property frame appeared: " << what;
        EXPECT_TRUE(FramesFlow());
        Close();
    }
}

// The driver's own dialogs: the preview stops around them and runs again.
TEST_F(OptionsMenu, DriverDialogsOpenAndClose) {
    Start(Extra(rig::kVfwDevice), kMicrophone);
    const struct {
        const char* entry;
        int dialog;
        const char* title;
    } cases[] = {{"Video Format...", VfwCaptureDialog_Format, "Rig Video Format"},
                 {"Video Source...", VfwCaptureDialog_Source, "Rig Video Source"},
                 {"Video Display...", VfwCaptureDialog_Display, "Rig Video Display"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const DWORD before = rig::ReadDriverDialogCount(c.dialog);
        bool previewingInside = true;
        ModalHelper dialog(GetCurrentThreadId(), [&](HWND w) {
            previewingInside = gcap.fPreviewing != 0;
            PostMessageA(w, WM_COMMAND, IDOK, 0);
        });
        Command(IdOf(c.entry));
        ASSERT_TRUE(dialog.Seen());
        EXPECT_EQ(c.title, dialog.Title());
        EXPECT_FALSE(previewingInside);
        EXPECT_EQ(before + 1, rig::ReadDriverDialogCount(c.dialog));
        EXPECT_EQ(1, gcap.fPreviewing);
        EXPECT_TRUE(FramesFlow());
    }
}

// A new size chosen in the capture pin's page: the stream and the window
// take it, and the next open of the device applies it again.
TEST_F(OptionsMenu, CapturePinPageSizeRefitsWindowAndReturnsAtNextOpen) {
    Start(Camera(1), kMicrophone);
    ASSERT_EQ(640, PinSize().cx);
    std::atomic<bool> chosen{false};
    ModalHelper frame(GetCurrentThreadId(), [&](HWND w) {
        HWND list = nullptr;
        for (int i = 0; i < 100 && !list; ++i, Sleep(50)) list = FindChildOfClass(w, "ListBox");
        const LRESULT at = list ? SendMessageA(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                               reinterpret_cast<LPARAM>("320 x 240  RGB24"))
                                : LB_ERR;
        if (at != LB_ERR) {
            SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
            SendMessageA(GetParent(list), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(list), LBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(list));
            chosen = true;
        }
        PostMessageA(w, WM_COMMAND, IDOK, 0);
    });
    Command(IdOf("Video Capture Pin..."));
    ASSERT_TRUE(frame.Seen());
    ASSERT_TRUE(chosen) << "the format page's list was not found";
    EXPECT_EQ(320, PinSize().cx);
    EXPECT_EQ(240, PinSize().cy);
    EXPECT_EQ(1, fRestoreFormatAfterPage);
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB24, PageFormat.subtype));
    EXPECT_EQ(320, PageFormat.nWidth);
    EXPECT_EQ(240, PageFormat.nHeight);
    RECT client;
    GetClientRect(hwndMain, &client);
    EXPECT_EQ(320, client.right - client.left);
    EXPECT_EQ(1, gcap.fPreviewing);
    EXPECT_TRUE(FramesFlow());

    Command(IDM_VIDEO_DEVICE_FIRST);  // camera 1 opened again: a new filter, at its default format
    ASSERT_TRUE(Settled());
    EXPECT_EQ(320, PinSize().cx);
    EXPECT_EQ(240, PinSize().cy);
    EXPECT_TRUE(FramesFlow());
}

// A capture pin page that faults is retried every 100 ms; once a retry
// opens normally the preview comes back. Ten faults in a row end the
// retries and leave the preview stopped, with no frame left open.
TEST_F(OptionsMenu, FaultingCapturePinPageIsRetriedUpToTenTimes) {
    Start(Camera(1), kMicrophone);
    const int id = IdOf("Video Capture Pin...");
    ASSERT_NE(0, id);

    ASSERT_TRUE(rig::SetPageFaults(3));
    {
        ModalHelper frame(GetCurrentThreadId(), [](HWND w) { PostMessageA(w, WM_COMMAND, IDCANCEL, 0); });
        Command(id);
        EXPECT_EQ(0, gcap.fPreviewing);  // no preview on the fault path
        ASSERT_TRUE(Pump([] { return rig::ReadPageFaults() == 0; }, 5000));
        // The fourth try opens the page; the helper closes it.
        ASSERT_TRUE(Pump([] { return gcap.fPreviewing == 1; }, 10000));
        std::string what;
        EXPECT_TRUE(frame.SawPropertyFrame(&what)) << what;
    }
    EXPECT_EQ(3, nPinPageFaultCount);  // only a tenth fault starts the count again
    EXPECT_TRUE(FramesFlow());

    ASSERT_TRUE(rig::SetPageFaults(20));
    const std::vector<HWND> before = ThreadWindows(GetCurrentThreadId(), false);
    Command(id);
    // Seven more faults make ten: the count starts again, no retry follows.
    ASSERT_TRUE(Pump([] { return rig::ReadPageFaults() == 13; }, 5000));
    EXPECT_EQ(0, nPinPageFaultCount);
    const DWORD quietSince = GetTickCount();
    Pump([&] { return GetTickCount() - quietSince > 1000; }, 2000);
    EXPECT_EQ(13u, rig::ReadPageFaults());
    EXPECT_EQ(0, gcap.fPreviewing);
    // No frame a fault ended stays behind, and the main window takes input.
    EXPECT_EQ(before, ThreadWindows(GetCurrentThreadId(), false));
    EXPECT_TRUE(IsWindowEnabled(hwndMain));
    rig::SetPageFaults(0);
}

// ---------------------------------------------------------------- router

// The analog device in a graph of its own, its crossbars added by the
// builder's interface search.
class Router : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ASSERT_EQ(S_OK,
                  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph_.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                                         builder_.OutVoid()));
        ASSERT_EQ(S_OK, builder_->SetFiltergraph(graph_.Get()));
        ASSERT_EQ(S_OK, CoCreateInstance(rig::FindExtraDevice(rig::kAnalogDevice)->clsid, nullptr, CLSCTX_INPROC,
                                         IID_IBaseFilter, capture_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(capture_.Get(), L"Analog"));
        ASSERT_EQ(S_OK, capture_->FindPin(L"Analog Video In", analogIn_.Out()));
    }
    void TearDown() override {
        analogIn_.Reset();
        capture_.Reset();
        builder_.Reset();
        graph_.Reset();
        CoUninitialize();
    }
    // What the application's first interface search does: the crossbars join.
    void JoinCrossbars() {
        ComPtr<IAMStreamConfig> config;
        ASSERT_EQ(S_OK, builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture_.Get(),
                                                IID_IAMStreamConfig, config.OutVoid()));
    }

    ComPtr<IGraphBuilder> graph_;
    ComPtr<ICaptureGraphBuilder2> builder_;
    ComPtr<IBaseFilter> capture_;
    ComPtr<IPin> analogIn_;
};

// Two crossbars in a chain: one route of two hops for each routable video
// input of the upstream crossbar, in input order; its audio input and the
// input CanRoute rejects are no routes.
TEST_F(Router, FindsEveryRouteThroughTheChain) {
    JoinCrossbars();
    ComPtr<IAMCrossbar> upstream = GraphCrossbar(graph_.Get(), rig::UpstreamCrossbar().clsid);
    ComPtr<IAMCrossbar> downstream = GraphCrossbar(graph_.Get(), rig::DownstreamCrossbar().clsid);
    ASSERT_TRUE(upstream && downstream);
    HRESULT hr = E_UNEXPECTED;
    CrossbarRouter router(analogIn_.Get(), &hr);
    ASSERT_EQ(S_OK, hr);
    LONG count = 0;
    ASSERT_EQ(S_OK, router.CountVideoInputs(&count));
    ASSERT_EQ(3, count);
    const struct {
        const char* name;
        LONG type;
        INT32 upstreamInput;
        INT32 relatedInput;
    } expected[] = {{"Video Composite", PhysConn_Video_Composite, 0, 3},
                    {"Video SVideo", PhysConn_Video_SVideo, 1, -1},
                    {"Video Tuner", PhysConn_Video_Tuner, 2, -1}};
    for (LONG i = 0; i < count; ++i) {
        SCOPED_TRACE(expected[i].name);
        char name[260] = "";
        LONG type = 0;
        EXPECT_EQ(S_OK, router.GetVideoInputName(i, name, sizeof name));
        EXPECT_STREQ(expected[i].name, name);
        EXPECT_EQ(S_OK, router.GetVideoInputType(i, &type));
        EXPECT_EQ(expected[i].type, type);
        const auto* route = router.Route(i);
        ASSERT_TRUE(route);
        ASSERT_EQ(2u, route->size());
        const auto& outerHop = (*route)[0];
        const auto& innerHop = (*route)[1];
        EXPECT_EQ(upstream.Get(), outerHop.pCrossbar);
        EXPECT_EQ(expected[i].upstreamInput, outerHop.nInputIndex);
        EXPECT_EQ(0, outerHop.nOutputIndex);
        EXPECT_EQ(expected[i].relatedInput, outerHop.nRelatedInput);
        EXPECT_EQ(1, outerHop.nRelatedOutput);
        EXPECT_EQ(1, outerHop.nDepth);
        EXPECT_EQ(nullptr, outerHop.pUpstream);
        EXPECT_EQ(&innerHop, outerHop.pDownstream);
        EXPECT_EQ(downstream.Get(), innerHop.pCrossbar);
        EXPECT_EQ(0, innerHop.nInputIndex);
        EXPECT_EQ(0, innerHop.nOutputIndex);
        EXPECT_EQ(0, innerHop.nDepth);
        EXPECT_EQ(&outerHop, innerHop.pUpstream);
        EXPECT_EQ(nullptr, innerHop.pDownstream);
    }
}

// Routing sets every hop; the related audio follows only an input that has
// one; bad indexes route nothing.
TEST_F(Router, RoutesEveryHopAndTheRelatedAudio) {
    JoinCrossbars();
    ComPtr<IAMCrossbar> upstream = GraphCrossbar(graph_.Get(), rig::UpstreamCrossbar().clsid);
    ComPtr<IAMCrossbar> downstream = GraphCrossbar(graph_.Get(), rig::DownstreamCrossbar().clsid);
    ASSERT_TRUE(upstream && downstream);
    HRESULT hr = E_UNEXPECTED;
    CrossbarRouter router(analogIn_.Get(), &hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(S_OK, upstream->Route(1, -1));    // audio output disconnected
    ASSERT_EQ(S_OK, downstream->Route(0, -1));  // so the downstream hop is seen to be routed

    EXPECT_EQ(S_OK, router.RouteVideoInput(1));  // SVideo: no related audio
    EXPECT_EQ(1, RoutedTo(upstream.Get(), 0));
    EXPECT_EQ(-1, RoutedTo(upstream.Get(), 1));
    EXPECT_EQ(0, RoutedTo(downstream.Get(), 0));
    EXPECT_EQ(1, router.CurrentInput());

    EXPECT_EQ(S_OK, router.RouteVideoInput(0));  // Composite with its audio line
    EXPECT_EQ(0, RoutedTo(upstream.Get(), 0));
    EXPECT_EQ(3, RoutedTo(upstream.Get(), 1));

    for (LONG bad : {-1L, 3L}) {
        char name[16] = "x";
        LONG type = 0;
        EXPECT_EQ(E_FAIL, router.RouteVideoInput(bad));
        EXPECT_EQ(E_FAIL, router.GetVideoInputName(bad, name, sizeof name));
        EXPECT_EQ(E_FAIL, router.GetVideoInputType(bad, &type));
    }
    EXPECT_EQ(0, router.CurrentInput());
    EXPECT_EQ(0, RoutedTo(upstream.Get(), 0));
    char name[16];
    EXPECT_EQ(E_FAIL, router.GetVideoInputName(0, nullptr, 16));
    EXPECT_EQ(E_FAIL, router.GetVideoInputName(0, name, 0));
    EXPECT_EQ(E_POINTER, router.GetVideoInputType(0, nullptr));
    EXPECT_EQ(S_OK, router.GetVideoInputName(1, name, 6));  // cut to the room given
    EXPECT_STREQ("Video", name);
}

TEST_F(Router, UnconnectedStartPinGivesNoInputs) {
    HRESULT hr = S_OK;
    CrossbarRouter router(analogIn_.Get(), &hr);
    EXPECT_EQ(E_FAIL, hr);
    LONG count = -1;
    EXPECT_EQ(S_OK, router.CountVideoInputs(&count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(E_FAIL, router.RouteVideoInput(0));
}

TEST(CrossbarPinTypeName, NamesEveryConnectorAndUnknownOnes) {
    const std::pair<long, const char*> cases[] = {
        {1, "Video Tuner"},      {2, "Video Composite"}, {3, "Video SVideo"},   {7, "Video ParallelDigital"},
        {12, "Video Decoder"},   {13, "Video Encoder"},  {4096, "Audio Tuner"}, {4100, "Audio SPDIFDigital"},
        {4105, "Audio Decoder"}, {0, "Unknown"},         {14, "Unknown"},       {4095, "Unknown"},
        {4106, "Unknown"},       {-1, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.second, CrossbarPinTypeName(c.first)) << c.first;
}

}  // namespace
