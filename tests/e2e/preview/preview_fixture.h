// A running Tessarin.exe in a private folder (its own INI files, its own
// trace file), with the rig's cameras put back to their power-on state
// before and after, and the helpers the preview tests share: camctl, the
// status bar, the trace, the error box and the picture on the screen.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig/drive/drive.h"

namespace previewtest {

constexpr DWORD kStartWait = 30000;
constexpr DWORD kWait = 15000;

extern const char kPlugInHint[];
extern const char kCheckConnection[];
extern const char kPreviewOff[];

// Runs camctl.exe with the arguments; its exit code (-1 when it did not run).
int Camctl(const std::string& args);

// A camera as the system device enumerator lists it, in its order (the
// order of the Devices menu).
struct ListedCamera {
    int number = 0;  // the rig's camera number
    std::string name;
    std::string path;  // the device interface path of notifications
};
std::vector<ListedCamera> ListedCameras();

// The client area of a window as screen pixels (0x00RRGGBB, top row first).
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned> pixels;
    unsigned At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

class PreviewApp : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void WriteIni(const std::string& name, const std::string& content);
    // Starts the program and waits for its main window.
    void Start();
    // Ends it as Exit does and expects exit code 0.
    void Exit();

    std::string Status() const { return tdrive::StatusText(main_); }
    // Waits until the status text satisfies pred; on failure says what it was.
    ::testing::AssertionResult StatusBecomes(const std::string& want, DWORD timeoutMs = kWait);
    // With ShowFrameRate on: waits until the measured rate is above zero.
    ::testing::AssertionResult FramesFlow(DWORD timeoutMs = kWait);
    // The same, judged only by a rate text written after the call: a text
    // left from before (the last rate shown ahead of a recording) proves
    // nothing about the preview now.
    ::testing::AssertionResult FreshFramesFlow(DWORD timeoutMs = kWait);
    // With ShowFrameRate on: the rate shown stays at zero for a while.
    ::testing::AssertionResult FramesStopped(DWORD timeoutMs = kWait);

    std::string Trace() const;
    int TraceCount(const std::string& line) const;
    ::testing::AssertionResult TraceReaches(const std::string& line, int count, DWORD timeoutMs = kWait);

    // The program's error box and its text; null / empty when none.
    HWND ErrorBox() const;
    std::string ErrorText() const;

    // Sends what the system sends when a camera comes or goes.
    void SendArrival(const ListedCamera& cam);
    void SendRemoval(const ListedCamera& cam);

    // The client area as it is on the screen now.
    Picture Grab(const std::string& name);
    // Sizes of the main window's client area and of its status bar window.
    SIZE ClientSize() const;
    int StatusBarHeight() const;

    std::string Diagnose() const;

    std::string dir_;
    std::string exe_;
    std::string trace_;
    tdrive::Process proc_;
    HWND main_ = nullptr;
};

}  // namespace previewtest
