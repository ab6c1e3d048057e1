// Ties a property page to the property sheet that shows it. The platform's
// property frame here (Wine 8) hands a page's changes to nobody: it neither
// enables Apply when the page reports itself dirty nor calls
// IPropertyPage::Apply on OK or Apply. A page shown in a property sheet
// therefore tells the sheet of its changes itself and takes the sheet's
// apply notice; in a frame that does both, the second Apply finds nothing
// left to do.
#pragma once

#include <windows.h>
#include <ocidl.h>

namespace rigcam {

class SheetLink {
public:
    SheetLink() = default;
    ~SheetLink() { Detach(); }
    SheetLink(const SheetLink&) = delete;
    SheetLink& operator=(const SheetLink&) = delete;

    // `site` is the window the page was activated in; nothing happens when it
    // is not a page of a property sheet. `page` is not owned: Detach before
    // it goes.
    void Attach(HWND site, IPropertyPage* page);
    void Detach();
    // Enables the sheet's Apply button.
    void Changed();

private:
    static LRESULT CALLBACK SiteProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    HWND site_ = nullptr;
    HWND sheet_ = nullptr;
};

}  // namespace rigcam
