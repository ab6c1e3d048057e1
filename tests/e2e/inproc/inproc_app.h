// The application's own window, settings and state machine run inside the
// test process: a folder of its own for the settings files, a registry key
// of its own, the rig's cameras reset around each test, and a message pump
// that waits for a condition with a bound.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace inproc {

class AppInProcess : public ::testing::Test {
protected:
    // tag names the test's folder (in the temporary folder) and its
    // registry key (under Software\TessarinTest).
    explicit AppInProcess(const std::string& tag);

    void SetUp() override;
    void TearDown() override;

    // Tessarin.ini in the test's folder; empty text removes it.
    void WriteIni(const std::string& text) const;
    // The camera (1 or 2) the program reopens at start, as if used last.
    void RememberCamera(int camera) const;
    // A device the program reopens at start: `value` is "VideoDevice2" or
    // "AudioDevice2", `displayName` the device's moniker name ("" for none).
    bool RememberDevice(const char* value, const std::string& displayName) const;
    // Creates the main window as the program's start does; 1 on success.
    int StartApp();
    // Lets the posted drain requests run until the state machine rests.
    bool Settled(DWORD ms = 20000);
    // Closes the window as the user does and forgets the window classes.
    void Close();
    // Dispatches messages until done() holds or ms pass.
    bool Pump(const std::function<bool()>& done, DWORD ms);
    // The preview's delivered frames go on rising (a few more within 10 s).
    bool FramesFlow();

    const std::string key_;
    std::string dir_;
    bool quit_ = false;
};

}  // namespace inproc
