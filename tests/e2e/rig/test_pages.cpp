// The cameras' property pages: the filter's "Video Proc Amp" and "Camera
// Control" pages and each pin's format page, driven in-process through
// IPropertyPage and through the platform's property frame.
#include "rig_fixture.h"

#include <commctrl.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "rig/filterkit/mediatype.h"

using rigcheck::ComPtr;

namespace rigtest {
namespace {

using PagesTest = RigTest;

// Ids of a control row's dialog controls on the rig's control pages.
constexpr int kTrack = 1000, kValue = 1100, kAuto = 1200;

// Checks that changes made on property pages reach the camera, with the pages hosted in two ways.
// ShownPage creates a page by CLSID, hands it a filter or pin, activates it in a hidden window and
// works its controls by window messages; the tests then call Apply and read the result back
// through the object's own interface. FrameThread instead lets OleCreatePropertyFrame host the
// pages on a second thread, while the test works the frame's windows from its own. Both ways find
// a row's controls by adding the property's number to kTrack, kValue or kAuto.
std::vector<CLSID> PagesOf(IUnknown* object) {
    std::vector<CLSID> ids;
    ComPtr<ISpecifyPropertyPages> spp;
    if (FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, spp.OutVoid()))) return ids;
    CAUUID pages{};
    if (spp->GetPages(&pages) != S_OK) return ids;
    ids.assign(pages.pElems, pages.pElems + pages.cElems);
    // GetPages allocates the array with the COM task allocator and leaves it to the caller, so it
    // is freed once the ids are copied.
    CoTaskMemFree(pages.pElems);
    return ids;
}

std::string Title(IPropertyPage* page) {
    PROPPAGEINFO info{};
    if (page->GetPageInfo(&info) != S_OK) return "?";
    std::string s = rigcheck::Narrow(info.pszTitle ? info.pszTitle : L"");
    // All three strings belong to the caller, even those not looked at. CoTaskMemFree accepts
    // null, so a page that fills in only its title needs no extra check.
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);
    return s;
}

std::string Text(HWND w) {
    char buf[128] = {};
    GetWindowTextA(w, buf, sizeof buf);
    return buf;
}

// A page shown in a window of the test, as a property frame shows it.
struct ShownPage {
    ComPtr<IPropertyPage> page;
    HWND parent = nullptr;
    HWND hwnd = nullptr;  // the page's own window

    // The steps follow the IPropertyPage contract: the object must be set before Activate, because
    // the page builds its controls from it. A failure returns at once, and the destructor releases
    // whatever had been made by then.
    HRESULT Open(REFCLSID clsid, IUnknown* object) {
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.OutVoid());
        if (FAILED(hr)) return hr;
        if (FAILED(hr = page->SetObjects(1, &object))) return hr;
        // The parent has no WS_VISIBLE, so nothing shows on the screen. The controls still answer
        // messages, and IsWindowEnabled does not depend on visibility.
        parent = CreateWindowA("STATIC", "pages", WS_POPUP, 0, 0, 500, 400, nullptr, nullptr, nullptr, nullptr);
        RECT rc = {0, 0, 440, 320};
        if (FAILED(hr = page->Activate(parent, &rc, TRUE))) return hr;
        // The parent was created empty, so its first child is the window the page made in
        // Activate. A page that reports success but makes no window ends as E_FAIL.
        hwnd = GetWindow(parent, GW_CHILD);
        return hwnd ? S_OK : E_FAIL;
    }
    // Moves a trackbar as a user would: the page hears of it by WM_HSCROLL.
    void Slide(int id, int position) {
        HWND track = GetDlgItem(hwnd, id);
        // TBM_SETPOS moves the thumb without telling the parent. The WM_HSCROLL that a drag would
        // cause has to be sent by hand, or the page would not notice the new position.
        SendMessageA(track, TBM_SETPOS, TRUE, position);
        SendMessageA(hwnd, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position), reinterpret_cast<LPARAM>(track));
    }
    void Click(int id) {
        HWND box = GetDlgItem(hwnd, id);
        // Unlike TBM_SETPOS, BM_CLICK makes the button notify its parent itself, so no second
        // message is needed.
        SendMessageA(box, BM_CLICK, 0, 0);
    }
    void Close() {
        if (page) {
            // Teardown runs in reverse: the page gives up its window, then its object, then the
            // last reference held here, and only then does the parent go. The members end up null,
            // so the destructor does nothing more after an explicit Close.
            page->Deactivate();
            page->SetObjects(0, nullptr);
            page.Reset();
        }
        if (parent) DestroyWindow(parent);
        parent = hwnd = nullptr;
    }
    ~ShownPage() { Close(); }
};

