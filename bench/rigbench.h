// What the benchmarks that drive the real program on the rig share: running
// the rig's camctl, and a clock in milliseconds. CAMCTL_EXE (the host path of
// camctl.exe) comes from the benchmark's build target.
#pragma once

#include <windows.h>

#include <string>

#include "rig/drive/drive.h"

namespace rigbench {

// camctl's exit code; -1 when it could not start or did not end within 20 s.
inline int Camctl(const std::string& args) {
    tdrive::Process p;
    if (!p.StartWithArguments(tdrive::HostPathToDos(CAMCTL_EXE), args, "")) return -1;
    DWORD code = 0;
    if (!p.WaitExit(20000, &code)) {
        p.Kill();
        return -1;
    }
    return static_cast<int>(code);
}

inline double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return c.QuadPart * 1000.0 / f.QuadPart;
}

}  // namespace rigbench
