// Runs the rig's camctl.exe, for the programs that drive the real program on
// the rig. CAMCTL_EXE (the host path of camctl.exe) comes from the build
// target of the program that includes this.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "rig/drive/drive.h"

namespace testsupport {

// camctl's exit code; -1 when it could not start or did not end within 20 s.
inline int Camctl(const std::string& args) {
    tdrive::Process p;
    std::string error;
    if (!p.StartWithArguments(tdrive::HostPathToDos(CAMCTL_EXE), args, "", {}, &error)) {
        std::fprintf(stderr, "camctl %s: %s\n", args.c_str(), error.c_str());
        return -1;
    }
    DWORD code = 0;
    if (!p.WaitExit(20000, &code)) {
        p.Kill();
        return -1;
    }
    return static_cast<int>(code);
}

}  // namespace testsupport
