// Shared set-up of the rig's end-to-end tests: COM, the cameras put back to
// their power-on state, and camctl.exe run as a separate process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rig/control/rigcontrol.h"
#include "rig/graphcheck/graphkit.h"

namespace rigtest {

// Runs out/rig/camctl.exe with the arguments; returns its exit code, the
// output in *out when given.
int Camctl(const std::string& args, std::string* out = nullptr);

class RigTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    rigcheck::Device Camera(int n);
};

// Polls cond every 10 ms until it holds or timeoutMs passes.
template <class F>
bool WaitUntil(F cond, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (cond()) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
}

// Waits until count() has not changed for stableMs (a frame already on its
// way when a camera was silenced may still arrive), at most timeoutMs.
// Returns the settled count in *settled; false when it never settled.
template <class F>
bool WaitUntilSteady(F count, DWORD stableMs, DWORD timeoutMs, long* settled) {
    const DWORD start = GetTickCount();
    long last = count();
    DWORD since = GetTickCount();
    for (;;) {
        Sleep(10);
        const long now = count();
        if (now != last) last = now, since = GetTickCount();
        if (GetTickCount() - since >= stableMs) {
            *settled = last;
            return true;
        }
        if (GetTickCount() - start > timeoutMs) return false;
    }
}

// A count read together with the clock: the clock is read just before and
// just after, and the reading is taken again when the thread was held up
// in between, so a busy machine does not smear either end of a window.
template <class F>
void ReadWithTick(F count, long* n, DWORD* tick) {
    for (int tries = 0;; ++tries) {
        const DWORD before = GetTickCount();
        *n = count();
        const DWORD after = GetTickCount();
        *tick = before + (after - before) / 2;
        if (after - before <= 2 || tries == 50) return;
        Sleep(1);
    }
}

// The frame slots the camera's capture pin has passed since its stream started,
// by the camera's own clock: the frames it sent plus those it had to drop.
inline long FrameSlots(rigcheck::Graph& g) {
    rigcheck::ComPtr<IAMDroppedFrames> df;
    if (FAILED(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.camera.Get(), IID_IAMDroppedFrames,
                                        df.OutVoid())))
        return -1;
    long sent = 0, lost = 0;
    if (FAILED(df->GetNumNotDropped(&sent)) || FAILED(df->GetNumDropped(&lost))) return -1;
    return sent + lost;
}

// The rate (per second) at which count() advances over windowMs. Counts
// that the camera keeps by its own clock (frames sent plus frames it had
// to drop) make this independent of how fast the machine consumes them.
template <class F>
double RateOver(F count, DWORD windowMs) {
    long n0 = 0, n1 = 0;
    DWORD t0 = 0, t1 = 0;
    ReadWithTick(count, &n0, &t0);
    Sleep(windowMs);
    ReadWithTick(count, &n1, &t1);
    return t1 == t0 ? 0.0 : (n1 - n0) * 1000.0 / (t1 - t0);
}

}  // namespace rigtest
