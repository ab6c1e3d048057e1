// What the rig's property pages share: the page's window inside the frame's
// site (shown, moved and destroyed with the page), the title and size the
// frame asks for, and the dirty mark, which the page site and a property
// sheet around the page hear of.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include "base/comptr.h"
#include "rig/camera/sheetlink.h"
#include "rig/filterkit/unknown.h"

namespace rigcam {

// The module whose window classes the rig's pages use.
void SetPageModule(HINSTANCE module);
HINSTANCE PageModule();

class PropertyPage : public fkit::SingleUnknown<IPropertyPage> {
public:
    PropertyPage(const wchar_t* title, SIZE size);
    ~PropertyPage() override;

    STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
    STDMETHODIMP Show(UINT cmd) override;
    STDMETHODIMP Move(LPCRECT rect) override;
    STDMETHODIMP IsPageDirty() override { return dirty_ ? S_OK : S_FALSE; }
    STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }

protected:
    // Creates the page's window in `parent`, of the window class `cls` of the
    // page module, whose messages go to OnMessage. E_FAIL when it cannot.
    HRESULT CreatePageWindow(const wchar_t* cls, HWND parent, LPCRECT rect);
    // A page whose window is of another kind (a plain text) sets it here.
    void SetPageWindow(HWND hwnd) { hwnd_ = hwnd; }
    HWND PageWindow() const { return hwnd_; }
    // From then on a property sheet around `parent` hears of changes and has
    // its apply notice passed to Apply.
    void LinkToSheet(HWND parent) { link_.Attach(parent, this); }
    // A message to the page's window; true when handled (the window answers 0).
    virtual bool OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
        (void)msg;
        (void)wp;
        (void)lp;
        return false;
    }
    // The page's window is gone: the derived page forgets its child windows.
    virtual void OnDeactivate() {}

    bool Dirty() const { return dirty_; }
    // The user changed something: the site and the sheet enable Apply.
    void MarkDirty();
    void MarkClean() { dirty_ = false; }

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    const wchar_t* title_;
    SIZE size_;
    ComPtr<IPropertyPageSite> site_;
    SheetLink link_;
    HWND hwnd_ = nullptr;
    bool dirty_ = false;
};

}  // namespace rigcam
