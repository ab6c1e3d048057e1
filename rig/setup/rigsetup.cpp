// rigsetup: the device set-up side of the rig. "install" creates the fake
// "Image"-class device of camera 1 (when it is not there yet) and installs
// the test driver package T5200KSX.inf for it; "remove" takes the device
// away; "status" prints the device, its driver key and CamNotify\Capture.
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const GUID kImageClass = {0x6bdd1fc6, 0x810f, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};
// Equals the first string of kHardwareIds. WithDevice finds the device by it and Install names it
// to the driver update, so the two constants have to change together.
const char kHardwareId[] = "USB\\VID_F00D&PID_5200&REV_0100&MI_00";
// Hardware ids in the order the bus reports them, most specific first.
const char kHardwareIds[] = "USB\\VID_F00D&PID_5200&REV_0100&MI_00\0USB\\VID_F00D&PID_5200&MI_00\0";
// A complete instance path and not a generated one, so the device has the same name on every
// machine and after every reinstall.
const char kInstanceId[] = "USB\\VID_F00D&PID_5200&MI_00\\6&1A2B3C4D&0&0000";
const char kDescription[] = "Tessarin Virtual Camera 1";

// Gives the folder without a trailing backslash, so Install finds the driver beside the program
// whatever the working directory is.
std::string FolderOfProgram() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of('\\'));
}

// Calls f(set, info) for the first present Image device with our hardware
// id; returns whether there was one.
template <class F>
bool WithDevice(F f) {
    // Limited to devices that are present in the current hardware profile; a device known only
    // from the registry does not count.
    HDEVINFO set = SetupDiGetClassDevsA(&kImageClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_PROFILE);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        char ids[512] = {};
        // The buffer starts zeroed and two bytes are held back, so the list ends in nulls however
        // it was stored. A device whose ids cannot be read is passed over.
        if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                               sizeof ids - 2, nullptr))
            continue;
        // The property is a list of null-terminated strings, and the comparison stops at the first
        // null. Only the first, most specific id is therefore matched, without regard to case.
        if (_stricmp(ids, kHardwareId) == 0) {
            found = true;
            // The callback runs while the set is still open. Neither set nor info may be kept past
            // it, as the set is destroyed below.
            f(set, &info);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// The id list is stored with sizeof, so both closing nulls of the multi-string are included.
bool CreateDevice() {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kImageClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    // The steps depend on each other: the element must exist before it can take the hardware ids,
    // and it needs them before it is registered, which is what makes the device known to the
    // system. The chain stops at the first failure.
    bool ok = SetupDiCreateDeviceInfoA(set, kInstanceId, &kImageClass, kDescription, nullptr, 0, &info) &&
              SetupDiSetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(kHardwareIds), sizeof kHardwareIds) &&
              SetupDiRegisterDeviceInfo(set, &info, 0, nullptr, nullptr, nullptr);
    // Read before the set is destroyed, since that call could replace the error code.
    if (!ok) fprintf(stderr, "rigsetup: creating the device failed (error %lu)\n", GetLastError());
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// The empty callback turns WithDevice into a plain test for existence. Running install again
// therefore keeps the device and only installs the driver once more.
int Install() {
    if (!WithDevice([](HDEVINFO, SP_DEVINFO_DATA*) {}) && !CreateDevice()) return 1;
    std::string inf = FolderOfProgram() + "\\driver\\T5200KSX.inf";
    BOOL reboot = FALSE;
    // The force flag installs this package even where Windows would rank the present driver as the
    // better match.
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, kHardwareId, inf.c_str(), INSTALLFLAG_FORCE, &reboot)) {
        fprintf(stderr, "rigsetup: installing %s failed (error %lu)\n", inf.c_str(), GetLastError());
        return 1;
    }
    return 0;
}

int Remove() {
    // A missing device is no error: there is nothing to take away, so remove can be repeated.
    WithDevice([](HDEVINFO set, SP_DEVINFO_DATA* info) {
        if (!SetupDiRemoveDevice(set, info))
            fprintf(stderr, "rigsetup: removing the device failed (error %lu)\n", GetLastError());
    });
    return 0;
}

int Status() {
    bool found = WithDevice([](HDEVINFO set, SP_DEVINFO_DATA* info) {
        char id[256] = {}, driver[260] = {};
        SetupDiGetDeviceInstanceIdA(set, info, id, sizeof id, nullptr);
        SetupDiGetDeviceRegistryPropertyA(set, info, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(driver),
                                          sizeof driver - 1, nullptr);
        printf("device %s\ndriver %s\n", id, driver[0] ? driver : "(none)");
        // The driver property names the device's own key below Class, and CamNotify is a subkey of
        // that.
        std::string key = std::string("System\\CurrentControlSet\\Control\\Class\\") + driver + "\\CamNotify";
        DWORD value = 0, size = sizeof value;
        HKEY k;
        // Without a driver the path would have an empty component, so an empty name goes straight
        // to the "(none)" line.
        if (driver[0] && RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
            if (RegQueryValueExA(k, "Capture", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS)
                printf("CamNotify\\Capture %lu\n", value);
            RegCloseKey(k);
        } else {
            printf("CamNotify\\Capture (none)\n");
        }
    });
    if (!found) printf("device (none)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && !strcmp(argv[1], "install")) return Install();
    if (argc == 2 && !strcmp(argv[1], "remove")) return Remove();
    if (argc == 2 && !strcmp(argv[1], "status")) return Status();
    // Exit code 2 marks a wrong command line, apart from the 1 that a failed install returns.
    fputs("usage: rigsetup install | remove | status\n", stderr);
    return 2;
}
