// The still format menu: one item per still format, checked at the one the
// still pin reported when the list was built.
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

    UINT checked = 0;
    const int count = GetStillFormatCount();
    for (int i = 0; i < count; ++i) {
        const StillFormat* entry = GetStillFormat(i);
        if (!entry) break;
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(entry->mt.pbFormat);
        const LONG width = vih->bmiHeader.biWidth;
        const LONG height = vih->bmiHeader.biHeight;
        const char* format = "%d x %d - (.BMP)RGB24";
        if (IsEqualGUID(entry->mt.subtype, MEDIASUBTYPE_YUY2))
            format = "%d x %d - (.BMP)YUY2";
        else if (IsEqualGUID(entry->mt.subtype, MEDIASUBTYPE_MJPG))
            format = "%d x %d - (.JPG)MJPG";
        char text[64];
        std::snprintf(text, sizeof text, format, static_cast<int>(width), static_cast<int>(height));
        const UINT id = IDM_STILL_FORMAT_FIRST + static_cast<UINT>(i);
        AppendMenuA(popup, MF_STRING, id, text);
        if (IsEqualGUID(entry->mt.subtype, CurrentStillFormat.subtype) && height == CurrentStillFormat.nHeight &&
            width == CurrentStillFormat.nWidth)
            checked = id;
    }
    AppendMenuA(hOptions, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(popup), title);
    AppendMenuA(hOptions, MF_SEPARATOR, 0, nullptr);
    if (checked) CheckMenuItem(hOptions, checked, MF_BYCOMMAND | MF_CHECKED);
}
