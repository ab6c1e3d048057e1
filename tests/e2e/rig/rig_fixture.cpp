/*
 * Runs camctl.exe as a child process and puts the cameras back to a known state around each test.
 * SetUp and TearDown both write a default CameraState, reset the controls and list every camera
 * again, so a test may leave cameras stalled or unplugged.
 */
#include "rig_fixture.h"

namespace rigtest {

int Camctl(const std::string& args, std::string* out) {
    std::string cmd = std::string("\"") + RIG_OUT_DIR + "\\camctl.exe\" " + args;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return -1;
    // The child inherits handles, so the read end is excluded and only the write end passes to it.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string buf = cmd;
    BOOL ok = CreateProcessA(nullptr, &buf[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // The parent's write end must be closed before the read loop: while it stayed open, ReadFile
    // would wait on after the child exits instead of reporting the end of the pipe.
    CloseHandle(wr);
    if (!ok) {
        CloseHandle(rd);
        return -1;
    }
    std::string text;
    char chunk[512];
    DWORD got = 0;
    while (ReadFile(rd, chunk, sizeof chunk, &got, nullptr) && got) text.append(chunk, got);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (out) *out = text;
    return static_cast<int>(code);
}

void RigTest::SetUp() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        rig::WriteCameraState(n, rig::CameraState{});
        rig::ResetCameraControls(n);
        rig::ListCameraDevice(n);
    }
}

void RigTest::TearDown() {
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        rig::WriteCameraState(n, rig::CameraState{});
        rig::ResetCameraControls(n);
        rig::ListCameraDevice(n);
    }
    CoUninitialize();
}

rigcheck::Device RigTest::Camera(int n) {
    return rigcheck::FindDevice(rig::kVideoInputCategory, rig::FindCamera(n)->friendlyName);
}

}  // namespace rigtest
