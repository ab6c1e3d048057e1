#include <gtest/gtest.h>

#include "tests/e2e/explore/engine.h"
#include "tests/e2e/explore/model.h"

namespace explore {
namespace {

// A model as at a first start, a step taken.
Model Fresh() {
    Model m;
    m.Started();
    m.step = 1;
    return m;
}

TEST(ExploreModel, AudioDeviceCommandReopensTheOpenCamera) {
    // A busy camera reopened by the microphone's command fails, and its
    // error is explained: no picture is expected.
    Model m = Fresh();
    m.busy[1] = true;  // "busy 1"
    m.step = 5;
    m.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_TRUE(m.spoiled[1]);
    EXPECT_FALSE(m.MustShow());
    EXPECT_TRUE(m.BoxExplained("Cannot start the camera"));
    // A healthy camera is reopened and chosen: its picture is expected, and
    // it is the one a close keeps.
    Model h = Fresh();
    h.Plug(2);
    h.Plug(1);
    h.current = 2;
    h.ambiguous = true;
    h.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_EQ(2, h.current);
    EXPECT_EQ(2, h.saved);
    EXPECT_FALSE(h.ambiguous);
    EXPECT_TRUE(h.MustShow());
    // A failed start waiting for the camera is used up by that reopen.
    Model f = Fresh();
    f.FailRuns(1, 1);
    f.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_EQ(0, f.failPending[1]);
    // No microphone there, or another slot: nothing is reopened.
    Model n = Fresh();
    n.FailRuns(1, 1);
    n.micListed = false;
    n.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    n.micListed = true;
    n.Command(IDM_AUDIO_DEVICE_FIRST + 1, "ok", 0, "");
    EXPECT_EQ(1, n.failPending[1]);
}

TEST(ExploreModel, AudioDeviceCommandWithoutAKnownOpenCameraExplainsItsBox) {
    // No camera plugged, or the account does not know which one is open
    // (perhaps none): the microphone's command may open no camera and show
    // "Preview Off"; nothing else about the account changes.
    Model none = Fresh();
    none.plugged[1] = none.plugged[2] = false;
    none.Started();
    Model unknown = Fresh();
    unknown.current = 0;
    unknown.ambiguous = true;
    for (Model* m : {&none, &unknown}) {
        m->step = 5;
        m->Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
        EXPECT_TRUE(m->BoxExplained("Preview Off"));
        EXPECT_EQ(0, m->current);
    }
}

TEST(ExploreModel, DeviceCommandsPickFromTheDevicesListedNow) {
    struct Case {
        const char* what;
        bool plugged1, plugged2, analog;
        unsigned id;
        int opened;
    } cases[] = {
        {"both cameras, the first slot", true, true, false, IDM_VIDEO_DEVICE_FIRST, 1},
        {"camera 1 gone: the first slot is camera 2", false, true, false, IDM_VIDEO_DEVICE_FIRST, 2},
        {"camera 1 gone: the second slot is the analog device", false, true, true, IDM_VIDEO_DEVICE_FIRST + 1, kAnalog},
        {"an empty slot: the open device stays", true, false, false, IDM_VIDEO_DEVICE_FIRST + 1, 1},
    };
    for (const Case& c : cases) {
        Model m = Fresh();  // the listing at the start: both cameras
        m.plugged[1] = c.plugged1;
        m.plugged[2] = c.plugged2;
        m.analogListed = c.analog;
        m.step = 7;
        m.Command(c.id, "ok", 0, "");
        EXPECT_EQ(c.opened, m.current) << c.what;
    }
}

TEST(ExploreModel, DeviceCommandAfterACameraCameUnannouncedIsNotJudgedByAGuess) {
    // Camera 2 unplugged, then plugged while the system slept, and a quiet
    // wake-up: the program's list may lack it, so slot 2 may be empty and
    // the command may change nothing. Neither the open camera nor the
    // choice a start opens again is known.
    auto pluggedAsleep = [] {
        Model m = Fresh();
        m.Unplug(2);
        m.suspended = true;
        m.Plug(2);
        m.Resume(false);
        m.step = 10;
        return m;
    };
    Model m = pluggedAsleep();
    m.Command(IDM_VIDEO_DEVICE_FIRST + 1, "ok", 0, "");
    EXPECT_EQ(0, m.current);
    EXPECT_FALSE(m.MustShow());
    m.Started();
    EXPECT_EQ(0, m.current);
    // A slot that names the same device either way is judged as ever.
    Model first = pluggedAsleep();
    first.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_EQ(1, first.current);
    EXPECT_TRUE(first.MustShow());
    // Any device notice makes the program list the devices again.
    Model noticed = pluggedAsleep();
    noticed.ListExtra(kAnalog, true);
    noticed.Command(IDM_VIDEO_DEVICE_FIRST + 1, "ok", 0, "");
    EXPECT_EQ(2, noticed.current);
    EXPECT_EQ(2, noticed.saved);
    EXPECT_TRUE(noticed.MustShow());
}

TEST(ExploreModel, AnnouncedRemovalClosesTheOpenAnalogDeviceButNotTheMpeg2Camera) {
    // The analog device chosen, then taken away: the program closes it, and
    // its return opens nothing by itself, so no device is known open. The
    // MPEG-2 camera stays open through its removal; once another camera is
    // chosen, a command for its gone slot changes nothing, and a close keeps
    // that camera.
    Model m = Fresh();
    m.ListExtra(kAnalog, true);
    m.Command(IDM_VIDEO_DEVICE_FIRST + 2, "ok", 0, "");
    ASSERT_EQ(kAnalog, m.current);
    m.step = 10;
    m.ListExtra(kAnalog, false);
    EXPECT_EQ(0, m.current);
    EXPECT_TRUE(m.BoxExplained("Preview Off"));
    m.ListExtra(kAnalog, true);
    EXPECT_EQ(0, m.current);
    m.step = 20;
    // With nothing known open, the microphone's command may fail: explained.
    m.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_TRUE(m.BoxExplained("Preview Off"));

    Model p = Fresh();
    p.Command(IDM_VIDEO_DEVICE_FIRST + 1, "ok", 0, "");  // camera 2 chosen
    p.ListExtra(kMpeg2, true);
    p.Command(IDM_VIDEO_DEVICE_FIRST + 2, "ok", 0, "");
    EXPECT_EQ(kMpeg2, p.current);
    p.ListExtra(kMpeg2, false);
    EXPECT_EQ(kMpeg2, p.current);  // stays open: its removal names no path of it
    {
        // Open, it takes the Preview toggle, and a camera's arrival beside
        // it changes nothing.
        Model k = p;
        k.Command(IDM_PREVIEW, "ok", 0, "");
        EXPECT_TRUE(k.previewKnown);
        EXPECT_FALSE(k.previewWanted);
        k.plugged[1] = false;  // "unplug 1"
        k.Plug(1);
        EXPECT_EQ(kMpeg2, k.current);
        EXPECT_FALSE(k.MustShow());
    }
    p.Command(IDM_VIDEO_DEVICE_FIRST + 1, "ok", 0, "");
    p.Command(IDM_VIDEO_DEVICE_FIRST + 2, "ok", 0, "");  // an empty slot now
    EXPECT_EQ(2, p.current);
    EXPECT_EQ(2, p.saved);
    p.Started();
    EXPECT_EQ(2, p.current);
}

TEST(ExploreModel, BusyAndStalledCameraMayBeGivenUpOn) {
    // Busy and stalled, in either order: the stream check's reopen fails,
    // and the camera's picture is no longer expected once it flows again.
    for (bool busyFirst : {true, false}) {
        Model m = Fresh();
        if (busyFirst) m.MakeBusy(1);
        m.Stall(1);
        if (!busyFirst) m.MakeBusy(1);
        m.stalled[1] = false;  // "flow 1"
        EXPECT_FALSE(m.MustShow()) << busyFirst;
        // Chosen again once free, it shows.
        m.busy[1] = false;
        m.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
        EXPECT_TRUE(m.MustShow()) << busyFirst;
    }
    // Busy alone, the open camera keeps delivering.
    Model b = Fresh();
    b.MakeBusy(1);
    EXPECT_TRUE(b.MustShow());
}

TEST(ExploreModel, PreviewToggleWithoutAKnownOpenDeviceMakesTheWishUnknown) {
    Model m = Fresh();
    m.Command(IDM_PREVIEW, "ok", 0, "");
    EXPECT_FALSE(m.previewWanted);
    EXPECT_TRUE(m.previewKnown);
    m.Command(IDM_PREVIEW, "ok", 0, "");
    EXPECT_TRUE(m.MustShow());
    // Which device is open is not known (an arrival while the camera
    // stalled): the toggle may or may not have flipped the wish.
    for (int troubled : {0, 1, 2}) {
        Model u = Fresh();
        if (troubled == 0) u.current = 0, u.ambiguous = true;
        if (troubled == 1) u.spoiled[1] = true;  // the program gave up on it
        if (troubled == 2) u.plugged[1] = false;
        u.Command(IDM_PREVIEW, "ok", 0, "");
        EXPECT_FALSE(u.previewKnown) << troubled;
        // Even once the camera is there again, no picture is expected.
        u.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
        EXPECT_FALSE(u.MustShow()) << troubled;
        // A start wants the preview again.
        u.ambiguous = false;
        u.plugged[1] = true;
        u.Started();
        EXPECT_TRUE(u.previewKnown);
        EXPECT_TRUE(u.MustShow()) << troubled;
    }
}

TEST(ExploreModel, ArrivalBesideATroubledCameraMayOpenEither) {
    for (int trouble : {0, 1, 2, 3}) {
        Model m = Fresh();
        m.plugged[2] = false;  // "unplug 2"
        if (trouble == 1) m.stalled[1] = true;
        if (trouble == 2) m.busy[1] = true;
        if (trouble == 3) m.spoiled[1] = true;
        m.Plug(2);
        if (trouble == 0) {
            // A camera that delivers stays open.
            EXPECT_EQ(1, m.current);
            EXPECT_FALSE(m.ambiguous);
            EXPECT_TRUE(m.MustShow());
        } else {
            EXPECT_EQ(0, m.current) << trouble;
            EXPECT_TRUE(m.ambiguous) << trouble;
            EXPECT_FALSE(m.MustShow()) << trouble;
        }
    }
    // While recording, nothing switches.
    Model r = Fresh();
    r.plugged[2] = false;
    r.stalled[1] = true;
    r.recording = true;
    r.Plug(2);
    EXPECT_EQ(1, r.current);
}

TEST(ExploreModel, CamerasAnnouncedAtAWakeUpAreArrivals) {
    // Camera 1 unplugged, then a wake-up notice without a sleep that
    // announces the plugged camera 2: the program, with no camera open,
    // opens camera 2.
    Model m = Fresh();
    m.plugged[1] = false;  // "unplug 1"
    m.Resume(true);
    EXPECT_EQ(2, m.current);
    EXPECT_TRUE(m.ambiguous);
    EXPECT_TRUE(m.MustShow());
    // Camera 1's return beside the stalled camera 2 may open either.
    Model s = Fresh();
    s.Stall(2);
    s.plugged[1] = false;
    s.Resume(true);
    s.Plug(1);
    EXPECT_EQ(0, s.current);
    EXPECT_FALSE(s.MustShow());
    // A quiet wake-up without a sleep changes nothing.
    Model q = Fresh();
    q.plugged[1] = false;
    q.Resume(false);
    EXPECT_EQ(1, q.current);
    // After a sleep the program itself opens the first listed camera.
    Model w = Fresh();
    w.suspended = true;
    w.plugged[1] = false;
    w.Resume(false);
    EXPECT_EQ(2, w.current);
    EXPECT_FALSE(w.suspended);
}

TEST(ExploreModel, WakeUpsStandInIsNotKnownOnceADeviceComesOrGoesBeforeItsCheck) {
    // Camera 2 chosen, the analog device listed; camera 2 unplugged during
    // a sleep. The wake-up's check opens the first device listed then: not
    // camera 1 if it went meanwhile (the analog device then stays open when
    // it comes back), and not the stand-in if a camera arrives first.
    auto wokeWithoutCamera2 = [] {
        Model m = Fresh();
        m.ListExtra(kAnalog, true);
        m.Command(IDM_VIDEO_DEVICE_FIRST + 1, "ok", 0, "");
        m.suspended = true;
        m.Unplug(2);
        m.Resume(false);
        EXPECT_EQ(1, m.current);
        return m;
    };
    Model gone = wokeWithoutCamera2();
    gone.Unplug(1);
    gone.Plug(1);
    EXPECT_EQ(0, gone.current);
    EXPECT_FALSE(gone.MustShow());

    Model arrived = wokeWithoutCamera2();
    arrived.Plug(2);
    EXPECT_EQ(0, arrived.current);
    EXPECT_FALSE(arrived.MustShow());

    // A Preview click before the check may find no device open yet, and do
    // nothing: the wish is not known.
    Model clicked = wokeWithoutCamera2();
    clicked.Command(IDM_PREVIEW, "", 0, "");
    EXPECT_FALSE(clicked.previewKnown);
    EXPECT_FALSE(clicked.MustShow());

    // A device that leaves the stand-in first in the list changes nothing;
    // the user's choice makes the open device known again.
    Model kept = wokeWithoutCamera2();
    kept.ListExtra(kAnalog, false);
    EXPECT_EQ(1, kept.current);
    EXPECT_TRUE(kept.MustShow());
    kept.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
    kept.Unplug(1);
    kept.Plug(1);
    EXPECT_EQ(1, kept.current);
    EXPECT_TRUE(kept.MustShow());
}

TEST(ExploreModel, ArrivalActedOnWantsThePreview) {
    // Preview off, the camera unplugged and plugged again: the program opens
    // it with its preview wanted, so the next Preview click turns it off.
    Model m = Fresh();
    m.Command(IDM_PREVIEW, "", 0, "");
    ASSERT_FALSE(m.previewWanted);
    m.plugged[1] = false;  // "unplug 1"
    m.Plug(1);
    EXPECT_TRUE(m.previewKnown);
    EXPECT_TRUE(m.previewWanted);
    EXPECT_TRUE(m.MustShow());
    m.Command(IDM_PREVIEW, "", 0, "");
    EXPECT_FALSE(m.previewWanted);
    EXPECT_FALSE(m.MustShow());
    // A notice for the open camera, plugged all along, leaves the wish.
    Model o = Fresh();
    o.Command(IDM_PREVIEW, "", 0, "");
    o.Plug(1);
    EXPECT_TRUE(o.previewKnown);
    EXPECT_FALSE(o.previewWanted);
    // While suspended the notice may come at the wake-up, or not at all.
    Model s = Fresh();
    s.Command(IDM_PREVIEW, "", 0, "");
    s.plugged[1] = false;
    s.suspended = true;
    s.Plug(1);
    EXPECT_FALSE(s.previewKnown);
}

TEST(ExploreModel, RecordingBegunOnAStalledCameraHasNoKnownLength) {
    // Its video is timed from the first frame, which comes at the flow.
    Model m = Fresh();
    m.stalled[1] = true;  // "stall 1"
    ASSERT_TRUE(m.Command(IDM_START_CAPTURE, "ok", 1, ""));
    EXPECT_FALSE(m.RecordingLengthKnown());
    // So is one the account did not expect, learnt of from the program.
    Model u = Fresh();
    u.stalled[1] = true;
    u.RecordingStarted();
    EXPECT_FALSE(u.RecordingLengthKnown());
    // One the account did not expect at all, learnt of from the status
    // bar, has no known length, even where the account knows of no stall
    // (it does not know which camera records, nor since when it delivers).
    Model l = Fresh();
    l.current = 0;
    l.RecordingLearnt();
    EXPECT_TRUE(l.recording);
    EXPECT_FALSE(l.RecordingLengthKnown());
    Model k = Fresh();
    k.RecordingLearnt();
    EXPECT_FALSE(k.RecordingLengthKnown());
    // A camera that delivers when the recording begins gives its length.
    Model f = Fresh();
    ASSERT_TRUE(f.Command(IDM_START_CAPTURE, "ok", 1, ""));
    EXPECT_TRUE(f.RecordingLengthKnown());
}

TEST(ExploreModel, StartWithABusyCameraExplainsItsErrorBox) {
    // "busy 1" long before, then close and start: the start fails to open
    // camera 1 and says so.
    Model m = Fresh();
    m.MakeBusy(1);
    m.step = 40;
    m.Started();
    EXPECT_TRUE(m.BoxExplained("Resource in use."));
    EXPECT_FALSE(m.MustShow());
    // Where the account does not know which camera a start opens, a busy
    // listed camera is a cause too.
    Model a = Fresh();
    a.MakeBusy(2);
    a.ambiguous = true;
    a.step = 40;
    a.Started();
    EXPECT_EQ(0, a.current);
    EXPECT_TRUE(a.BoxExplained("Resource in use."));
    // A start with healthy cameras explains nothing.
    Model h = Fresh();
    h.step = 40;
    h.Started();
    EXPECT_FALSE(h.BoxExplained("Resource in use."));
}

TEST(ExploreModel, PreviewToggleOfACameraAskedToFailExplainsItsErrorBox) {
    // Camera 1 asked to fail its next start long before, then the preview
    // is switched off and on: the start of its graph fails and says so.
    for (bool failing : {false, true}) {
        Model m = Fresh();
        if (failing) m.FailRuns(1, 1);
        m.step = 40;
        m.Command(IDM_PREVIEW, "ok", 0, "");
        m.step = 41;
        m.Command(IDM_PREVIEW, "ok", 0, "");
        EXPECT_EQ(failing, m.BoxExplained("Please check the device connection")) << failing;
        // Where the account does not know which camera is open, a listed
        // camera asked to fail is a cause too.
        Model a = Fresh();
        a.current = 0;
        a.ambiguous = true;
        if (failing) a.FailRuns(2, 1);
        a.step = 40;
        a.Command(IDM_PREVIEW, "ok", 0, "");
        EXPECT_EQ(failing, a.BoxExplained("Please check the device connection")) << failing;
    }
}

TEST(ExploreModel, StartWithoutTheChosenCameraOpensAStandInForLaterStarts) {
    // Camera 1 chosen but unplugged at a start: camera 2 opens in its place.
    Model m = Fresh();
    m.plugged[1] = false;
    m.Started();
    EXPECT_EQ(2, m.current);
    EXPECT_TRUE(m.MustShow());
    // Camera 1 comes back beside the open camera 2; at the next start the
    // program may open either: no check judges which.
    m.Plug(1);
    EXPECT_EQ(2, m.current);
    m.Started();
    EXPECT_EQ(0, m.current);
    // Choosing a camera makes the choice the user's again.
    m.Command(IDM_VIDEO_DEVICE_FIRST, "", 0, "");
    m.Started();
    EXPECT_EQ(1, m.current);
}

TEST(ExploreModel, PictureAfterAChoiceIsNoLongerJudgedAsTheStarts) {
    // Started again with camera 1, the user's choice: the first check of its
    // picture stands for the start, also when it comes steps later.
    Model m = Fresh();
    m.restarted = true;
    m.Started();
    EXPECT_EQ(3, m.PictureInvariant());
    m.Stall(1);
    m.stalled[1] = false;
    EXPECT_EQ(3, m.PictureInvariant());
    // A camera the user chooses before that check (camera 2, once camera 1
    // is gone) is judged as the preview, and so is the camera the audio
    // device command reopens.
    struct Road {
        const char* name;
        unsigned id;
        bool unplugFirst;
    } roads[] = {
        {"video device command", IDM_VIDEO_DEVICE_FIRST, true},
        {"audio device command", IDM_AUDIO_DEVICE_FIRST, false},
    };
    for (const Road& r : roads) {
        Model n = Fresh();
        n.restarted = true;
        n.Started();
        if (r.unplugFirst) n.plugged[1] = false;
        n.Command(r.id, "", 0, "");
        EXPECT_TRUE(n.MustShow()) << r.name;
        EXPECT_EQ(2, n.PictureInvariant()) << r.name;
    }
    // A first start is never judged as a start again.
    EXPECT_EQ(2, Fresh().PictureInvariant());
}

TEST(ExploreModel, CancelledCaptureFileDialogLeavesNoFileAndStartAsksAgain) {
    Model m = Fresh();
    EXPECT_FALSE(m.FileDialogFirst(IDM_START_CAPTURE));
    m.Command(IDM_SET_CAPTURE_FILE, "ok", 1, "clip.avi");
    EXPECT_EQ("clip.avi", m.captureName);
    m.Command(IDM_SET_CAPTURE_FILE, "cancel", 1, "clip.avi");
    EXPECT_EQ("", m.captureName);
    // Start Capture asks for the file first, and records to what it was given.
    EXPECT_TRUE(m.FileDialogFirst(IDM_START_CAPTURE));
    Model cancelled = m;
    EXPECT_FALSE(cancelled.Command(IDM_START_CAPTURE, "cancel", 1, "capture.avi"));
    EXPECT_EQ("", cancelled.captureName);
    EXPECT_TRUE(m.FileDialogFirst(IDM_SET_CAPTURE_FILE));
    EXPECT_TRUE(m.Command(IDM_START_CAPTURE, "ok", 2, "capture.avi"));
    EXPECT_EQ("capture.avi", m.captureName);
    // A recording ignores Set Capture File: no dialog is waited for.
    EXPECT_FALSE(m.FileDialogFirst(IDM_SET_CAPTURE_FILE));
    // A dialog that never came changes nothing.
    Model none = Fresh();
    none.Command(IDM_SET_CAPTURE_FILE, "cancel", 0, "clip.avi");
    EXPECT_EQ("capture.avi", none.captureName);
}

TEST(ExploreModel, RenderErrorOfAnMpeg2RecordingIsExplainedOnlyThere) {
    const std::string box = kCannotRenderVideo;
    // The MPEG-2 camera recorded as AVI.
    Model m = Fresh();
    m.mpeg2Listed = true;
    m.step = 2;
    m.Command(IDM_VIDEO_DEVICE_FIRST + 2, "ok", 0, "");
    ASSERT_EQ(kMpeg2, m.current);
    m.step = 20;
    EXPECT_FALSE(m.BoxExplained(box));
    EXPECT_FALSE(m.Command(IDM_START_CAPTURE, "ok", 1, ""));
    EXPECT_TRUE(m.BoxExplained(box));
    EXPECT_FALSE(m.BoxExplained("Cannot render video preview stream"));
    m.step = 23;
    EXPECT_FALSE(m.BoxExplained(box));
    // A camera recorded as MPEG-2.
    Model c = Fresh();
    c.mpeg2Mode = true;
    c.step = 20;
    c.Command(IDM_START_CAPTURE, "ok", 1, "");
    EXPECT_TRUE(c.BoxExplained(box));
    // A camera recorded as AVI, or a build that never ran (the file dialog
    // cancelled): no such box has a cause.
    Model a = Fresh();
    a.step = 20;
    EXPECT_TRUE(a.Command(IDM_START_CAPTURE, "ok", 1, ""));
    EXPECT_FALSE(a.BoxExplained(box));
    Model n = m;
    n.captureName = "";
    n.step = 40;
    n.Command(IDM_START_CAPTURE, "cancel", 1, "");
    EXPECT_FALSE(n.BoxExplained(box));
}

TEST(ExploreModel, FailedStartsAreUsedUpOnlyByOpensThatSurelyRun) {
    // "failrun 2 1", then camera 2 unplugged and plugged again: the
    // program may act on the arrival late or not at all (gone again), so
    // the failure may still wait for the user's choice of it.
    Model m = Fresh();
    m.FailRuns(2, 1);
    m.plugged[2] = false;
    m.plugged[1] = false;
    m.current = 0;
    m.Plug(2);
    EXPECT_EQ(2, m.current);
    EXPECT_FALSE(m.MustShow());
    m.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");  // this open may give up
    EXPECT_EQ(2, m.current);
    EXPECT_FALSE(m.MustShow());
    EXPECT_TRUE(m.BoxExplained("Please check the device connection"));
    m.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");  // no failure can be left
    EXPECT_TRUE(m.MustShow());
    // Several failed starts: each open that runs uses up at least one.
    Model k = Fresh();
    k.FailRuns(1, 3);
    for (int i = 0; i < 3; ++i) {
        k.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
        EXPECT_FALSE(k.MustShow()) << i;
    }
    k.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_TRUE(k.MustShow());
    // With the preview off, or not known to be on, a choice opens the
    // camera without starting it: the failure waits, and the recording
    // that starts the camera next fails with a box that has its cause.
    for (const bool known : {true, false}) {
        Model p = Fresh();
        p.Command(IDM_PREVIEW, "ok", 0, "");
        ASSERT_FALSE(p.previewWanted);
        p.previewKnown = known;
        p.step = 3;
        p.FailRuns(1, 1);
        for (int i = 0; i < 2; ++i) p.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
        EXPECT_EQ(1, p.failPending[1]) << known;
        p.step = 20;
        EXPECT_FALSE(p.Command(IDM_START_CAPTURE, "ok", 1, "capture.avi")) << known;
        EXPECT_TRUE(p.BoxExplained("Stop Record  General failure.  ")) << known;
    }
    // A busy camera cannot join the graph: its open runs nothing, and the
    // failure waits until the camera is free.
    Model b = Fresh();
    b.FailRuns(1, 1);
    b.MakeBusy(1);
    b.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_EQ(1, b.failPending[1]);
    b.busy[1] = false;  // "free 1"
    b.step = 10;
    b.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_FALSE(b.MustShow());
    EXPECT_TRUE(b.BoxExplained("Please check the device connection"));
    b.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_TRUE(b.MustShow());
}

// Each step of a road, then whether a recording begun after it carries sound.
enum class Road { Toggle, ChooseCamera, MicOff, MicOn, Unplug1, Plug1, Stall1, NextStep };

bool SoundAfter(std::initializer_list<Road> road) {
    Model m = Fresh();
    for (Road r : road) {
        ++m.step;
        switch (r) {
            case Road::Toggle:
                m.Command(IDM_CAPTURE_AUDIO, "ok", 0, "");
                break;
            case Road::ChooseCamera:
                m.Command(IDM_VIDEO_DEVICE_FIRST, "ok", 0, "");
                break;
            case Road::MicOff:
                m.micListed = false;
                break;
            case Road::MicOn:
                m.micListed = true;
                break;
            case Road::Unplug1:
                m.plugged[1] = false;
                break;
            case Road::Plug1:
                m.Plug(1);
                break;
            case Road::Stall1:
                m.stalled[1] = true;
                break;
            case Road::NextStep:
                m.MayReopenUnseen();
                break;
        }
    }
    m.stalled[1] = false;
    EXPECT_TRUE(m.Command(IDM_START_CAPTURE, "ok", 1, "capture.avi"));
    return m.recordingAudio;
}

TEST(ExploreModel, SoundIsExpectedOnlyWhenTheCameraWasOpenedWithTheMicrophoneAndTheMarkOn) {
    using R = Road;
    struct Case {
        const char* what;
        std::initializer_list<Road> road;
        bool sound;
    } cases[] = {
        {"a first start with the microphone", {}, true},
        {"Capture Audio off", {R::Toggle}, false},
        // ConnectAudio=yes marks Capture Audio again at every open.
        {"off, the camera opened again", {R::Toggle, R::ChooseCamera}, true},
        {"off, opened again, off", {R::Toggle, R::ChooseCamera, R::Toggle}, false},
        // The mark flips also while no microphone is there.
        {"off with the microphone gone, back, opened", {R::MicOff, R::Toggle, R::MicOn, R::ChooseCamera}, true},
        {"toggled twice with the microphone gone", {R::MicOff, R::Toggle, R::Toggle, R::MicOn}, true},
        // The microphone is bound when the camera opens, not later.
        {"opened without the microphone, listed again", {R::MicOff, R::ChooseCamera, R::MicOn}, false},
        // A video device command keeps the microphone the program holds:
        // after an open without one, that may be none.
        {"listed again, the camera chosen", {R::MicOff, R::ChooseCamera, R::MicOn, R::ChooseCamera}, false},
        {"gone, the camera chosen", {R::MicOff, R::ChooseCamera}, false},
        {"gone after the open", {R::MicOff}, true},
        // An arrival may or may not reopen: with the microphone gone then,
        // the sound is not known, so none is expected.
        {"a replug while the microphone is gone", {R::Unplug1, R::MicOff, R::Plug1, R::MicOn}, false},
        {"a replug with the microphone there", {R::Unplug1, R::Plug1}, true},
        // A stalled camera is reopened between steps.
        {"stalled while the microphone is gone", {R::Stall1, R::MicOff, R::NextStep, R::MicOn}, false},
        {"stalled with the microphone there", {R::Stall1, R::NextStep}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.sound, SoundAfter(c.road)) << c.what;
}

// An arrival where the account does not know which device is open (or
// beside a camera that fails to deliver) may open the arriving camera, at
// once or after a later step: with the microphone gone at either moment, a
// recording learnt of later is not known to carry sound.
TEST(ExploreModel, ArrivalThatMayOpenACameraLeavesTheSoundUnknown) {
    enum Mic { kThere, kGoneBefore, kGoneAfter };
    for (bool troubled : {false, true}) {
        for (Mic mic : {kThere, kGoneBefore, kGoneAfter}) {
            Model m = Fresh();
            if (troubled) {
                m.busy[1] = true;
            } else {
                m.current = 0;
                m.ambiguous = true;
            }
            m.plugged[2] = false;  // "unplug 2"
            m.micListed = mic != kGoneBefore;
            m.Plug(2);
            EXPECT_EQ(0, m.current);
            if (mic == kGoneAfter) m.micListed = false;  // "mic off"
            ++m.step;
            m.MayReopenUnseen();
            m.micListed = true;
            m.RecordingLearnt();
            EXPECT_EQ(mic == kThere, m.recordingAudio) << (troubled ? "troubled" : "not known") << " " << mic;
        }
    }
}

TEST(ExploreModel, LateProbesAreExcusedOnlyWhileTheFileDialogIsCreated) {
    EXPECT_TRUE(SentWhileOpening(1500, 1000, 2400));
    EXPECT_TRUE(SentWhileOpening(2400, 1000, 2400));
    EXPECT_FALSE(SentWhileOpening(2401, 1000, 2400));    // after it showed
    EXPECT_FALSE(SentWhileOpening(900, 1000, 2400));     // before the command
    EXPECT_FALSE(SentWhileOpening(1500, 1000, 0));       // it never showed
    EXPECT_FALSE(SentWhileOpening(1500, 0, 0));          // no dialog was opened
    EXPECT_TRUE(SentWhileOpening(5, 0xFFFFFF00u, 100));  // across the tick's wrap
}

}  // namespace
}  // namespace explore
