// What the benchmarks that drive the real program on the rig share: running
// the rig's camctl, and a clock in milliseconds. CAMCTL_EXE (the host path of
// camctl.exe) comes from the benchmark's build target.
#pragma once

#include <windows.h>

#include <string>

#include "rig/drive/drive.h"
#include "tests/support/camctl.h"

namespace rigbench {

using testsupport::Camctl;

inline double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return c.QuadPart * 1000.0 / f.QuadPart;
}

}  // namespace rigbench
