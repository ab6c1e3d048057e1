// camctl: changes the state of a virtual camera from outside, while the
// application (or a test) has it open. See rig/README.md for the commands.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "rig/control/rigcontrol.h"

namespace {

// The return value is the exit code: 2 for a command line that was not understood, against 1 from
// Fail for a step that went wrong. The text goes to stderr, so stdout carries only the lines of
// the status command.
int Usage() {
    fputs(
        "usage: camctl <command>\n"
        "  plug N | unplug N        list the camera again / take it away (live instances stop delivering)\n"
        "  stall N | flow N         stop / resume frames without errors\n"
        "  fail-run N K             the next K graph starts of camera N fail\n"
        "  busy N [add|bind] | free N\n"
        "                           adding (default) or binding the camera fails as when another program holds it\n"
        "  rate N FPS               deliver FPS frames a second whatever the format announces (0: as announced)\n"
        "  stills N normal|nv12|caps130|top-down|refuse-mjpg|many\n"
        "                           still pin formats of camera N from its next open\n"
        "  streamctl N on|off       the capture pin offers stream control (IAMStreamControl) or not,\n"
        "                           for filters created from now on\n"
        "  counters N on|fail       the capture pin's dropped-frame counters answer, or fail (E_FAIL),\n"
        "                           for filters created from now on\n"
        "  rates N normal|long      capture pin of camera N from its next open: RGB24 640x480 with its five\n"
        "                           frame intervals, or with twelve\n"
        "  mpeg2 on|off             the MPEG-2 camera is listed among the video devices (after camera 2) or not\n"
        "  mpeg2 damage none|cut|garbage\n"
        "                           the MPEG-2 camera's stream from its next start: whole, cut mid-packet\n"
        "                           every seventh pack, or with garbage before every fifth\n"
        "  reset                    every camera plugged, flowing, free, at its announced rate, normal stills\n"
        "                           and rates, with stream control and counters, image and camera controls at\n"
        "                           their defaults; no MPEG-2, analog or VfW device listed, no damage\n"
        "  status                   one line per camera: number, \"FriendlyName\", state\n"
        "  extra analog|vfw on|off  lists (or no longer lists) the analog capture device fed through two\n"
        "                           crossbars, or the camera with VfW driver dialogs\n"
        "N is 1 or 2.\n",
        stderr);
    return 2;
}

// The whole argument has to be a number, so "1x" is refused because end stops at the x, and
// FindCamera has to know that number. *n is written only on success.
bool ParseCamera(const char* s, int* n) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (!end || *end || !rig::FindCamera(static_cast<int>(v))) return false;
    *n = static_cast<int>(v);
    return true;
}

// Refuses trailing characters and negative numbers. A number too large for a long comes back from
// strtol as LONG_MAX, which still fits a DWORD.
bool ParseCount(const char* s, DWORD* out) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (!end || *end || v < 0) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// Turns frames a second into thousandths, so "29.97" gives 29970. Adding 0.5 before the cast
// rounds to the nearest value; plain truncation could lose one when the product falls just below a
// whole number. The limit of 1000 keeps the result at 1000000 or less.
bool ParseRate(const char* s, DWORD* milli) {
    char* end = nullptr;
    double v = strtod(s, &end);
    if (!end || *end || v < 0 || v > 1000) return false;
    *milli = static_cast<DWORD>(v * 1000.0 + 0.5);
    return true;
}

void PrintStatus() {
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        // Used without a null check because n runs only over 1 to kCameraCount, unlike the number
        // from the command line that ParseCamera has to check.
        const rig::CameraInfo* cam = rig::FindCamera(n);
        wchar_t words[160];
        rig::StateWords(rig::ReadCameraState(n), words, 160);
        printf("%d \"%ls\" %ls\n", n, cam->friendlyName, words);
    }
    fflush(stdout);
}

// Returns 1 so that main can report a failure and leave in one statement. The cast matches %08lx,
// since an HRESULT is a signed long.
int Fail(const char* what, HRESULT hr) {
    fprintf(stderr, "camctl: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(hr));
    return 1;
}

}  // namespace

