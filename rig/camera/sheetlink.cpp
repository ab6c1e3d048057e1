/*
 * Hooks the window a property page sits in, so that page and property sheet can talk. Attach keeps
 * the page and the former window procedure as window properties, SiteProc reads them back to turn
 * the sheet's apply notice into IPropertyPage::Apply, and Detach undoes both. Changed carries word
 * the other way.
 */
#include "rig/camera/sheetlink.h"

#include <commctrl.h>
#include <prsht.h>

namespace rigcam {

namespace {
const wchar_t kPageProp[] = L"TessarinRigPage";
const wchar_t kOldProcProp[] = L"TessarinRigPageSiteProc";
}  // namespace

void SheetLink::Attach(HWND site, IPropertyPage* page) {
    Detach();
    HWND sheet = site ? GetParent(site) : nullptr;
    wchar_t cls[16] = {};
    // A property sheet is a dialog whose pages are dialogs too.
    if (!sheet || !GetClassNameW(sheet, cls, 16) || lstrcmpW(cls, L"#32770") != 0) return;
    if (GetPropW(site, kPageProp)) return;  // another page of ours already listens here
    // Both properties must be in place before the procedure is swapped, since SiteProc looks them
    // up from its first message on.
    SetPropW(site, kPageProp, page);
    SetPropW(site, kOldProcProp, reinterpret_cast<HANDLE>(GetWindowLongPtrW(site, GWLP_WNDPROC)));
    SetWindowLongPtrW(site, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SiteProc));
    site_ = site;
    sheet_ = sheet;
}

void SheetLink::Detach() {
    if (!site_) return;
    auto old = reinterpret_cast<LONG_PTR>(GetPropW(site_, kOldProcProp));
    // The old procedure goes back only while SiteProc is the current one; otherwise a later hook
    // would be cut out.
    if (IsWindow(site_) && GetWindowLongPtrW(site_, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(SiteProc))
        SetWindowLongPtrW(site_, GWLP_WNDPROC, old);
    RemovePropW(site_, kPageProp);
    RemovePropW(site_, kOldProcProp);
    site_ = sheet_ = nullptr;
}

void SheetLink::Changed() {
    if (sheet_) SendMessageW(sheet_, PSM_CHANGED, reinterpret_cast<WPARAM>(site_), 0);
}

LRESULT CALLBACK SheetLink::SiteProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto old = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kOldProcProp));
    if (msg == WM_NOTIFY && lp && reinterpret_cast<NMHDR*>(lp)->code == static_cast<UINT>(PSN_APPLY)) {
        auto* page = static_cast<IPropertyPage*>(GetPropW(hwnd, kPageProp));
        if (page && FAILED(page->Apply())) {
            // Keep the sheet open on the page that could not apply.
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, PSNRET_INVALID_NOCHANGEPAGE);
            return TRUE;
        }
    }
    // After a successful Apply the notice still goes on to the former procedure.
    return old ? CallWindowProcW(old, hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace rigcam
