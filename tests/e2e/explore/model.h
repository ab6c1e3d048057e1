// The explorer's account of the world, free of Windows: what the steps it
// took did to the devices and to the program, as a correct program takes
// them. It changes only by the steps (never by what is observed), so the
// same steps always lead to the same choices and the same checks. Where a
// step leaves open what a correct program does, the account says it does
// not know, and no check judges by a guess.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "resources/resource.h"

namespace explore {

// Devices by the rig's numbers: cameras 1 and 2, the analog device 3, the
// MPEG-2 camera 5 (0: none, or not known).
const int kAnalog = 3, kMpeg2 = 5;

// The error box of a recording whose video stream finds no way to the file:
// an MPEG-2 camera recorded as AVI, or a camera recorded as MPEG-2.
const char kCannotRenderVideo[] = "Cannot render video capture stream";

struct Model {
    bool plugged[3] = {false, true, true};
    bool stalled[3] = {false, false, false};
    // The camera was made to fail (failed starts, busy): the program may
    // have given up on it until it is chosen, replugged or started again.
    bool spoiled[3] = {false, false, false};
    bool busy[3] = {false, false, false};
    // The most failed starts asked for that may still wait for an open:
    // an open that surely runs uses up at least one, one that may not run
    // (an arrival acted on later, or not at all) none for sure.
    int failPending[3] = {0, 0, 0};
    bool micListed = true, analogListed = false, mpeg2Listed = false;
    // The camera was plugged while the system slept and no notice came
    // since: the program's Devices list, made at the last notice, stream
    // restart or start, may not have it yet.
    bool unannounced[3] = {false, false, false};
    int current = 1;  // the device the program should have open
    int saved = 0;    // the device the user last chose (0: none yet), which a close must keep
    // An arrival made the program open another device than the user's
    // choice: which one a later start opens is then not the user's call.
    bool ambiguous = false;
    bool previewWanted = true;
    // Whether previewWanted is known: a Preview toggle flips the program's
    // wish only while a device is open, and the account cannot always tell.
    bool previewKnown = true;
    bool recording = false;
    bool recordingAudio = false;
    // The video's length is not known: the recording began while its
    // camera delivered nothing (the frame-rate fix-up times the video from
    // its first frame, so it lasts the delivery, shorter than the recording
    // by the wait for that frame), or the account learnt of the recording
    // only from the program.
    bool recordingLengthUnknown = false;
    bool suspended = false;
    // A wake-up found the open camera gone: the program opens a stand-in
    // when it checks the stream, a moment after the wake-up. Until a step
    // makes the open device known again, a device that comes or goes may
    // change which one that is, or open a camera before the check does.
    bool wakeOpenPending = false;
    bool mpeg2Mode = false;
    // The program's Capture Audio mark. With ConnectAudio=yes every open of
    // a camera marks it again; an open the account is not sure of leaves it
    // known only when it was marked already.
    bool captureAudio = true;
    bool captureAudioKnown = true;
    // Whether the microphone was listed when the open camera was opened
    // (1, 0, -1: not known): the program binds it at that open only, so a
    // microphone listed again later is not recorded until the next open.
    int micOpened = 1;
    // What the next open binds, where it is not the microphone as listed
    // (the opens by name take the first one listed): a video device command
    // keeps the microphone the program holds (MicKeptByChoice).
    static constexpr int kMicAsListed = 2;
    int micBinds = kMicAsListed;
    bool qrOpen = false;
    // The capture file's name in the user's folder; empty when none is set
    // (a cancelled file dialog clears it, and the next Start Capture asks).
    std::string captureName = "capture.avi";
    int step = 0;             // the step being taken
    int explainedUntil = -1;  // error boxes up to this step have a cause
    // An error box of this very text has a cause up to explainedTextUntil.
    std::string explainedText;
    int explainedTextUntil = -1;
    // No picture has been judged since the last start, and nothing the user
    // chose since stands between it and the next check.
    bool justStarted = true;
    bool restarted = false;  // started again after a close (not the first start)
    // Which invariant the next check of the picture stands for: the camera a
    // start opened again is the one the user last chose; any other picture
    // is the preview's.
    int PictureInvariant() const { return justStarted && restarted && saved == current ? 3 : 2; }

