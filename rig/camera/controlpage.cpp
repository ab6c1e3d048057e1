/*
 * Puts a camera's adjustable controls on a property page and writes the user's changes back
 * through IAMVideoProcAmp or IAMCameraControl. SetObjects has to succeed first: it picks the
 * interface and fills rows_ with the controls the object answers for. Activate then builds windows
 * from those rows, OnMessage keeps the value text and the dirty mark in step with the user, and
 * Apply compares the windows with the rows to find what to send. The rows outlive the windows, so
 * the page can be deactivated and activated again without querying the object anew.
 */
#include "rig/camera/controlpage.h"

#include <commctrl.h>
#include <dshow.h>

#include <cwchar>
#include <vector>

#include "rig/camera/propertypage.h"
#include "rig/filterkit/filterkit.h"

namespace rigcam {

namespace {

const wchar_t kPageClass[] = L"TessarinRigControlPage";
constexpr int kRowHeight = 28;
constexpr int kMargin = 8;
constexpr int kPageWidth = 420;

// Every control either group could have, in the order the page lists them.
struct Named {
    long id;
    const wchar_t* name;
};
const Named kProcAmpNames[] = {
    {VideoProcAmp_Brightness, L"Brightness"},
    {VideoProcAmp_Contrast, L"Contrast"},
    {VideoProcAmp_Hue, L"Hue"},
    {VideoProcAmp_Saturation, L"Saturation"},
    {VideoProcAmp_Sharpness, L"Sharpness"},
    {VideoProcAmp_Gamma, L"Gamma"},
    {VideoProcAmp_ColorEnable, L"Color Enable"},
    {VideoProcAmp_WhiteBalance, L"White Balance"},
    {VideoProcAmp_BacklightCompensation, L"Backlight Comp"},
    {VideoProcAmp_Gain, L"Gain"},
};
const Named kCameraNames[] = {
    {CameraControl_Pan, L"Pan"},     {CameraControl_Tilt, L"Tilt"},         {CameraControl_Roll, L"Roll"},
    {CameraControl_Zoom, L"Zoom"},   {CameraControl_Exposure, L"Exposure"}, {CameraControl_Iris, L"Iris"},
    {CameraControl_Focus, L"Focus"},
};

// SetObjects keeps a row only if its step is above zero and max is not below min, and the trackbar
// arithmetic relies on both. The handles are null while the page is inactive, and autoBox stays
// null for a control that lacks either mode.
struct Row {
    long id;
    const wchar_t* name;
    long min, max, step, def, caps;
    long value, flags;  // as the object last reported or took them
    HWND track = nullptr, text = nullptr, autoBox = nullptr;
};

const wchar_t* GroupTitle(ControlGroup group) {
    return group == ControlGroup::ProcAmp ? L"Video Proc Amp" : L"Camera Control";
}

// Room for every row the group could have, so both pages share a size.
SIZE GroupPageSize(ControlGroup group) {
    const int most = group == ControlGroup::ProcAmp ? static_cast<int>(sizeof kProcAmpNames / sizeof(Named))
                                                    : static_cast<int>(sizeof kCameraNames / sizeof(Named));
    // The height follows the name table: ten image controls give 2 * 8 + 10 * 28 = 296, seven
    // camera controls give 2 * 8 + 7 * 28 = 212.
    return {kPageWidth, 2 * kMargin + most * kRowHeight};
}

class ControlPage final : public PropertyPage {
public:
    explicit ControlPage(ControlGroup group) : PropertyPage(GroupTitle(group), GroupPageSize(group)), group_(group) {}

    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL) override {
        if (!rect) return E_POINTER;
        // One of these pointers is set only by a successful SetObjects, so activating before that,
        // or after a call with no objects, fails here.
        if (!procAmp_ && !camera_) return E_UNEXPECTED;
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
        InitCommonControlsEx(&icc);
        HRESULT hr = CreatePageWindow(kPageClass, parent, rect);
        if (FAILED(hr)) return hr;
        HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
        int y = kMargin;
        for (Row& r : rows_) {
            Child(L"STATIC", r.name, WS_CHILD | WS_VISIBLE, kMargin, y + 4, 100, 16, 0, font);
            // The window id is a base plus the control's id, so Focus, id 6, gets 1006 here, 1106
            // for its text and 1206 for its box. The bases are 100 apart, so control ids must stay
            // below 100.
            r.track = Child(TRACKBAR_CLASSW, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | TBS_HORZ | TBS_NOTICKS, 112, y,
                            196, 24, kControlTrackBase + r.id, font);
            SendMessageW(r.track, TBM_SETRANGEMIN, FALSE, 0);
            // The trackbar counts steps, not values. White balance from 2800 to 6500 in steps of
            // 10 gets positions 0 to 370, and a value of 4600 sits at (4600 - 2800) / 10 = 180.
            SendMessageW(r.track, TBM_SETRANGEMAX, TRUE, (r.max - r.min) / r.step);
            SendMessageW(r.track, TBM_SETPOS, TRUE, (r.value - r.min) / r.step);
            r.text = Child(L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_RIGHT, 310, y + 4, 44, 16,
                           kControlValueBase + r.id, font);
            // With a single mode there is nothing to switch, so no box is made and Apply sends the
            // flags the object reported.
            if ((r.caps & kControlAuto) && (r.caps & kControlManual)) {
                r.autoBox = Child(L"BUTTON", L"Auto", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 362, y + 2,
                                  52, 20, kControlAutoBase + r.id, font);
                SendMessageW(r.autoBox, BM_SETCHECK, r.flags == kControlAuto ? BST_CHECKED : BST_UNCHECKED, 0);
            }
            // In auto mode the camera chooses the value, so the trackbar is disabled; a click on
            // the box updates this in OnMessage.
            EnableWindow(r.track, r.flags != kControlAuto);
            ShowValue(r);
            y += kRowHeight;
        }
        LinkToSheet(parent);
        return S_OK;
    }
    // Takes the first object that has the group's interface and reads the
    // controls it has.
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override {
        // The old state is dropped before the new object is looked at, so a failed call leaves an
        // empty, clean page and not rows that belong to the former object.
        procAmp_.Reset();
        camera_.Reset();
        rows_.clear();
        MarkClean();
        if (count == 0) return S_OK;
        if (!objects || !objects[0]) return E_POINTER;
        HRESULT hr = group_ == ControlGroup::ProcAmp
                         ? objects[0]->QueryInterface(IID_IAMVideoProcAmp, procAmp_.OutVoid())
                         : objects[0]->QueryInterface(IID_IAMCameraControl, camera_.OutVoid());
        if (FAILED(hr)) return E_NOINTERFACE;
        const Named* names = group_ == ControlGroup::ProcAmp ? kProcAmpNames : kCameraNames;
        const size_t n = group_ == ControlGroup::ProcAmp ? sizeof kProcAmpNames / sizeof(Named)
                                                         : sizeof kCameraNames / sizeof(Named);
        for (size_t i = 0; i < n; ++i) {
            Row r{names[i].id, names[i].name, 0, 0, 0, 0, 0, 0, 0};
            // A control the object rejects gets no row, as Focus does on a fixed-focus camera. The
            // step test also prevents a division by zero when Activate computes trackbar
            // positions.
            if (Range(r.id, &r.min, &r.max, &r.step, &r.def, &r.caps) != S_OK || r.step <= 0 || r.max < r.min) continue;
            if (Get(r.id, &r.value, &r.flags) != S_OK) continue;
            rows_.push_back(r);
        }
        return S_OK;
    }
    STDMETHODIMP Apply() override {
        if (!Dirty()) return S_OK;
        // The chosen values live only in the windows until they are applied, so without a page
        // window there is nothing to read.
        if (!PageWindow()) return E_UNEXPECTED;
        for (Row& r : rows_) {
            long value = Chosen(r);
            long flags =
                r.autoBox && SendMessageW(r.autoBox, BM_GETCHECK, 0, 0) == BST_CHECKED ? kControlAuto : kControlManual;
            // Without a box the line above yields manual, which would be wrong for a control that
            // only has auto, so the reported mode is kept.
            if (!r.autoBox) flags = r.flags;
            // Between auto and auto the trackbar position is ignored because the camera owns the
            // value. A switch from auto to manual is sent even if the number is unchanged.
            if (flags == r.flags && (flags == kControlAuto || value == r.value)) continue;
            HRESULT hr = Set(r.id, value, flags);
            // The page stays dirty, so Apply can be tried again. Rows already sent were re-read
            // below and are skipped on the next attempt if they still match.
            if (FAILED(hr)) return hr;
            // The object may keep another value than the one passed, as DeviceControls::Set does
            // for auto, so the row takes what the object now reports.
            Get(r.id, &r.value, &r.flags);
        }
        MarkClean();
        return S_OK;
    }

protected:
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp) override {
        // Trackbars notify their parent with WM_HSCROLL and pass their handle in lp; a window's
        // own scroll bar passes null.
        if (msg == WM_HSCROLL && lp) {
            if (Row* r = RowOf(reinterpret_cast<HWND>(lp))) {
                ShowValue(*r);
                MarkDirty();
            }
            return true;
        }
        // BN_CLICKED is 0, the same high word a menu command has, so a non-null lp is what marks a
        // message from a control.
        if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED && lp) {
            if (Row* r = RowOf(reinterpret_cast<HWND>(lp))) {
                EnableWindow(r->track, SendMessageW(r->autoBox, BM_GETCHECK, 0, 0) != BST_CHECKED);
                MarkDirty();
            }
            return true;
        }
        return false;
    }
    void OnDeactivate() override {
        // Clearing the handles keeps RowOf and Chosen from using windows of an earlier activation;
        // the values stay for the next one.
        for (Row& r : rows_) r.track = r.text = r.autoBox = nullptr;
    }

