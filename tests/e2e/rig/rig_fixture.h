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

}  // namespace rigtest
