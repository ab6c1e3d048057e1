// The Quick Resolution dialog inside the test process, with the rig's
// cameras: its lists against the camera's capabilities, preview formats and
// frame rates applied to the live stream, the still list and its SnapShot
// button.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/globals.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "tests/e2e/inproc/inproc_app.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "still/still.h"
#include "ui/statusbar.h"

namespace {

using Strings = std::vector<std::string>;

// What a video pin carries: subtype, width, height, frame interval.
struct Format {
    GUID subtype = GUID_NULL;
    long width = 0, height = 0;
    LONGLONG interval = 0;
};

Format FormatOf(const AM_MEDIA_TYPE& mt) {
    Format f;
    f.subtype = mt.subtype;
    if (IsEqualGUID(mt.formattype, FORMAT_VideoInfo) && mt.cbFormat >= sizeof(VIDEOINFOHEADER) && mt.pbFormat) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        f.width = vih->bmiHeader.biWidth;
        f.height = vih->bmiHeader.biHeight;
        f.interval = vih->AvgTimePerFrame;
    }
    return f;
}

class QuickResolution : public inproc::AppInProcess {
protected:
    QuickResolution() : AppInProcess("quickres") {}
    void SetUp() override {
        AppInProcess::SetUp();
        img_ = dir_ + "\\img";
        CreateDirectoryA(img_.c_str(), nullptr);
        WriteIni("[Preview]\r\nDebug=1\r\nStiShow=no\r\nStreamCheckTime=60000\r\nImgSaveFolder=" + img_ + "\r\n");
        nStillFormatIndex = 0;  // a process-wide choice; each test starts from the first format
    }

    void Start(int camera) {
        RememberCamera(camera);
        ASSERT_EQ(1, StartApp());
        ASSERT_TRUE(Settled());
        ASSERT_EQ(1, gcap.fPreviewing);
        ASSERT_TRUE(FramesFlow());
    }

