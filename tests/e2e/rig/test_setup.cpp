/*
 * Checks two parts of the rig's setup from the outside, as an application would meet them. The
 * first test walks the present devices of the Image class to the camera's driver key and reads a
 * value beneath it. The second starts the tray program, posts it a registered message twice and
 * watches a counter in the registry, which is the only channel back from that process.
 */
#include "rig_fixture.h"

#include <setupapi.h>

#include <cstring>
#include <string>

namespace rigtest {
namespace {

using SetupTest = RigTest;

// Looks the camera up the way the application finds its driver key.
std::string DriverKeyOfListedCamera() {
    GUID classes[8];
    DWORD count = 0;
    if (!SetupDiClassGuidsFromNameA("Image", classes, 8, &count) || count == 0) return {};
    // With more than eight classes the lookup above already fails, and the second bound keeps the
    // index inside the array regardless.
    for (DWORD c = 0; c < count && c < 8; ++c) {
        HDEVINFO set = SetupDiGetClassDevsA(&classes[c], nullptr, nullptr, DIGCF_PRESENT | DIGCF_PROFILE);
        if (set == INVALID_HANDLE_VALUE) return {};
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            char id[260] = {}, driver[260] = {};
            // Hardware ids are a list of strings, each ended by a null. The zeroed buffer, offered
            // two bytes short, stays terminated, and strstr looks at the first id only.
            if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(id),
                                                   sizeof id - 2, nullptr))
                continue;
            if (!strstr(id, "VID_F00D&PID_5200")) continue;
            if (SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(driver),
                                                  sizeof driver - 1, nullptr)) {
                SetupDiDestroyDeviceInfoList(set);
                // The driver property is a class GUID and an instance number joined by a
                // backslash, so appending it gives the full path below HKEY_LOCAL_MACHINE.
                return std::string("System\\CurrentControlSet\\Control\\Class\\") + driver;
            }
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    return {};
}

TEST_F(SetupTest, CameraOneIsAnImageDeviceWhoseDriverWroteCamNotify) {
    std::string key = DriverKeyOfListedCamera();
    ASSERT_FALSE(key.empty()) << "no Image device with VID_F00D&PID_5200 (did make prefix run?)";
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, (key + "\\CamNotify").c_str(), 0, KEY_QUERY_VALUE, &k));
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "Capture", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(1u, value);
    RegCloseKey(k);
}

TEST_F(SetupTest, TrayStubCountsTurnOnMessages) {
    std::string dir = RIG_OUT_DIR;
    std::string cmd = "\"" + dir + "\\kovratray.exe\"";
    // The shell strips the outermost pair of quotes, so the extra pair keeps the program's path
    // quoted even if it contains spaces.
    ASSERT_EQ(0, system(("\"" + cmd + " --reset\"").c_str()));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    HWND tray = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (tray = FindWindowA(nullptr, "Kovra UVC Tray")) != nullptr; }, 10000));
    // Registering the same string gives the same message number in every process of the session,
    // so the two programs agree on it without sharing a constant.
    UINT turnOn = RegisterWindowMessageA("TurnOn");
    ASSERT_TRUE(PostMessageA(tray, turnOn, 0, 0));
    ASSERT_TRUE(PostMessageA(tray, turnOn, 0, 0));
    auto count = [] {
        DWORD v = 0, size = sizeof v;
        // A missing value leaves v at 0, so polling may begin before the first count is written.
        RegGetValueA(HKEY_CURRENT_USER, "Software\\TessarinRig\\Tray", "TurnOnCount", RRF_RT_REG_DWORD, nullptr, &v,
                     &size);
        return v;
    };
    EXPECT_TRUE(WaitUntil([&] { return count() == 2; }, 5000)) << "count " << count();
    PostMessageA(tray, WM_CLOSE, 0, 0);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

}  // namespace
}  // namespace rigtest
