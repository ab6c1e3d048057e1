// The Quick Resolution dialog: the capture pin's formats with their frame
// rates and the still formats, each applied as soon as it is chosen, and
// the two operations that put a preview format or a frame rate on the
// capture pin.
#include <windows.h>
#include <dshow.h>

#include <memory>
#include <new>
#include <vector>

#include "app/globals.h"
#include "base/comptr.h"
#include "base/trace.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "resources/resource.h"
#include "still/formattext.h"
#include "still/grabber.h"
#include "still/still.h"

namespace {

// One record per entry of the preview list, in list order; made when the
// lists are filled, freed when the dialog goes away.
FrameRateRecord* FrameRateTable;
// Counts only the records that have a list entry, so it can be smaller than the allocated table;
// index checks go by this value, not by the allocation.
int nFrameRateRecords;  // entries in the preview list, each with its record

// Leaves pointer and count in their empty state, so it can run again without harm; closing the
// dialog passes through it more than once.
void FreeFrameRateTable() {
    delete[] FrameRateTable;
    FrameRateTable = nullptr;
    nFrameRateRecords = 0;
}

const GUID* SubtypeOf(PreviewKind kind) {
    switch (kind) {
        case PreviewKind::Rgb:
            return &MEDIASUBTYPE_RGB24;
        case PreviewKind::Yuv:
            return &MEDIASUBTYPE_YUY2;
        case PreviewKind::Jpg:
            return &MEDIASUBTYPE_MJPG;
        default:
            return nullptr;
    }
}

// The result points into the format block of mt and dies with it, so read it before mt is freed.
// Media types with another format block, such as VIDEOINFOHEADER2, give null and are skipped by
// the callers.
const BITMAPINFOHEADER* VideoInfoHeader(const AM_MEDIA_TYPE* mt) {
    if (!mt || !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) || mt->cbFormat < sizeof(VIDEOINFOHEADER) ||
        !mt->pbFormat)
        return nullptr;
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader;
}

// Walks the capture pin's capabilities. The capability structure is given
// as much room as the device says it needs, never less than its platform
// size.
class CapabilityWalk {
public:
    // A count of -1 stands for a failed query and makes Ok() false, while a device with no
    // capabilities gives 0 and an empty walk. At() must not be called unless Ok() holds, because
    // caps_ is sized only on success.
    explicit CapabilityWalk(IAMStreamConfig* config) : config_(config) {
        int size = 0;
        if (!config_ || config_->GetNumberOfCapabilities(&count_, &size) != S_OK) {
            count_ = -1;
            return;
        }
        if (count_ < 0) count_ = 0;
        caps_.resize(size > static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)) ? static_cast<size_t>(size)
                                                                               : sizeof(VIDEO_STREAM_CONFIG_CAPS));
    }
    bool Ok() const { return count_ >= 0; }
    int Count() const { return count_; }
    // The media type of capability i (the caller frees it), or null.
    AM_MEDIA_TYPE* At(int i) {
        AM_MEDIA_TYPE* mt = nullptr;
        // Success codes other than S_OK, such as S_FALSE for an index past the end, also count as
        // no capability.
        if (config_->GetStreamCaps(i, &mt, caps_.data()) != S_OK) {
            FreeCapMediaType(mt);
            return nullptr;
        }
        return mt;
    }

private:
    // Borrowed without a reference of its own; the interface must outlive the walk.
    IAMStreamConfig* config_;
    int count_ = -1;
    std::vector<BYTE> caps_;
};