    HWND Open() {
        SendMessageA(hwndMain, WM_COMMAND, IDM_DEBUG, 0);
        return hwndQuickResolution;
    }
    Strings Items(int id) const {
        Strings out;
        HWND list = GetDlgItem(hwndQuickResolution, id);
        const LRESULT n = SendMessageA(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < n; ++i) {
            char text[128] = "";
            SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            out.push_back(text);
        }
        return out;
    }
    int Selected(int id) const {
        return static_cast<int>(SendDlgItemMessageA(hwndQuickResolution, id, LB_GETCURSEL, 0, 0));
    }
    // What a click on an entry does: the selection moves and the dialog
    // hears of it.
    void Choose(int id, const std::string& text) {
        HWND list = GetDlgItem(hwndQuickResolution, id);
        const LRESULT at =
            SendMessageA(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
        ASSERT_GE(at, 0) << "no entry \"" << text << "\"";
        SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
        SendMessageA(hwndQuickResolution, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
    }

    Format PinFormat() const {
        Format f;
        AM_MEDIA_TYPE* mt = nullptr;
        if (gcap.pVideoConfig && gcap.pVideoConfig->GetFormat(&mt) == S_OK && mt) f = FormatOf(*mt);
        FreeCapMediaType(mt);
        return f;
    }
    // The type the capture pin is connected with: what the live stream carries.
    Format LiveFormat() const {
        Format f;
        IPin* pin = nullptr;
        if (!gcap.pBuilder || gcap.pBuilder->FindPin(gcap.pVideoDeviceFilter, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE,
                                                     nullptr, FALSE, 0, &pin) != S_OK)
            return f;
        AM_MEDIA_TYPE mt = {};
        if (pin->ConnectionMediaType(&mt) == S_OK) {
            f = FormatOf(mt);
            CoTaskMemFree(mt.pbFormat);
            if (mt.pUnk) mt.pUnk->Release();
        }
        pin->Release();
        return f;
    }
    // The video area of the main window: its client area above the status bar.
    SIZE VideoArea() const {
        RECT rc;
        GetClientRect(hwndMain, &rc);
        return {rc.right - rc.left, rc.bottom - rc.top - StatusBarGetHeight() - GetSystemMetrics(SM_CYBORDER)};
    }

    Strings Images() const {
        Strings out;
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA((img_ + "\\*").c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return out;
        do
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(data.cFileName);
        while (FindNextFileA(h, &data));
        FindClose(h);
        return out;
    }

    std::string img_;
};

const Strings kCamera1Previews = {" 320 x  240 - RGB", " 640 x  480 - RGB", "1280 x  720 - RGB",
                                  " 320 x  240 - YUV", " 640 x  480 - YUV", "1280 x  720 - YUV",
                                  " 320 x  240 - JPG", " 640 x  480 - JPG", "1280 x  720 - JPG"};
const Strings kFullRates = {"30 fps", "25 fps", "20 fps", "15 fps", "10 fps"};
const Strings kHdRates = {"30 fps", "15 fps", "10 fps"};
const Strings kStills = {"640 x 480 - RGB24", "1280 x 720 - RGB24", "640 x 480 - YUY2",
                         "1280 x 720 - YUY2", "640 x 480 - MJPG",   "1280 x 720 - MJPG"};

TEST_F(QuickResolution, ListsShowTheCamerasFormatsWithTheCurrentOneSelected) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    EXPECT_EQ(dlg, Open()) << "a second command opens no second dialog";

    // Only the three known kinds, NV12 left out; the camera's default
    // RGB24 640x480 is selected with its own rates.
    EXPECT_EQ(kCamera1Previews, Items(IDC_QR_PREVIEWLIST));
    EXPECT_EQ(1, Selected(IDC_QR_PREVIEWLIST));
    EXPECT_EQ(kFullRates, Items(IDC_QR_RATELIST));
    // Camera 1 answers the vendor set, so it takes no still route: the
    // still list is filled but cannot be used.
    EXPECT_EQ(0, fUseStillPin);
    EXPECT_EQ(kStills, Items(IDC_QR_STILLLIST));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, IDC_QR_STILLLIST)));

    // Each entry shows the rates of its own capability.
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_PREVIEWLIST, "1280 x  720 - JPG"));
    EXPECT_EQ(kHdRates, Items(IDC_QR_RATELIST));
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_PREVIEWLIST, " 320 x  240 - YUV"));
    EXPECT_EQ(kFullRates, Items(IDC_QR_RATELIST));

    // The close box forgets the dialog, and it opens again with the format
    // now in use selected.
    SendMessageA(dlg, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(nullptr, hwndQuickResolution);
    EXPECT_FALSE(IsWindow(dlg));
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(3, Selected(IDC_QR_PREVIEWLIST));

    // Closing the program with the dialog open leaves no stale handle.
    Close();
    EXPECT_EQ(nullptr, hwndQuickResolution);
}

TEST_F(QuickResolution, ChosenPreviewFormatRunsLiveAndTheWindowFitsIt) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_NE(nullptr, Open());
    struct Case {
        const char* entry;
        GUID subtype;
        long width, height;
    } cases[] = {
        {" 640 x  480 - JPG", MEDIASUBTYPE_MJPG, 640, 480},
        {"1280 x  720 - YUV", MEDIASUBTYPE_YUY2, 1280, 720},
        {" 320 x  240 - RGB", MEDIASUBTYPE_RGB24, 320, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_PREVIEWLIST, c.entry));
        EXPECT_EQ(1, gcap.fPreviewing);
        const Format pin = PinFormat();
        EXPECT_TRUE(IsEqualGUID(c.subtype, pin.subtype));
        EXPECT_EQ(c.width, pin.width);
        EXPECT_EQ(c.height, pin.height);
        const Format live = LiveFormat();
        EXPECT_TRUE(IsEqualGUID(c.subtype, live.subtype));
        EXPECT_EQ(c.width, live.width);
        EXPECT_EQ(c.height, live.height);
        EXPECT_TRUE(FramesFlow());
        const SIZE area = VideoArea();
        EXPECT_EQ(c.width, area.cx);
        EXPECT_EQ(c.height, area.cy);
    }
}