// Commands that take no camera number come first, because the code after them reads argv[2] as a
// camera. A camera command then loads that camera's state, changes it in memory and stores it once
// at the end.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const char* cmd = argv[1];
    if (!strcmp(cmd, "status") && argc == 2) {
        PrintStatus();
        return 0;
    }
    if (!strcmp(cmd, "reset") && argc == 2) {
        for (int n = 1; n <= rig::kCameraCount; ++n) {
            // A default CameraState is the ordinary state. The loop stops at the first failure,
            // which leaves the cameras after it, and the extra devices below, as they were.
            if (!rig::WriteCameraState(n, rig::CameraState{})) return Fail("writing the camera state", E_FAIL);
            rig::ResetCameraControls(n);
            HRESULT hr = rig::ListCameraDevice(n);
            if (FAILED(hr)) return Fail("listing the camera", hr);
        }
        rig::UnlistAllMpeg2Devices();
        rig::UnlistExtraDevice(rig::kAnalogDevice);
        rig::UnlistExtraDevice(rig::kVfwDevice);
        if (!rig::WriteMpeg2Damage(rig::Mpeg2Damage::None)) return Fail("writing the MPEG-2 camera state", E_FAIL);
        return 0;
    }
    // The argument count tells this form from "mpeg2 damage ..." below. Another word, as in "mpeg2
    // maybe", falls through to ParseCamera, which refuses it, and so ends in the usage text.
    if (!strcmp(cmd, "mpeg2") && argc == 3 && (!strcmp(argv[2], "on") || !strcmp(argv[2], "off"))) {
        HRESULT hr = !strcmp(argv[2], "on")
                         ? rig::ListInCategory(rig::kVideoInputCategory, rig::Mpeg2DeviceId::Camera)
                         : rig::UnlistFromCategory(rig::kVideoInputCategory, rig::Mpeg2DeviceId::Camera);
        return FAILED(hr) ? Fail("listing the MPEG-2 camera", hr) : 0;
    }
    if (!strcmp(cmd, "mpeg2") && argc == 4 && !strcmp(argv[2], "damage")) {
        // Left without a value because the last else returns: each path that reaches the write has
        // set it.
        rig::Mpeg2Damage d;
        if (!strcmp(argv[3], "none"))
            d = rig::Mpeg2Damage::None;
        else if (!strcmp(argv[3], "cut"))
            d = rig::Mpeg2Damage::Cut;
        else if (!strcmp(argv[3], "garbage"))
            d = rig::Mpeg2Damage::Garbage;
        else
            return Usage();
        return rig::WriteMpeg2Damage(d) ? 0 : Fail("writing the MPEG-2 camera state", E_FAIL);
    }
    if (!strcmp(cmd, "extra") && argc == 4) {
        // 0 marks an unknown device name, so neither device constant may be 0.
        const int dev = !strcmp(argv[2], "analog") ? rig::kAnalogDevice : !strcmp(argv[2], "vfw") ? rig::kVfwDevice : 0;
        const bool on = !strcmp(argv[3], "on");
        // on is false for each word other than "on", so "off" has to be checked by itself;
        // otherwise a mistyped word would take the device off the list.
        if (!dev || (!on && strcmp(argv[3], "off"))) return Usage();
        HRESULT hr = on ? rig::ListExtraDevice(dev) : rig::UnlistExtraDevice(dev);
        return FAILED(hr) ? Fail("listing the device", hr) : 0;
    }
    int n = 0;
    // The count is tested first because argv[2] exists only from three arguments on.
    if (argc < 3 || !ParseCamera(argv[2], &n)) return Usage();
    // The complete state is read so that the fields a command does not touch are written back with
    // their present values.
    rig::CameraState s = rig::ReadCameraState(n);
    HRESULT hr = S_OK;
    if (!strcmp(cmd, "plug") && argc == 3) {
        s.plugged = 1;
        hr = rig::ListCameraDevice(n);
    } else if (!strcmp(cmd, "unplug") && argc == 3) {
        s.plugged = 0;
        hr = rig::UnlistCameraDevice(n);
    } else if (!strcmp(cmd, "stall") && argc == 3) {
        s.stalled = 1;
    } else if (!strcmp(cmd, "flow") && argc == 3) {
        s.stalled = 0;
    } else if (!strcmp(cmd, "fail-run") && argc == 4) {
        // Parses straight into the local copy. A refused number returns before the write at the
        // end, so the stored state stays as it was.
        if (!ParseCount(argv[3], &s.failRuns)) return Usage();
    } else if (!strcmp(cmd, "busy") && (argc == 3 || argc == 4)) {
        if (argc == 4 && strcmp(argv[3], "add") && strcmp(argv[3], "bind")) return Usage();
        // 0 is free, 1 fails adding and 2 fails binding; a missing mode counts as "add".
        s.busy = (argc == 4 && !strcmp(argv[3], "bind")) ? 2 : 1;
    } else if (!strcmp(cmd, "free") && argc == 3) {
        s.busy = 0;
    } else if (!strcmp(cmd, "rate") && argc == 4) {
        if (!ParseRate(argv[3], &s.rateMilli)) return Usage();
    } else if (!strcmp(cmd, "stills") && argc == 4) {
        // The position of a name is the value stored in stillFormats, so the order matters. The
        // array takes its size from kStillFormatSets: raising that constant without adding a name
        // leaves a null pointer for strcmp.
        static const char* const kSets[rig::kStillFormatSets] = {"normal",   "nv12",        "caps130",
                                                                 "top-down", "refuse-mjpg", "many"};
        // One past the last valid index, standing for "not found" until a name matches.
        DWORD set = rig::kStillFormatSets;
        for (DWORD i = 0; i < rig::kStillFormatSets; ++i)
            if (!strcmp(argv[3], kSets[i])) set = i;
        if (set == rig::kStillFormatSets) return Usage();
        s.stillFormats = set;
    } else if (!strcmp(cmd, "streamctl") && argc == 4 && (!strcmp(argv[3], "on") || !strcmp(argv[3], "off"))) {
        // The field has the opposite sense of the command: "off" stores 1.
        s.noStreamControl = !strcmp(argv[3], "off") ? 1 : 0;
    } else if (!strcmp(cmd, "counters") && argc == 4 && (!strcmp(argv[3], "on") || !strcmp(argv[3], "fail"))) {
        s.failCounters = !strcmp(argv[3], "fail") ? 1 : 0;
    } else if (!strcmp(cmd, "rates") && argc == 4) {
        if (!strcmp(argv[3], "normal"))
            s.captureFormats = rig::kCaptureNormal;
        else if (!strcmp(argv[3], "long"))
            s.captureFormats = rig::kCaptureLongRates;
        else
            return Usage();
    } else {
        // Also reached by a known command with the wrong number of arguments, such as "rate 1".
        return Usage();
    }
    // Checked before the state is stored, so a failed plug or unplug leaves the stored plugged
    // flag alone. For the other commands hr is still S_OK here.
    if (FAILED(hr)) return Fail(cmd, hr);
    if (!rig::WriteCameraState(n, s)) return Fail("writing the camera state", E_FAIL);
    return 0;
}
