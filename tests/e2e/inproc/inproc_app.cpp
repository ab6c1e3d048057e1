/*
 * Runs the application on the test's own thread, so its window moves on only while messages are
 * dispatched here. SetUp points the settings at a private registry key and folder; the Remember
 * calls and WriteIni fill them before StartApp. Settled, Close and FramesFlow all wait through
 * Pump, which records WM_QUIT in quit_. TearDown closes the window before it removes what the
 * application was using.
 */
#include "tests/e2e/inproc/inproc_app.h"

#include <cstdio>
#include <fstream>

#include "app/globals.h"
#include "config/registry.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "tests/support/filetree.h"

namespace inproc {

namespace {

void ResetCameras() {
    for (int n = 1; n <= rig::kCameraCount; ++n) rig::WriteCameraState(n, rig::CameraState{});
}

}  // namespace

AppInProcess::AppInProcess(const std::string& tag) : key_("Software\\TessarinTest\\" + tag) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    dir_ = std::string(temp) + "tessarin-" + tag + "-" + std::to_string(GetCurrentProcessId());
}

void AppInProcess::SetUp() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CreateDirectoryA(dir_.c_str(), nullptr);
    // Drops values an interrupted run with the same tag left behind, since the key name, unlike
    // the folder, has no process id.
    RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str());
    SetAppRegistryKey(key_.c_str());
    SetSettingsDirectory(dir_.c_str());
    ResetCameras();
}

void AppInProcess::TearDown() {
    Close();
    ResetCameras();
    testsupport::RemoveTree(dir_);
    RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str());
    SetAppRegistryKey(nullptr);
    SetSettingsDirectory(nullptr);
    CoUninitialize();
}

void AppInProcess::WriteIni(const std::string& text) const {
    const std::string path = dir_ + "\\Tessarin.ini";
    if (text.empty())
        DeleteFileA(path.c_str());
    else
        std::ofstream(path, std::ios::binary) << text;
}

void AppInProcess::RememberCamera(int camera) const {
    // Any number other than 2 selects the first camera.
    const std::string name =
        "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\" +
        std::string(camera == 2 ? "{91BEF6CC-5041-403E-8140-7F89466B8643}" : "{52E54F29-B442-4AB8-8F14-940B86048CAA}");
    RememberDevice("VideoDevice2", name);
}

bool AppInProcess::RememberDevice(const char* value, const std::string& displayName) const {
    // The size of a REG_SZ value counts the terminating null, so an empty name is stored as 1
    // byte.
    return RegSetKeyValueA(HKEY_CURRENT_USER, key_.c_str(), value, REG_SZ, displayName.c_str(),
                           static_cast<DWORD>(displayName.size() + 1)) == ERROR_SUCCESS;
}

int AppInProcess::StartApp() {
    std::snprintf(szAppName, sizeof szAppName, "Tessarin");
    // A quit seen while closing an earlier window would keep Pump from dispatching anything.
    quit_ = false;
    return AppInit(GetModuleHandleA(nullptr), nullptr, SW_SHOW);
}

bool AppInProcess::Settled(DWORD ms) {
    return Pump(
        [] {
            // A closed state machine also counts as settled; callers check the status they expect.
            return gStateMachine.nStateMachineStatus != SM_STATUS_STARTUP &&
                   gStateMachine.nStateMachineStatus != SM_STATUS_OPENING &&
                   gStateMachine.nStateMachineEventCount == 0 && !fStateMachineRunning;
        },
        ms);
}

void AppInProcess::Close() {
    if (hwndMain && IsWindow(hwndMain)) {
        // Closing releases an opened camera's graph before the window goes.
        SendMessageA(hwndMain, WM_CLOSE, 0, 0);
        if (IsWindow(hwndMain)) DestroyWindow(hwndMain);
        // Takes WM_QUIT off the queue, where it would otherwise end the pumping of the next
        // StartApp.
        Pump([&] { return quit_; }, 5000);
    }
    HINSTANCE inst = GetModuleHandleA(nullptr);
    UnregisterClassA(MAKEINTRESOURCEA(IDC_MAINCLASS), inst);
    UnregisterClassA("StatusClass", inst);
    UnregisterClassA("SText", inst);
}

bool AppInProcess::Pump(const std::function<bool()>& done, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (!quit_ && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit_ = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return true;
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32
        // ms.
        if (GetTickCount() - start > ms) return false;
        // Wakes at least every 20 ms, because done() may turn true without a message arriving.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

bool AppInProcess::FramesFlow() {
    if (!gcap.pDF) return false;
    long first = 0;
    gcap.pDF->GetNumNotDropped(&first);
    return Pump(
        [&] {
            // With 100 frames delivered at the start, 103 are needed.
            long n = 0;
            return gcap.pDF && gcap.pDF->GetNumNotDropped(&n) == S_OK && n >= first + 3;
        },
        10000);
}

}  // namespace inproc
