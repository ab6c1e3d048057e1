/*
 * Shows a pin's video formats in a list box and sets the one the user picks. SetObjects finds the
 * stream configuration, Activate creates the list and has Fill load it, and a selection change
 * marks the page dirty so that Apply has work to do. Each list item carries its capability index
 * as item data, which is the link between Fill and Apply. Apply fetches the media type again by
 * that index, so no media types are kept between the calls.
 */
#include "rig/camera/formatpage.h"

#include <dshow.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "rig/camera/propertypage.h"
#include "rig/camera/videodevice.h"
#include "rig/control/rigcontrol.h"
#include "rig/filterkit/filterkit.h"

namespace rigcam {

namespace {

const wchar_t kPageClass[] = L"TessarinRigFormatPage";
constexpr int kListId = 100;
const SIZE kPageSize = {280, 170};

// Tries the object itself first, which covers a pin, and then walks the pins if the object is a
// filter. Returns an empty pointer when neither way leads to a stream configuration.
fkit::ComPtr<IAMStreamConfig> FindCaptureConfig(IUnknown* unk) {
    fkit::ComPtr<IAMStreamConfig> config;
    if (SUCCEEDED(unk->QueryInterface(IID_IAMStreamConfig, config.OutVoid()))) return config;
    fkit::ComPtr<IBaseFilter> filter;
    if (FAILED(unk->QueryInterface(IID_IBaseFilter, filter.OutVoid()))) return {};
    fkit::ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Out()))) return {};
    fkit::ComPtr<IPin> pin;
    while (pins->Next(1, pin.Out(), nullptr) == S_OK) {
        fkit::ComPtr<IKsPropertySet> ks;
        GUID cat = GUID_NULL;
        DWORD got = 0;
        // The tests run left to right, so a pin without IKsPropertySet or without a category is
        // passed over. A still pin fails the category test even if it has a stream configuration.
        if (SUCCEEDED(pin.As(ks)) &&
            SUCCEEDED(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &cat, sizeof cat, &got)) &&
            IsEqualGUID(cat, PIN_CATEGORY_CAPTURE) && SUCCEEDED(pin.As(config)))
            return config;
    }
    return {};
}

class FormatPage final : public PropertyPage {
public:
    FormatPage() : PropertyPage(L"Format", kPageSize) {}

    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL) override {
        if (!rect) return E_POINTER;
        // Tested before the page window is created. The volatile target keeps the compiler from
        // dropping the write as useless.
        if (rig::TakePageFault()) {
            // A page that crashes, as a faulty driver's page does.
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
        HRESULT hr = CreatePageWindow(kPageClass, parent, rect);
        if (FAILED(hr)) return hr;
        CreateWindowExW(0, L"STATIC", (pinName_ + L" format:").c_str(), WS_CHILD | WS_VISIBLE, 8, 8, 200, 16,
                        PageWindow(), nullptr, PageModule(), nullptr);
        // The list fills the rectangle below the caption with a margin of 8. In a 280 by 170
        // rectangle it is 264 wide and 134 high, ending at 28 + 134 = 162.
        list_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"LISTBOX", L"",
                                WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY, 8, 28,
                                rect->right - rect->left - 16, rect->bottom - rect->top - 36, PageWindow(),
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kListId)), PageModule(), nullptr);
        // Fill returns without doing anything if list_ is null, so it has to come after the list
        // is created.
        Fill();
        LinkToSheet(parent);
        return S_OK;
    }
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override {
        config_.Reset();
        if (count == 0) return S_OK;
        if (!objects || !objects[0]) return E_POINTER;
        config_ = FindCaptureConfig(objects[0]);
        if (!config_) return E_NOINTERFACE;
        // This name stays if the configuration object is not a pin or gives no pin information.
        pinName_ = L"Capture";
        fkit::ComPtr<IPin> pin;
        PIN_INFO info{};
        if (SUCCEEDED(config_.As(pin)) && SUCCEEDED(pin->QueryPinInfo(&info))) {
            pinName_ = info.achName;
            // QueryPinInfo returns the filter with a reference added, which would keep the filter
            // alive if it were not released.
            if (info.pFilter) info.pFilter->Release();
        }
        return S_OK;
    }
    STDMETHODIMP Apply() override {
        if (!Dirty()) return S_OK;
        if (!config_ || !list_) return E_UNEXPECTED;
        LRESULT sel = SendMessageW(list_, LB_GETCURSEL, 0, 0);
        if (sel == LB_ERR) return S_OK;
        // Fill skips capabilities it cannot read, so list position and capability index can
        // differ. If index 1 was skipped, the item at position 1 carries index 2.
        int index = static_cast<int>(SendMessageW(list_, LB_GETITEMDATA, static_cast<WPARAM>(sel), 0));
        int count = 0, size = 0;
        HRESULT hr = config_->GetNumberOfCapabilities(&count, &size);
        if (FAILED(hr)) return hr;
        // At least one byte is allocated so that data() gives GetStreamCaps a real address even
        // when the reported size is 0.
        std::vector<BYTE> caps(static_cast<size_t>(size > 0 ? size : 1));
        AM_MEDIA_TYPE* mt = nullptr;
        hr = config_->GetStreamCaps(index, &mt, caps.data());
        // GetStreamCaps can return S_FALSE, a success code, for an index that is too high. It is
        // turned into E_FAIL so the caller does not take it for an applied format.
        if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
        hr = config_->SetFormat(mt);
        // Freed before the result is tested, so the failure path releases it too.
        fkit::DeleteMediaType(mt);
        // The page stays dirty here, so the user can stop the preview and apply the same choice
        // again.
        if (FAILED(hr)) {
            MessageBoxW(PageWindow(), L"The camera could not change to this format. Stop the preview and try again.",
                        L"Format", MB_OK | MB_ICONWARNING);
            return hr;
        }
        MarkClean();
        return S_OK;
    }