TEST_F(PagesTest, FilterOffersTheControlPagesAndEachPinAFormatPage) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
    struct Case {
        const char* what;
        ComPtr<IUnknown> object;
        std::vector<std::string> titles;
    };
    ComPtr<IPin> capture, still;
    ASSERT_EQ(S_OK, f->FindPin(L"Capture", capture.Out()));
    ASSERT_EQ(S_OK, f->FindPin(L"Still", still.Out()));
    ComPtr<IUnknown> fu, cu, su;
    f.As(fu);
    capture.As(cu);
    still.As(su);
    const Case cases[] = {
        {"filter", fu, {"Video Proc Amp", "Camera Control"}},
        {"capture pin", cu, {"Format"}},
        {"still pin", su, {"Format"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ids = PagesOf(c.object.Get());
        // A wrong count must end the test here, since the loop below indexes titles by the
        // position of the page id.
        ASSERT_EQ(c.titles.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            ComPtr<IPropertyPage> page;
            ASSERT_EQ(S_OK, CoCreateInstance(ids[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.OutVoid()));
            EXPECT_EQ(c.titles[i], Title(page.Get()));
            // A page refuses an object without its interface.
            ComPtr<IUnknown> wrong = c.object.Get() == fu.Get() ? cu : fu;
            // For the filter's two pages the wrong object is the capture pin, which has no video
            // proc amp or camera control interface. The format pages are left out of this check.
            IUnknown* object = wrong.Get();
            if (c.titles[i] != "Format") {
                EXPECT_EQ(E_NOINTERFACE, page->SetObjects(1, &object));
            }
        }
    }
}

TEST_F(PagesTest, ControlPageShowsEachControlAndAppliesSlidersAndAutoBoxes) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
    ComPtr<IAMVideoProcAmp> amp;
    ASSERT_EQ(S_OK, f->QueryInterface(IID_IAMVideoProcAmp, amp.OutVoid()));
    // Set before the page opens, so the 40 expected in the gain row can only have been read from
    // the camera. It also gives the row that stays untouched through Apply a known value.
    ASSERT_EQ(S_OK, amp->Set(VideoProcAmp_Gain, 40, VideoProcAmp_Flags_Manual));

    ShownPage p;
    ASSERT_EQ(S_OK, p.Open(rig::CLSID_RigProcAmpPage, f.Get()));
    // One row per control the camera has, showing its value.
    for (long id : {VideoProcAmp_Brightness, VideoProcAmp_Contrast, VideoProcAmp_Hue, VideoProcAmp_Saturation,
                    VideoProcAmp_Sharpness, VideoProcAmp_Gamma, VideoProcAmp_WhiteBalance,
                    VideoProcAmp_BacklightCompensation, VideoProcAmp_Gain})
        EXPECT_TRUE(GetDlgItem(p.hwnd, kTrack + id)) << id;
    EXPECT_FALSE(GetDlgItem(p.hwnd, kTrack + VideoProcAmp_ColorEnable)) << "the camera has no colour switch";
    EXPECT_EQ("40", Text(GetDlgItem(p.hwnd, kValue + VideoProcAmp_Gain)));
    // A slider counts steps from the control's minimum, not values. Brightness runs from 0 to (64
    // - -64) / 1 = 128, white balance to (6500 - 2800) / 10 = 370.
    EXPECT_EQ(0, SendMessageA(GetDlgItem(p.hwnd, kTrack + VideoProcAmp_Brightness), TBM_GETRANGEMIN, 0, 0));
    EXPECT_EQ(128, SendMessageA(GetDlgItem(p.hwnd, kTrack + VideoProcAmp_Brightness), TBM_GETRANGEMAX, 0, 0))
        << "-64..64 in steps of 1";
    EXPECT_EQ(370, SendMessageA(GetDlgItem(p.hwnd, kTrack + VideoProcAmp_WhiteBalance), TBM_GETRANGEMAX, 0, 0))
        << "2800..6500 in steps of 10";
    EXPECT_FALSE(GetDlgItem(p.hwnd, kAuto + VideoProcAmp_Brightness)) << "no auto box where there is no auto";
    HWND wbAuto = GetDlgItem(p.hwnd, kAuto + VideoProcAmp_WhiteBalance);
    ASSERT_TRUE(wbAuto);
    // White balance starts in automatic mode, so its box is checked and its slider disabled. The
    // click further down relies on this, as it toggles the box rather than setting it.
    EXPECT_EQ(BST_CHECKED, SendMessageA(wbAuto, BM_GETCHECK, 0, 0));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(p.hwnd, kTrack + VideoProcAmp_WhiteBalance)));
    EXPECT_EQ(S_FALSE, p.page->IsPageDirty());

    // Nothing changes before Apply.
    p.Slide(kTrack + VideoProcAmp_Brightness, 64 + 20);
    EXPECT_EQ("20", Text(GetDlgItem(p.hwnd, kValue + VideoProcAmp_Brightness)));
    p.Click(kAuto + VideoProcAmp_WhiteBalance);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(p.hwnd, kTrack + VideoProcAmp_WhiteBalance)));
    p.Slide(kTrack + VideoProcAmp_WhiteBalance, 100);
    EXPECT_EQ(S_OK, p.page->IsPageDirty());
    long v = 0, fl = 0;
    // The page already shows 20, but the camera still answers 0: changes stay in the page until
    // Apply.
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Brightness, &v, &fl));
    EXPECT_EQ(0, v);

    ASSERT_EQ(S_OK, p.page->Apply());
    EXPECT_EQ(S_FALSE, p.page->IsPageDirty());
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Brightness, &v, &fl));
    EXPECT_EQ(20, v);
    EXPECT_EQ(VideoProcAmp_Flags_Manual, fl);
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_WhiteBalance, &v, &fl));
    EXPECT_EQ(3800, v) << "position 100 of steps of 10 from 2800";
    EXPECT_EQ(VideoProcAmp_Flags_Manual, fl);
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Gain, &v, &fl));
    EXPECT_EQ(40, v) << "an untouched row keeps its value";

    // Back to automatic white balance.
    p.Click(kAuto + VideoProcAmp_WhiteBalance);
    ASSERT_EQ(S_OK, p.page->Apply());
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_WhiteBalance, &v, &fl));
    EXPECT_EQ(VideoProcAmp_Flags_Auto, fl);
    p.Close();

    // Camera control page of the fixed-focus camera: zoom and exposure only.
    ComPtr<IBaseFilter> f2;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(2).moniker.Get(), f2.Out()));
    ShownPage c;
    ASSERT_EQ(S_OK, c.Open(rig::CLSID_RigCameraControlPage, f2.Get()));
    EXPECT_TRUE(GetDlgItem(c.hwnd, kTrack + CameraControl_Zoom));
    EXPECT_TRUE(GetDlgItem(c.hwnd, kTrack + CameraControl_Exposure));
    EXPECT_FALSE(GetDlgItem(c.hwnd, kTrack + CameraControl_Focus));
    // Position 150 comes back as 250, because the position is an offset from the lowest zoom and
    // not the zoom itself.
    c.Slide(kTrack + CameraControl_Zoom, 150);
    ASSERT_EQ(S_OK, c.page->Apply());
    ComPtr<IAMCameraControl> cc;
    ASSERT_EQ(S_OK, f2->QueryInterface(IID_IAMCameraControl, cc.OutVoid()));
    ASSERT_EQ(S_OK, cc->Get(CameraControl_Zoom, &v, &fl));
    EXPECT_EQ(250, v);
}