    void Explain(int steps = 3) { explainedUntil = std::max(explainedUntil, step + steps); }
    void ExplainText(const std::string& text, int steps = 1) {
        explainedText = text;
        explainedTextUntil = step + steps;
    }
    bool BoxExplained(const std::string& text) const {
        return step <= explainedUntil || (step <= explainedTextUntil && text == explainedText);
    }

    // The devices in the order the program lists them; without the
    // unannounced cameras, as its list may still stand.
    std::vector<int> Listing(bool withUnannounced = true) const {
        std::vector<int> v;
        for (int c = 1; c <= 2; ++c)
            if (plugged[c] && (withUnannounced || !unannounced[c])) v.push_back(c);
        if (analogListed) v.push_back(kAnalog);
        if (mpeg2Listed) v.push_back(kMpeg2);
        return v;
    }
    bool Listed(int d) const {
        const std::vector<int> l = Listing();
        return std::find(l.begin(), l.end(), d) != l.end();
    }
    static bool Camera(int d) { return d == 1 || d == 2; }
    // Whether device d, the open one, is still there for the program: the
    // MPEG-2 camera stays open through its removal (see ListExtra).
    bool Kept(int d) const { return Listed(d) || d == kMpeg2; }
    bool CurrentOpen() const { return current && Kept(current) && !(Camera(current) && spoiled[current]); }
    // The current camera may fail to deliver: the program may legitimately
    // leave it for a camera that arrives.
    bool CurrentTroubled() const { return Camera(current) && (stalled[current] || busy[current] || spoiled[current]); }
    // Whether the picture of the current camera must be on screen.
    bool MustShow() const {
        return Camera(current) && plugged[current] && !stalled[current] && !spoiled[current] && previewKnown &&
               previewWanted && !recording && !suspended && !mpeg2Mode;
    }
    // The program opens camera c (a choice, a start, or, not surely at
    // once, an arrival or a wake-up): while failed starts may wait for it,
    // the open may give up; once none can, it finds the camera as it is.
    // Only an open that runs the camera's graph uses up a failed start: with
    // no preview wanted the camera is opened but not started, and a busy
    // camera cannot join the graph at all; the failure waits for the next
    // start (a recording, the Preview toggle, an open once it is free).
    void Opens(int c, bool surely = true) {
        if (!Camera(c)) {
            MayHaveOpened();
            return;
        }
        if (failPending[c] > 0) {
            if (surely && !busy[c] && previewKnown && previewWanted) --failPending[c];
            spoiled[c] = true;
        } else {
            spoiled[c] = busy[c];
        }
        // An open that fails may stop before the microphone is bound.
        if (surely && !spoiled[c])
            OpenedWithMicrophoneAsListed();
        else
            MayHaveOpened();
    }
    // A stalled camera is reopened by the program's stream checks, at times
    // the account does not know; while the camera is busy that reopen fails
    // and the program may give up on it.
    void Stall(int n) {
        stalled[n] = true;
        if (busy[n]) spoiled[n] = true;
    }
    void MakeBusy(int n) {
        busy[n] = true;
        if (stalled[n]) spoiled[n] = true;
    }
    int MicrophoneBound() const { return micBinds != kMicAsListed ? micBinds : (micListed ? 1 : 0); }
    void OpenedWithMicrophoneAsListed() {
        captureAudio = true;
        captureAudioKnown = true;
        micOpened = MicrophoneBound();
    }
    // The program may or may not have opened its camera again: what it
    // records is known only where both outcomes agree.
    void MayHaveOpened() {
        captureAudioKnown = captureAudioKnown && captureAudio;
        if (micOpened != MicrophoneBound()) micOpened = -1;
    }
    // A video device command opens the camera with the microphone the
    // program holds, the one of the last open: it binds that one again if it
    // is listed, and none if it is not. After an open without a microphone
    // the program may hold none, or the remembered one's name, which binds
    // once it is listed again: then the sound is not known.
    int MicKeptByChoice() const {
        if (!micListed) return 0;
        return micOpened == 1 ? 1 : -1;
    }
    // Between steps the program reopens a camera that does not deliver (a
    // stalled stream, a failed start) and the camera at a wake-up, unseen.
    // An open the account is not sure has been acted on yet (an arrival
    // where it does not know which device is open, the stand-in a wake-up's
    // check opens) may come after a step too, and bind the microphone
    // listed then.
    void MayReopenUnseen() {
        if (CurrentTroubled() || suspended || wakeOpenPending || (ambiguous && current == 0)) MayHaveOpened();
    }
    // Whether a listed camera may fail its start: one asked to fail, and
    // with `busyFails` also one that is busy.
    bool ListedMayFail(bool busyFails) const {
        for (int c : Listing())
            if (Camera(c) && ((busyFails && busy[c]) || failPending[c] > 0)) return true;
        return false;
    }
    // Whether a recording begun now carries sound.
    bool RecordsSound() const { return captureAudioKnown && captureAudio && micOpened == 1; }
    // Camera n is made to fail its next k starts.
    void FailRuns(int n, int k) {
        failPending[n] += k;
        spoiled[n] = true;
    }
    void Started() {
        const std::vector<int> l = Listing();
        // The user's choice is not there: the first listed device opens in
        // its place and, as after an arrival, becomes what the next start
        // opens.
        const bool standIn = saved && !Listed(saved) && !l.empty();
        current = saved && Listed(saved) ? saved : (l.empty() ? 0 : l[0]);
        if (!saved) saved = current;
        if (ambiguous) current = 0;  // no check judges by a guess
        if (standIn) ambiguous = true;
        previewWanted = true;  // the stored wish is never read back
        previewKnown = true;
        wakeOpenPending = false;
        Announced();
        recording = false;
        mpeg2Mode = false;
        qrOpen = false;
        suspended = false;
        for (int c = 1; c <= 2; ++c) spoiled[c] = busy[c];
        Opens(current);
        // A start that opens a camera that is busy or made to fail ends in
        // the program's error box; where the account does not know which
        // camera opens, any listed camera that may fail is a cause.
        if ((Camera(current) && spoiled[current]) || (current == 0 && ListedMayFail(true))) Explain();
        justStarted = true;
    }

