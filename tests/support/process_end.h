// Waits for a started program to end within a bound and gives its exit
// code; one that overruns is a test failure and is ended. The process and
// thread handles are closed either way.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

inline DWORD WaitForExitCode(PROCESS_INFORMATION& pi, DWORD limitMs, const std::string& what) {
    const DWORD wait = WaitForSingleObject(pi.hProcess, limitMs);
    EXPECT_EQ(wait, WAIT_OBJECT_0) << what << " did not end";
    if (wait != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    DWORD exitCode = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi.hProcess = pi.hThread = nullptr;
    return exitCode;
}

}  // namespace testsupport
