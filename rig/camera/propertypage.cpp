/*
 * Runs the window side of a property page. CreatePageWindow registers the window class when needed
 * and creates a child window, whose messages WndProc routes to the page's OnMessage. MarkDirty
 * passes an edit on to both the page site and the linked sheet. SetPageModule must run first,
 * because classes and windows are made under that module.
 */
#include "rig/camera/propertypage.h"

#include <cwchar>

namespace rigcam {

namespace {
HINSTANCE g_module = nullptr;
}  // namespace

void SetPageModule(HINSTANCE module) { g_module = module; }
HINSTANCE PageModule() { return g_module; }

PropertyPage::PropertyPage(const wchar_t* title, SIZE size)
    : SingleUnknown(IID_IPropertyPage), title_(title), size_(size) {}

PropertyPage::~PropertyPage() {
    // The derived part is already gone, so messages sent while the window dies reach the base
    // OnMessage.
    if (hwnd_) DestroyWindow(hwnd_);
}

STDMETHODIMP PropertyPage::SetPageSite(IPropertyPageSite* site) {
    site_ = ComPtr<IPropertyPageSite>(site);
    return S_OK;
}

STDMETHODIMP PropertyPage::Deactivate() {
    // The sheet is unhooked first, before the page's own window goes.
    link_.Detach();
    if (hwnd_) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    OnDeactivate();
    return S_OK;
}

STDMETHODIMP PropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    if (!info) return E_POINTER;
    const size_t bytes = (wcslen(title_) + 1) * sizeof(wchar_t);
    info->cb = sizeof *info;
    // The caller frees the title with CoTaskMemFree, so it gets its own copy, terminator included.
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (info->pszTitle) memcpy(info->pszTitle, title_, bytes);
    info->size = size_;
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return S_OK;
}

STDMETHODIMP PropertyPage::Show(UINT cmd) {
    if (hwnd_) ShowWindow(hwnd_, static_cast<int>(cmd));
    return S_OK;
}

STDMETHODIMP PropertyPage::Move(LPCRECT rect) {
    if (!rect) return E_POINTER;
    if (hwnd_) MoveWindow(hwnd_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
}

HRESULT PropertyPage::CreatePageWindow(const wchar_t* cls, HWND parent, LPCRECT rect) {
    WNDCLASSW wc{};
    // A class name can be registered only once per module; later pages of the class reuse it.
    if (!GetClassInfoW(g_module, cls, &wc)) {
        wc.lpfnWndProc = WndProc;
        wc.hInstance = g_module;
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = cls;
        RegisterClassW(&wc);
    }
    // Without WS_VISIBLE the page stays hidden until Show. The last argument arrives in WndProc as
    // lpCreateParams.
    hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, cls, L"", WS_CHILD | WS_CLIPCHILDREN, rect->left, rect->top,
                            rect->right - rect->left, rect->bottom - rect->top, parent, nullptr, g_module, this);
    return hwnd_ ? S_OK : E_FAIL;
}

void PropertyPage::MarkDirty() {
    dirty_ = true;
    if (site_) site_->OnStatusChange(PROPPAGESTATUS_DIRTY);
    link_.Changed();
}

LRESULT CALLBACK PropertyPage::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    auto* self = reinterpret_cast<PropertyPage*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->OnMessage(msg, wp, lp)) return 0;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace rigcam