private:
    HRESULT Range(long id, long* min, long* max, long* step, long* def, long* caps) {
        // SetObjects fills at most one of the two pointers, so testing procAmp_ is enough to
        // choose. One of them must be set before Range, Get or Set is called.
        return procAmp_ ? procAmp_->GetRange(id, min, max, step, def, caps)
                        : camera_->GetRange(id, min, max, step, def, caps);
    }
    HRESULT Get(long id, long* value, long* flags) {
        return procAmp_ ? procAmp_->Get(id, value, flags) : camera_->Get(id, value, flags);
    }
    HRESULT Set(long id, long value, long flags) {
        return procAmp_ ? procAmp_->Set(id, value, flags) : camera_->Set(id, value, flags);
    }

    HWND Child(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id, HFONT font) {
        // For a child window the menu argument carries the control id, hence the cast from int.
        HWND c = CreateWindowExW(0, cls, text, style, x, y, w, h, PageWindow(),
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), PageModule(), nullptr);
        if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return c;
    }
    long Chosen(const Row& r) const {
        // Reverses the scaling done in Activate: position 180 on white balance is 2800 + 180 * 10
        // = 4600. The result is therefore always on a step from the minimum, as
        // DeviceControls::Set demands.
        return r.min + static_cast<long>(SendMessageW(r.track, TBM_GETPOS, 0, 0)) * r.step;
    }
    void ShowValue(const Row& r) {
        wchar_t text[16];
        // The longest 32-bit long, -2147483648, takes 11 characters and the terminator, so 16 is
        // enough.
        swprintf(text, 16, L"%ld", Chosen(r));
        SetWindowTextW(r.text, text);
    }
    Row* RowOf(HWND control) {
        // Callers pass a non-null handle; a null one would match the first row without an Auto
        // box. The returned pointer is valid until rows_ changes.
        for (Row& r : rows_)
            if (r.track == control || r.autoBox == control) return &r;
        return nullptr;
    }

    ControlGroup group_;
    fkit::ComPtr<IAMVideoProcAmp> procAmp_;
    fkit::ComPtr<IAMCameraControl> camera_;
    std::vector<Row> rows_;
};

}  // namespace

HRESULT CreateControlPage(ControlGroup group, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) ControlPage(group), riid, ppv);
}

}  // namespace rigcam
