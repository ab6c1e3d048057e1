// The still format menu: one item per still format (the first thirty),
// checked at the one the still pin has.
#include <windows.h>
#include <dshow.h>

#include <cstdio>

#include "app/globals.h"
#include "resources/resource.h"
#include "still/grabber.h"
#include "still/still.h"

void BuildStillFormatMenu(HMENU hOptions) {
    if (!hOptions) return;
    char title[128];
    LoadResString(IDS_STILL_SIZE_MENU, title, sizeof title);
    HMENU popup = CreatePopupMenu();
    if (!popup) return;

    // Zero means that no listed format is in use, for instance when it lies beyond the menu's
    // limit.
    UINT checked = 0;
    int count = GetStillFormatCount();
    if (count > kStillMenuEntries) count = kStillMenuEntries;
    for (int i = 0; i < count; ++i) {
        StillFormatView view;
        if (!DescribeStillFormat(i, &view)) break;
        char text[64];
        FormatStillEntry(text, sizeof text, view.nWidth, view.nHeight, view.kind, StillTextStyle::Menu);
        const UINT id = IDM_STILL_FORMAT_FIRST + static_cast<UINT>(i);
        AppendMenuA(popup, MF_STRING, id, text);
        if (view.fInUse) checked = id;
    }
    // From here on the popup belongs to hOptions and is destroyed with it.
    AppendMenuA(hOptions, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(popup), title);
    AppendMenuA(hOptions, MF_SEPARATOR, 0, nullptr);
    // Works through hOptions because MF_BYCOMMAND also searches submenus, so the popup must
    // already be attached.
    if (checked) CheckMenuItem(hOptions, checked, MF_BYCOMMAND | MF_CHECKED);
}