TEST_F(PagesTest, StillPinFormatPageListsTheStillFormatsAndAppliesOne) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
    ComPtr<IPin> still;
    ASSERT_EQ(S_OK, f->FindPin(L"Still", still.Out()));
    ComPtr<IAMStreamConfig> sc;
    ASSERT_EQ(S_OK, still.As(sc));
    ShownPage p;
    ASSERT_EQ(S_OK, p.Open(rig::CLSID_RigFormatPage, still.Get()));
    EXPECT_TRUE(FindWindowExA(p.hwnd, nullptr, "STATIC", "Still format:"));
    HWND list = GetDlgItem(p.hwnd, 100);
    ASSERT_TRUE(list);
    EXPECT_EQ(6, SendMessageA(list, LB_GETCOUNT, 0, 0));
    // Starting at -1 searches the whole list, and LB_FINDSTRING matches a prefix, so an entry may
    // carry more text after the subtype. With no match it returns LB_ERR, which is -1 and fails
    // the check below.
    int index = static_cast<int>(
        SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("1280 x 720  MJPG")));
    ASSERT_GE(index, 0);
    // LB_SETCURSEL sends no LBN_SELCHANGE, so the notification a user's click would cause follows
    // by hand.
    SendMessageA(list, LB_SETCURSEL, index, 0);
    SendMessageA(p.hwnd, WM_COMMAND, MAKEWPARAM(100, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
    ASSERT_EQ(S_OK, p.page->Apply());
    AM_MEDIA_TYPE* mt = nullptr;
    // GetFormat hands out a media type the caller owns; it is freed with its format block at the
    // end of the test.
    ASSERT_EQ(S_OK, sc->GetFormat(&mt));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_MJPG, mt->subtype));
    EXPECT_EQ(1280, reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biWidth);
    fkit::DeleteMediaType(mt);
}