protected:
    bool OnMessage(UINT msg, WPARAM wp, LPARAM) override {
        // A list box does not send LBN_SELCHANGE for LB_SETCURSEL, so preselecting the current
        // format in Fill leaves the page clean.
        if (msg != WM_COMMAND || LOWORD(wp) != kListId || HIWORD(wp) != LBN_SELCHANGE) return false;
        MarkDirty();
        return true;
    }
    void OnDeactivate() override { list_ = nullptr; }

private:
    void Fill() {
        if (!config_ || !list_) return;
        int count = 0, size = 0;
        // The buffer must hold at least a VIDEO_STREAM_CONFIG_CAPS; if the pin reports less, the
        // list stays empty.
        if (FAILED(config_->GetNumberOfCapabilities(&count, &size)) ||
            size < static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)))
            return;
        // A driver may report a larger structure than the one it fills.
        std::vector<BYTE> caps(static_cast<size_t>(size));
        // Stays null if GetFormat fails; the formats are then listed with none selected.
        AM_MEDIA_TYPE* cur = nullptr;
        config_->GetFormat(&cur);
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            if (config_->GetStreamCaps(i, &mt, caps.data()) != S_OK) continue;
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            wchar_t text[80];
            swprintf(text, 80, L"%d x %d  %hs", static_cast<int>(vih->bmiHeader.biWidth),
                     static_cast<int>(vih->bmiHeader.biHeight), SubtypeName(mt->subtype));
            LRESULT item = SendMessageW(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
            SendMessageW(list_, LB_SETITEMDATA, static_cast<WPARAM>(item), i);
            // Matches on subtype, width and height only. If two entries differ in something else,
            // such as frame rate, both match and the later one ends up selected.
            if (cur && IsEqualGUID(cur->subtype, mt->subtype) && cur->pbFormat) {
                const auto* cv = reinterpret_cast<const VIDEOINFOHEADER*>(cur->pbFormat);
                if (cv->bmiHeader.biWidth == vih->bmiHeader.biWidth &&
                    cv->bmiHeader.biHeight == vih->bmiHeader.biHeight)
                    SendMessageW(list_, LB_SETCURSEL, static_cast<WPARAM>(item), 0);
            }
            fkit::DeleteMediaType(mt);
        }
        fkit::DeleteMediaType(cur);
    }

    fkit::ComPtr<IAMStreamConfig> config_;
    std::wstring pinName_;
    HWND list_ = nullptr;
};

}  // namespace

HRESULT CreateFormatPage(REFIID riid, void** ppv) { return fkit::QueryNew(new (std::nothrow) FormatPage(), riid, ppv); }

}  // namespace rigcam