// Clears the list before checking k, so an index without a record leaves it empty. Rates are added
// in the order of record.intervals, since OnFrameRateChosen uses the list position directly as the
// interval index.
void FillFrameRateList(HWND hDlg, int k) {
    HWND list = GetDlgItem(hDlg, IDC_QR_RATELIST);
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    if (!FrameRateTable || k < 0 || k >= nFrameRateRecords) return;
    const FrameRateRecord& record = FrameRateTable[k];
    for (int i = 0; i < record.count; ++i) {
        char text[32];
        FormatFrameRate(text, sizeof text, record.intervals[i]);
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
}

// Builds list and table side by side: entry n of the list must own record n. The list has to be
// empty on entry, because the first string is accepted only at position 0.
void FillPreviewList(HWND hDlg) {
    FreeFrameRateTable();
    HWND list = GetDlgItem(hDlg, IDC_QR_PREVIEWLIST);
    if (!gcap.pVideoDeviceFilter || !gcap.pVideoConfig) return;

    ComPtr<IAMVideoControl> control;
    ComPtr<IPin> pin;
    // The pin serves only to ask for frame rates. Without it, or without IAMVideoControl, the
    // formats are still listed, each with a record of zero rates.
    if (gcap.pVideoDeviceFilter->QueryInterface(IID_IAMVideoControl, control.OutVoid()) == S_OK && control &&
        gcap.pBuilder)
        gcap.pBuilder->FindPin(gcap.pVideoDeviceFilter, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, nullptr, FALSE, 0,
                               pin.Out());

    CapabilityWalk walk(gcap.pVideoConfig);
    if (!walk.Ok()) return;
    // As many records as capabilities: never fewer than the entries.
    FrameRateTable = new (std::nothrow) FrameRateRecord[walk.Count() > 0 ? walk.Count() : 1]();
    if (!FrameRateTable) return;

    AM_MEDIA_TYPE* current = nullptr;
    if (gcap.pVideoConfig->GetFormat(&current) != S_OK) {
        FreeCapMediaType(current);
        current = nullptr;
    }
    // Points into current, which is therefore freed only after the loop. If the format could not
    // be read this is null and no entry gets selected.
    const BITMAPINFOHEADER* now = VideoInfoHeader(current);

    int entries = 0;
    for (int i = 0; i < walk.Count(); ++i) {
        AM_MEDIA_TYPE* mt = walk.At(i);
        const BITMAPINFOHEADER* bih = VideoInfoHeader(mt);
        // A negative height, which marks a top-down image, is left out here along with formats
        // that carry no VIDEOINFOHEADER.
        if (!bih || bih->biWidth <= 0 || bih->biHeight <= 0) {
            FreeCapMediaType(mt);
            continue;
        }
        // The next free record is filled before it is known whether the list takes the entry. If
        // it does not, entries stays put and the next capability reuses the slot, hence the reset
        // of count. With capability 1 of 0, 1, 2 left out, capability 2 lands in record 1.
        FrameRateRecord& record = FrameRateTable[entries];
        record.count = 0;
        if (control && pin) {
            long count = 0;
            LONGLONG* rates = nullptr;
            const SIZE dims = {bih->biWidth, bih->biHeight};
            // Takes the capability index i, not the entry index, as the two drift apart once a
            // capability is skipped. The returned array belongs to the caller.
            if (control->GetFrameRateList(pin.Get(), i, dims, &count, &rates) == S_OK && rates)
                StoreFrameIntervals(&record, count, rates);
            if (rates) CoTaskMemFree(rates);
        }
        char text[32];
        if (FormatPreviewEntry(text, sizeof text, bih->biWidth, bih->biHeight, KindOfSubtype(mt->subtype))) {
            const LRESULT at = SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
            // Holds only if the string went to the end. A sorting list box could return 0 when
            // entries is 2, and a failed insert returns a negative value; neither may advance the
            // table.
            if (at == entries) {
                ++entries;
                // Has to be raised before FillFrameRateList below, which rejects an index that is
                // not under this count.
                nFrameRateRecords = entries;
                if (now && IsEqualGUID(mt->subtype, current->subtype) && bih->biWidth == now->biWidth &&
                    bih->biHeight == now->biHeight) {
                    // LB_SETCURSEL sends no LBN_SELCHANGE, so marking the current format does not
                    // apply it again; the rate list must then be filled by hand.
                    SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
                    FillFrameRateList(hDlg, static_cast<int>(at));
                }
            } else if (at >= 0) {
                // The list must stay in step with the table.
                SendMessageA(list, LB_DELETESTRING, static_cast<WPARAM>(at), 0);
            }
        } else if (KindOfSubtype(mt->subtype) != PreviewKind::None) {
            Trace("FillQuickResolutionLists: %ldx%ld does not fit the list layout, left out\n", bih->biWidth,
                  bih->biHeight);
        }
        FreeCapMediaType(mt);
    }
    FreeCapMediaType(current);
}

// The list position doubles as the still format index in the command posted on selection. That is
// why the loop stops at the first format it cannot describe instead of skipping it.
void FillStillList(HWND hDlg) {
    HWND list = GetDlgItem(hDlg, IDC_QR_STILLLIST);
    BuildStillFormatList();
    const int count = GetStillFormatCount();
    for (int i = 0; i < count; ++i) {
        StillFormatView view;
        if (!DescribeStillFormat(i, &view)) break;
        char text[64];
        FormatStillEntry(text, sizeof text, view.nWidth, view.nHeight, view.kind);
        const LRESULT at = SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        if (at >= 0 && view.fInUse) SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
    }
    EnableWindow(list, fUseStillPin ? TRUE : FALSE);
}

// Stops the preview and takes the graph down so the capture pin is free to
// change its format.
void TakeGraphDown() {
    if (gcap.fWantPreview) StopPreview();
    if (gcap.fCaptureGraphBuilt || gcap.fPreviewGraphBuilt) DismantleGraph();
}

// Counterpart of TakeGraphDown; both test fWantPreview, so a preview that was off stays off and
// its graph is not rebuilt.
void BringPreviewBack() {
    if (gcap.fWantPreview) {
        BuildPreviewGraph();
        StartPreview();
    }
}

// A running recording keeps its format: tearing its graph down here would
// cut the file off without ending it.
bool RecordingRuns() {
    if (!gcap.fCapturing) return false;
    Trace("Quick Resolution: no format change while recording\n");
    return true;
}

// The records hold only frame rates, so size and kind are read back from the entry's text; what
// FormatPreviewEntry writes must stay readable to ParsePreviewEntry. The rate list is refreshed
// first, even when a recording then blocks the format change.
void OnPreviewFormatChosen(HWND hDlg) {
    Trace("Setting Preview start\n");
    HWND list = GetDlgItem(hDlg, IDC_QR_PREVIEWLIST);
    const LRESULT index = SendMessageA(list, LB_GETCURSEL, 0, 0);
    if (index < 0) return;
    FillFrameRateList(hDlg, static_cast<int>(index));
    char text[64] = "";
    const LRESULT length = SendMessageA(list, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
    // LB_GETTEXTLEN does not count the terminator, so 63 characters are the most that fit in the
    // 64 bytes.
    if (length < 0 || length >= static_cast<LRESULT>(sizeof text)) return;
    SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
    int width = 0, height = 0;
    PreviewKind kind = PreviewKind::None;
    const bool parsed = ParsePreviewEntry(text, &width, &height, &kind);
    if (!gcap.pVideoDeviceFilter || RecordingRuns()) return;

    TakeGraphDown();
    Trace("Setting_Preview_Format(%d,%d,%d)\n", width, height, static_cast<int>(kind));
    // SubtypeOf gives null for None, the value kind starts with, so the dereference relies on the
    // parse having set one of the three kinds.
    if (parsed) Setting_Preview_Format(width, height, *SubtypeOf(kind));
    BringPreviewBack();
    // The window follows what the pin now delivers, which is the chosen size
    // unless the device refused it.
    AM_MEDIA_TYPE* mt = nullptr;
    if (gcap.pVideoConfig && gcap.pVideoConfig->GetFormat(&mt) == S_OK) {
        // The sign of the height only tells the row order, so -480 sizes the window for 480 rows.
        if (const BITMAPINFOHEADER* bih = VideoInfoHeader(mt))
            FitWindowToVideo(bih->biWidth, bih->biHeight < 0 ? -bih->biHeight : bih->biHeight);
    }
    FreeCapMediaType(mt);
    Trace("Setting Preview end\n");
}

void OnFrameRateChosen(HWND hDlg) {
    const LRESULT a = SendDlgItemMessageA(hDlg, IDC_QR_PREVIEWLIST, LB_GETCURSEL, 0, 0);
    const LRESULT b = SendDlgItemMessageA(hDlg, IDC_QR_RATELIST, LB_GETCURSEL, 0, 0);
    // Without a selection LB_GETCURSEL returns a negative value. The rate index is checked against
    // the chosen record's own count, as each format has its own number of rates.
    if (!FrameRateTable || a < 0 || a >= nFrameRateRecords || b < 0 || b >= FrameRateTable[a].count) return;
    if (!gcap.pVideoDeviceFilter || RecordingRuns()) return;
    TakeGraphDown();
    SetPreviewFrameRate(FrameRateTable[a].intervals[b]);
    BringPreviewBack();
}

}  // namespace

// The dialog procedure does not fill its lists on WM_INITDIALOG; that is left to a call of this
// function.
void FillQuickResolutionLists(HWND hDlg) {
    FillPreviewList(hDlg);
    FillStillList(hDlg);
}

// Hands the device its own media type back unchanged, taking the first capability that matches
// exactly. The search ends there even if the device refuses it, and without a match the format
// stays as it is.
void Setting_Preview_Format(int nWidth, int nHeight, const GUID& subtype) {
    CapabilityWalk walk(gcap.pVideoConfig);
    if (!walk.Ok()) return;
    for (int i = 0; i < walk.Count(); ++i) {
        AM_MEDIA_TYPE* mt = walk.At(i);
        const BITMAPINFOHEADER* bih = VideoInfoHeader(mt);
        if (bih && IsEqualGUID(mt->subtype, subtype) && bih->biWidth == nWidth && bih->biHeight == nHeight) {
            const HRESULT hr = gcap.pVideoConfig->SetFormat(mt);
            FreeCapMediaType(mt);
            Trace("Setting_Preview_Format nWidth[%d],nHeight[%d]", nWidth, nHeight);
            if (hr != S_OK) Trace(" refused: %08lx", static_cast<unsigned long>(hr));
            Trace("\n");
            return;
        }
        FreeCapMediaType(mt);
    }
}

// The interval is in 100 ns units, so 333333 means about 30 frames per second. Only this field of
// the current format changes; size and subtype stay.
void SetPreviewFrameRate(LONGLONG interval) {
    if (!gcap.pVideoConfig) return;
    AM_MEDIA_TYPE* mt = nullptr;
    if (gcap.pVideoConfig->GetFormat(&mt) != S_OK) {
        FreeCapMediaType(mt);
        return;
    }
    if (VideoInfoHeader(mt)) {
        reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame = interval;
        gcap.pVideoConfig->SetFormat(mt);
    }
    FreeCapMediaType(mt);
}

INT_PTR CALLBACK QuickResolutionDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            return TRUE;
        case WM_DESTROY:
            // Also when the main window takes its owned dialog with it.
            if (hwndQuickResolution == hDlg) {
                FreeFrameRateTable();
                hwndQuickResolution = nullptr;
            }
            return FALSE;
        case WM_COMMAND:
            break;
        default:
            return FALSE;
    }
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    switch (id) {
        case IDC_QR_SNAPSHOT:
            Trace("call SNAPSHOT\n");
            PostMessageA(hwndMain, WM_COMMAND, IDM_SNAPSHOT, 0);
            break;
        case IDC_QR_PREVIEWLIST:
            if (code == LBN_SELCHANGE) OnPreviewFormatChosen(hDlg);
            break;
        case IDC_QR_STILLLIST:
            if (code == LBN_SELCHANGE) {
                const LRESULT index = SendDlgItemMessageA(hDlg, IDC_QR_STILLLIST, LB_GETCURSEL, 0, 0);
                // Only the first still formats have a command id.
                if (index >= 0 && index <= IDM_STILL_FORMAT_LAST - IDM_STILL_FORMAT_FIRST) {
                    // Same numbering as BuildStillFormatMenu: position i is command
                    // IDM_STILL_FORMAT_FIRST + i, so list and menu share one handler in the main
                    // window.
                    PostMessageA(hwndMain, WM_COMMAND, IDM_STILL_FORMAT_FIRST + static_cast<UINT>(index), 0);
                    Trace("Setting Still [%d]\n", static_cast<int>(index));
                }
            }
            break;
        case IDC_QR_RATELIST:
            if (code == LBN_SELCHANGE) OnFrameRateChosen(hDlg);
            break;
        case IDCANCEL:
            FreeFrameRateTable();
            DestroyWindow(hDlg);
            hwndQuickResolution = nullptr;
            break;
    }
    return TRUE;
}