TEST_F(QuickResolution, FrameRateWithPreviewOffChangesTheFormatOnly) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
    ASSERT_EQ(0, gcap.fWantPreview);
    ASSERT_EQ(0, gcap.fPreviewing);
    ASSERT_NE(nullptr, Open());
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_RATELIST, "15 fps"));
    EXPECT_EQ(666666, PinFormat().interval);
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_RATELIST, "25 fps"));
    EXPECT_EQ(400000, PinFormat().interval);
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB24, PinFormat().subtype));
    EXPECT_EQ(0, gcap.fPreviewing);
    EXPECT_EQ(0, gcap.fPreviewGraphBuilt);

    // With preview on, the rate is applied and the stream comes back.
    SendMessageA(hwndMain, WM_COMMAND, IDM_PREVIEW, 0);
    ASSERT_EQ(1, gcap.fPreviewing);
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_RATELIST, "10 fps"));
    EXPECT_EQ(1000000, PinFormat().interval);
    EXPECT_EQ(1, gcap.fPreviewing);
    EXPECT_TRUE(FramesFlow());
}

TEST_F(QuickResolution, AFormatWithMoreThanTenRatesShowsTenAndLeavesTheOthersIntact) {
    rig::CameraState state;
    state.captureFormats = rig::kCaptureLongRates;
    ASSERT_TRUE(rig::WriteCameraState(1, state));
    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_NE(nullptr, Open());
    ASSERT_EQ(1, Selected(IDC_QR_PREVIEWLIST));
    const Strings ten = {"30 fps", "25 fps", "20 fps", "18 fps", "15 fps",
                         "14 fps", "12 fps", "10 fps", " 8 fps", " 6 fps"};
    EXPECT_EQ(ten, Items(IDC_QR_RATELIST));
    // The neighbours' records are untouched.
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_PREVIEWLIST, " 320 x  240 - RGB"));
    EXPECT_EQ(kFullRates, Items(IDC_QR_RATELIST));
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_PREVIEWLIST, "1280 x  720 - RGB"));
    EXPECT_EQ(kHdRates, Items(IDC_QR_RATELIST));
    // The last rate kept applies.
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_PREVIEWLIST, " 640 x  480 - RGB"));
    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_RATELIST, " 6 fps"));
    EXPECT_EQ(1666666, PinFormat().interval);
    EXPECT_TRUE(FramesFlow());
}

TEST_F(QuickResolution, ARunningRecordingKeepsItsFormat) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_NE(nullptr, Open());
    // Only the flag: tearing the graph down would cut a recording off
    // without ending its file, so nothing may be touched.
    gcap.fCapturing = 1;
    Choose(IDC_QR_PREVIEWLIST, " 640 x  480 - JPG");
    Choose(IDC_QR_RATELIST, "10 fps");
    gcap.fCapturing = 0;
    const Format pin = PinFormat();
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB24, pin.subtype));
    EXPECT_EQ(640, pin.width);
    EXPECT_EQ(333333, pin.interval);
    EXPECT_EQ(1, gcap.fPreviewing);
    EXPECT_EQ(1, gcap.fPreviewGraphBuilt);
}

TEST_F(QuickResolution, StillListChoosesTheStillFormatAndSnapShotWritesIt) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    HWND dlg = Open();
    ASSERT_NE(nullptr, dlg);
    EXPECT_EQ(1, fUseStillPin);
    EXPECT_EQ(kStills, Items(IDC_QR_STILLLIST));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dlg, IDC_QR_STILLLIST)));
    EXPECT_EQ(0, Selected(IDC_QR_STILLLIST));

    ASSERT_NO_FATAL_FAILURE(Choose(IDC_QR_STILLLIST, "640 x 480 - MJPG"));
    ASSERT_TRUE(Pump([] { return nStillFormatIndex.load() == 4; }, 5000));
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(FramesFlow());

    SendMessageA(GetDlgItem(dlg, IDC_QR_SNAPSHOT), BM_CLICK, 0, 0);
    EXPECT_TRUE(Pump([&] { return !Images().empty(); }, 15000)) << "no picture written";
    const Strings images = Images();
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ("IMG_0001.jpg", images[0]);
}

}  // namespace