// The platform's property frame, as the application opens it: a modal frame
// with both pages, on a thread of its own here so the test can work it.
struct FrameThread {
    // Stays E_PENDING until the frame has closed or failed to open, so a failure message can tell
    // a frame still running from one that never came up. Both fields are atomic because the test
    // reads them while the thread runs.
    std::atomic<HRESULT> result{E_PENDING};
    std::atomic<DWORD> threadId{0};
    HANDLE thread = nullptr;

    static DWORD WINAPI Run(void* arg) {
        auto* self = static_cast<FrameThread*>(arg);
        self->threadId = GetCurrentThreadId();
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            // The thread binds a filter of its own, as interface pointers may not simply be
            // carried from one apartment to another. The inner block releases them all before
            // CoUninitialize.
            auto cam = rigcheck::FindDevice(rig::kVideoInputCategory, rig::FindCamera(1)->friendlyName);
            ComPtr<IBaseFilter> f;
            HRESULT hr = cam.moniker ? rigcheck::BindFilter(cam.moniker.Get(), f.Out()) : E_FAIL;
            ComPtr<ISpecifyPropertyPages> spp;
            if (SUCCEEDED(hr)) hr = f->QueryInterface(IID_ISpecifyPropertyPages, spp.OutVoid());
            CAUUID pages{};
            if (SUCCEEDED(hr)) hr = spp->GetPages(&pages);
            if (SUCCEEDED(hr)) {
                IUnknown* object = f.Get();
                // Modal: the call pumps messages for this thread and returns only when the frame
                // closes, so the result is stored after that.
                hr = OleCreatePropertyFrame(nullptr, 30, 30, nullptr, 1, &object, pages.cElems, pages.pElems, 0, 0,
                                            nullptr);
                CoTaskMemFree(pages.pElems);
            }
            self->result = hr;
        }
        CoUninitialize();
        return 0;
    }
    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    // A timeout returns false and keeps the handle, so Join can be called again. With no thread to
    // wait for it returns true.
    bool Join(DWORD ms) {
        if (!thread) return true;
        bool done = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
        if (done) {
            CloseHandle(thread);
            thread = nullptr;
        }
        return done;
    }
    // The frame's top-level window, once it shows.
    HWND Frame() {
        HWND found = nullptr;
        EnumThreadWindows(
            threadId,
            [](HWND w, LPARAM lp) {
                // Hidden windows of the thread are passed over. Returning FALSE stops at the first
                // visible one; if there is none, found stays null and the caller polls again.
                if (!IsWindowVisible(w)) return TRUE;
                *reinterpret_cast<HWND*>(lp) = w;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }
};

// Searches all descendants, where GetDlgItem sees direct children only. A row's controls sit
// inside the page's window, which is itself nested in the frame.
HWND FindById(HWND top, int id) {
    struct Search {
        int id;
        HWND found;
    } s{id, nullptr};
    EnumChildWindows(
        top,
        [](HWND w, LPARAM lp) {
            auto* s = reinterpret_cast<Search*>(lp);
            if (GetDlgCtrlID(w) != s->id) return TRUE;
            s->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

TEST_F(PagesTest, PropertyFrameShowsTheControlPagesAndItsApplySetsTheCamera) {
    FrameThread t;
    t.Start();
    HWND frame = nullptr;
    // The thread id is tested first, so no windows are looked for until the thread has announced
    // itself.
    ASSERT_TRUE(WaitUntil([&] { return t.threadId && (frame = t.Frame()) != nullptr; }, 10000))
        << "no property frame; result " << std::hex << t.result;
    HWND track = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (track = FindById(frame, kTrack + VideoProcAmp_Gain)) != nullptr; }, 5000))
        << "the first page shows the gain row";
    // The slider's parent is the page, and that is the window which must receive WM_HSCROLL, not
    // the frame.
    HWND page = GetParent(track);
    SendMessageA(track, TBM_SETPOS, TRUE, 55);
    SendMessageA(page, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 55), reinterpret_cast<LPARAM>(track));

    // Apply sets the camera while the frame stays open.
    HWND apply = FindById(frame, 0x3021);
    ASSERT_TRUE(apply);
    EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(apply) != FALSE; }, 2000)) << "a change enables Apply";
    SendMessageA(apply, BM_CLICK, 0, 0);
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
    ComPtr<IAMVideoProcAmp> amp;
    ASSERT_EQ(S_OK, f->QueryInterface(IID_IAMVideoProcAmp, amp.OutVoid()));
    long v = 0, fl = 0;
    // Gain 55 equals the slider position, as the range starts at 0 in steps of 1. It is read
    // through a filter bound on the test's thread, not the frame's own.
    EXPECT_TRUE(WaitUntil([&] { return amp->Get(VideoProcAmp_Gain, &v, &fl) == S_OK && v == 55; }, 3000))
        << "gain " << v;

    // OK applies a further change and closes the frame.
    SendMessageA(track, TBM_SETPOS, TRUE, 60);
    SendMessageA(page, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 60), reinterpret_cast<LPARAM>(track));
    // Posted, not sent: OK tears the frame down, and the test should not sit inside that click.
    // Join then waits for the end, so the gain can be read without polling.
    PostMessageA(FindById(frame, IDOK), BM_CLICK, 0, 0);
    ASSERT_TRUE(t.Join(10000)) << "the frame closes";
    EXPECT_EQ(S_OK, t.result.load());
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Gain, &v, &fl));
    EXPECT_EQ(60, v);
}

}  // namespace
}  // namespace rigtest