    // The user chose device d: it is opened, and it is the choice a close keeps.
    void OpensChosen(int d) {
        wakeOpenPending = false;
        current = d;
        saved = d;
        ambiguous = false;
        // What shows next is the user's new choice, not what the start opened.
        justStarted = false;
        if (Camera(d)) {
            Opens(d);
            if (spoiled[d]) Explain();
        } else {
            MayHaveOpened();
            Explain();
        }
    }
    // A video device command picks from the program's list, made again
    // at each notice; an empty slot names none and the open device stays.
    // Where a camera came unannounced and the slot names another device
    // with it than without it, what the command chose is not known.
    void ChooseVideo(size_t k) {
        const std::vector<int> l = Listing(), stale = Listing(false);
        const int named = k < l.size() ? l[k] : 0;
        if (named != (k < stale.size() ? stale[k] : 0)) {
            OpenDeviceNotKnown();
            justStarted = false;
            Explain();
            return;
        }
        if (!named) return;
        micBinds = MicKeptByChoice();
        OpensChosen(named);
        micBinds = kMicAsListed;
    }
    // An audio device command reopens the open camera with that microphone,
    // as choosing the camera again does. The rig lists one microphone.
    void ChooseAudio(size_t k) {
        if (k != 0 || !micListed) return;  // no microphone there
        // Without a camera there the command opens none and says so; where
        // the account does not know which device is open, there may be none.
        if (current == 0 || !Listed(current)) {
            Explain();
            return;
        }
        OpensChosen(current);
    }
    // The program flips its wish for the preview only while a device is
    // open; where the account is not sure of that, the wish is unknown. Until
    // a wake-up's check has opened the stand-in, no device may be open yet.
    void TogglePreview() {
        if (CurrentOpen() && !wakeOpenPending)
            previewWanted = !previewWanted;
        else
            previewKnown = false;
        // The toggle may start the camera's graph: a camera asked to fail
        // its starts may answer with the program's error box. Where the
        // account does not know which camera is open, any listed one may.
        if ((Camera(current) && failPending[current] > 0) || (current == 0 && ListedMayFail(false))) Explain();
    }
    // Camera n arrives: the program opens it when the open device is gone
    // (or is that camera); when the open camera fails to deliver, it may
    // open either. An arrival the program acts on opens the camera with its
    // preview wanted, whatever the Preview mark said before: an arrival it
    // may or may not act on leaves a wish for no preview unknown.
    void Plug(int n) {
        const bool wasPlugged = plugged[n];
        plugged[n] = true;
        // Asleep, the system announces nothing.
        if (suspended)
            unannounced[n] = true;
        else
            Announced();
        // With the program's device closed since the wake-up, the arrival
        // may open camera n before the check opens the stand-in.
        if (wakeOpenPending) OpenDeviceNotKnown();
        if (ambiguous && current == 0) {
            // Which device the program has open is not known: it stays so,
            // and the arrival may have opened camera n.
            if (!previewWanted) previewKnown = false;
            MayHaveOpened();
        } else if (!recording && (current == 0 || !Kept(current) || current == n)) {
            if (n != saved) ambiguous = true;
            // A notice for the open camera, plugged all along, changes nothing.
            const bool actedOn = current != n || !wasPlugged;
            current = n;
            Opens(n, false);
            if (actedOn) WantPreviewOnArrival();
        } else if (!recording && CurrentTroubled()) {
            ambiguous = true;
            current = 0;
            if (!previewWanted) previewKnown = false;
            MayHaveOpened();
        }
        Explain(2);
    }
    // The analog device or the MPEG-2 camera is listed or no longer listed,
    // announced as any capture device is. The program closes the analog
    // device when it hears of its removal, and its return is no camera the
    // program opens by itself: which device is open is then not known. The
    // rig's MPEG-2 camera has no device path, so the program cannot tell
    // that its removal is the open device's; it stays open.
    void ListExtra(int d, bool on) {
        if (d == kAnalog) analogListed = on;
        if (d == kMpeg2) mpeg2Listed = on;
        Announced();
        if (wakeOpenPending && (Listing().empty() || Listing()[0] != current)) OpenDeviceNotKnown();
        if (current != d) return;
        Explain();
        if (d == kAnalog && !on) current = 0;
    }
    // The system wakes; with `announce` every plugged camera is announced
    // as arriving after the wake-up message, also after no sleep at all.
    void Resume(bool announce) {
        const bool wasSuspended = suspended;  // a wake-up without a sleep is no wake-up
        suspended = false;
        // Waking with the open camera gone, the program opens the first one
        // listed, as at a start; that is not the user's choice.
        if (wasSuspended && current && !Listed(current) && !Listing().empty()) {
            if (!previewKnown) {
                current = 0;  // whether it reopens is not known
                ambiguous = true;
            } else if (previewWanted) {
                current = Listing()[0];
                ambiguous = current != saved;
                Opens(current, false);
                wakeOpenPending = true;
            }
        }
        // Each notice is an arrival as any other: one that finds no open
        // camera opens the camera it names.
        if (announce)
            for (int c = 1; c <= 2; ++c)
                if (plugged[c]) Plug(c);
    }
    // Camera n is unplugged; the removal is announced.
    void Unplug(int n) {
        plugged[n] = false;
        Announced();
        if (wakeOpenPending && n == current) OpenDeviceNotKnown();
    }
    // A device notice came: the program lists the devices again.
    void Announced() { std::fill(unannounced, unannounced + 3, false); }
    // Which device the program has open is no longer known (the stand-in a
    // wake-up's check opens, or what a command chose from a list the
    // account cannot see).
    void OpenDeviceNotKnown() {
        wakeOpenPending = false;
        current = 0;
        ambiguous = true;
        MayHaveOpened();
    }
    // While suspended the notice comes at the wake-up, if at all.
    void WantPreviewOnArrival() {
        if (suspended) {
            if (!previewWanted) previewKnown = false;
            return;
        }
        previewWanted = true;
        previewKnown = true;
    }

