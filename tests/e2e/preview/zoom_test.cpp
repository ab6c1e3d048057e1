// Digital zoom through the camera's registers, the overlay that shows the
// factor, and the scrolling status text, driven from outside the program.
#include <windows.h>

#include <string>

#include "preview_fixture.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"

namespace previewtest {
namespace {

std::string Settings(const std::string& extra) {
    return "[Preview]\r\nS3DelayTime=1500\r\nS3PNPDelayTime=2000\r\nStreamCheckTime=1500\r\n" + extra;
}

HWND FindOverlay(DWORD pid) {
    for (HWND w : tdrive::TopLevelWindows(pid))
        if (tdrive::ClassOf(w) == "MY_OVRELAY_CLASS" && tdrive::IsVisible(w)) return w;
    return nullptr;
}

// Pixels of the pattern's bright yellow format label ("RGB24 640x480"):
// the colour bars move, the label stays centred, so its area tells the
// magnification.
int LabelPixels(const Picture& p) {
    int n = 0;
    for (unsigned px : p.pixels) n += (px & 0xFFFFFF) == 0xFFFF00;
    return n;
}

class Zoom : public PreviewApp {
protected:
    void StartCamera1(const std::string& extra) {
        WriteIni("Tessarin.ini", Settings(extra));
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(TraceReaches("Start Preview Ready", 1));
    }
    void Steps(UINT command, int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(tdrive::PostCommand(main_, command));
    }
};

// Magnifying to 2.00x shows the centred quarter of the frame; the overlay
// says so over the video's corner, follows the window and goes after two
// seconds; the factor stops at 4.00x and at 1.00x.
TEST_F(Zoom, StepsMagnifyThePictureAndTheOverlayFollowsTheWindow) {
    ASSERT_NO_FATAL_FAILURE(StartCamera1("OverlayZoom=1\r\n"));
    // The first frame must be on the screen before it can be compared.
    Picture before;
    ASSERT_TRUE(tdrive::WaitFor([&] { return LabelPixels(before = Grab("zoom-before")) > 1000; }, kWait, 200))
        << "no format label in the picture\n"
        << Diagnose();

    ASSERT_NO_FATAL_FAILURE(Steps(IDM_ZOOM_IN, 100));
    ASSERT_TRUE(TraceReaches("DigitalZoom(2): zoom 200", 1))
        << "no zoom step reached the camera (is its driver package installed?)";
    HWND overlay = nullptr;
    ASSERT_TRUE(tdrive::WaitFor([&] { return (overlay = FindOverlay(proc_.pid())) != nullptr; }, kWait)) << Diagnose();
    POINT corner = {8, 3};
    ClientToScreen(main_, &corner);
    RECT rc;
    GetWindowRect(overlay, &rc);
    EXPECT_EQ(corner.x, rc.left);
    EXPECT_EQ(corner.y, rc.top);
    EXPECT_NE(0, GetWindowLongA(overlay, GWL_EXSTYLE) & WS_EX_TRANSPARENT) << "the overlay takes the mouse";

    // The frame is magnified: the label covers much more of the window.
    const int label = LabelPixels(before);
    ASSERT_GT(label, 1000) << "no format label in the picture";
    Picture after;
    EXPECT_TRUE(tdrive::WaitFor([&] { return LabelPixels(after = Grab("zoom-200")) > 2 * label; }, kWait, 200))
        << "the picture did not change with the zoom: label " << label << " -> " << LabelPixels(after);

    // Another step while it shows, then a moved window: it follows.
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_ZOOM_IN));
    ASSERT_TRUE(TraceReaches("DigitalZoom(2): zoom 201", 1));
    SetWindowPos(main_, nullptr, 120, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_TRUE(tdrive::WaitFor(
        [&] {
            overlay = FindOverlay(proc_.pid());
            POINT c = {8, 3};
            ClientToScreen(main_, &c);
            RECT r;
            return overlay && GetWindowRect(overlay, &r) && r.left == c.x && r.top == c.y;
        },
        kWait))
        << "the overlay did not follow the window\n"
        << Diagnose();
    EXPECT_TRUE(tdrive::WaitFor([&] { return FindOverlay(proc_.pid()) == nullptr; }, 6000))
        << "the overlay stayed beyond its two seconds";

    ASSERT_NO_FATAL_FAILURE(Steps(IDM_ZOOM_IN, 250));
    ASSERT_TRUE(TraceReaches("DigitalZoom(2): zoom 400", 51, 60000));
    ASSERT_NO_FATAL_FAILURE(Steps(IDM_ZOOM_OUT, 301));
    ASSERT_TRUE(TraceReaches("DigitalZoom(1): zoom 100", 2, 60000));
    Picture back;
    EXPECT_TRUE(tdrive::WaitFor([&] { return LabelPixels(back = Grab("zoom-back")) < label * 6 / 5; }, kWait, 200))
        << "1.00x does not show the whole frame again: label " << label << " -> " << LabelPixels(back);
}

// Without OverlayZoom the steps still zoom, and nothing floats over the video.
TEST_F(Zoom, WithoutTheOverlaySettingNothingIsShown) {
    ASSERT_NO_FATAL_FAILURE(StartCamera1(""));
    ASSERT_NO_FATAL_FAILURE(Steps(IDM_ZOOM_IN, 20));
    ASSERT_TRUE(TraceReaches("DigitalZoom(2): zoom 120", 1)) << Diagnose();
    EXPECT_EQ(nullptr, FindOverlay(proc_.pid()));
}

// A driver that answers the zoom register read with success but only part
// of the answer: the step starts from 1.00x, not from the request's own
// bytes read back (the register number, 2.57x).
TEST_F(Zoom, ShortRegisterAnswerStartsFromOneTimes) {
    ASSERT_TRUE(rig::SetShortRegisterReads(true));
    struct Reset {
        ~Reset() { rig::SetShortRegisterReads(false); }
    } reset;
    ASSERT_NO_FATAL_FAILURE(StartCamera1(""));
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_ZOOM_IN));
    ASSERT_TRUE(TraceReaches("DigitalZoom(2): zoom ", 1)) << Diagnose();
    EXPECT_EQ(1, TraceCount("DigitalZoom(2): zoom 101")) << Trace();
}

// The scrolling text moves right a character per tick and starts over at
// the edge; a text wider than the pane stays put, cut by it.
TEST_F(Zoom, ScrollingTextMovesAndStartsOver) {
    WriteIni("Tessarin.ini", Settings("ScrollingCtl=2\r\nScrollingTime=50\r\nScrollingText=Hello\r\n"));
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string seen;
    ASSERT_TRUE(tdrive::WaitFor([&] { return (seen = Status()).find("Hello") >= 5; }, kWait, 20)) << seen;
    // Blanks grow until the text reaches the pane's edge, then start over.
    ASSERT_TRUE(tdrive::WaitFor([&] { return (seen = Status()).find("Hello") >= 40; }, 30000, 20)) << seen;
    ASSERT_TRUE(tdrive::WaitFor([&] { return (seen = Status()).find("Hello") <= 2; }, 60000, 20)) << seen;
    ASSERT_NO_FATAL_FAILURE(Exit());

    const std::string longText(255, 'x');
    WriteIni("Tessarin.ini", Settings("ScrollingCtl=2\r\nScrollingTime=50\r\nScrollingText=" + longText + "\r\n"));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(tdrive::WaitFor([&] { return (seen = Status()).rfind("xxxx", 0) == 0; }, kWait, 20)) << seen;
    Sleep(300);  // several ticks
    EXPECT_EQ(0u, Status().find('x'));
}

}  // namespace
}  // namespace previewtest