    // A recording begins with the open camera (also one the account did not
    // expect, and learnt of from the program).
    void RecordingStarted() {
        recording = true;
        recordingAudio = RecordsSound();
        recordingLengthUnknown = Camera(current) && stalled[current];
    }
    // A recording the account did not expect, learnt of from the status
    // bar: which camera records, and whether it delivered from the start,
    // the account does not know.
    void RecordingLearnt() {
        RecordingStarted();
        recordingLengthUnknown = true;
    }
    // Whether the video of the recording must last the recorded time.
    bool RecordingLengthKnown() const { return !recordingLengthUnknown; }

    // Whether a Start Capture now opens the file dialog first (no capture
    // file is set) or Set Capture File opens it (a recording ignores it).
    bool FileDialogFirst(unsigned id) const {
        return (id == IDM_SET_CAPTURE_FILE && !recording) ||
               (id == IDM_START_CAPTURE && !recording && captureName.empty() && CurrentOpen());
    }

    // What a command does when the program takes it, as a correct program
    // takes it: while recording only what the menus leave enabled acts.
    // `answered` dialogs were answered with `answer`; a file dialog among
    // them was given fileName. True when a recording starts.
    bool Command(unsigned id, const std::string& answer, int answered, const std::string& fileName) {
        const bool ok = answered && answer != "cancel";
        if (id == IDM_START_CAPTURE && !recording) {
            // Without a capture file the first dialog asks for one.
            const bool fileAsked = captureName.empty();
            if (fileAsked && answered) captureName = ok ? fileName : "";
            const bool builds = CurrentOpen() && !suspended && (!fileAsked || ok);
            if (builds && ((current == kMpeg2) != mpeg2Mode)) ExplainText(kCannotRenderVideo);
            if (!CurrentOpen()) Explain();
            if (ok && Camera(current) && CurrentOpen() && !suspended && !mpeg2Mode) {
                RecordingStarted();
                return true;
            }
            return false;
        }
        if (id == IDM_STOP_CAPTURE || recording) return false;  // a stop is judged by its step
        if (id >= IDM_VIDEO_DEVICE_FIRST && id <= IDM_VIDEO_DEVICE_LAST) {
            ChooseVideo(id - IDM_VIDEO_DEVICE_FIRST);
        } else if (id >= IDM_AUDIO_DEVICE_FIRST && id <= IDM_AUDIO_DEVICE_LAST) {
            ChooseAudio(id - IDM_AUDIO_DEVICE_FIRST);
        } else if (id == IDM_PREVIEW) {
            TogglePreview();
        } else if (id == IDM_CAPTURE_AUDIO) {
            // The mark flips also with no microphone open (the menu item is
            // grayed then, but another program can post the command).
            captureAudio = !captureAudio;
        } else if (id == IDM_MPEG2_CAPTURE) {
            mpeg2Mode = !mpeg2Mode;
            Explain();
        } else if (id == IDM_SET_CAPTURE_FILE) {
            // A cancelled dialog leaves no capture file set.
            if (answered) captureName = ok ? fileName : "";
        } else if (id == IDM_DEBUG) {
            qrOpen = true;
        } else if (id == IDM_CAPTURE_ERROR) {
            Explain(1);
        } else if (id >= IDM_OPTION_FIRST && id <= IDM_OPTION_LAST) {
            Explain(1);
        }
        return false;
    }
};

}  // namespace explore
