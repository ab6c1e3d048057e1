/*
 * Makes, finds and removes test devices through SetupAPI, and reads back what a driver install
 * left on them. Creation registers a device under the common prefix and hands back its instance
 * id, which the driver lookups then take to reopen the device in a fresh set. Removal and the walk
 * list enumerate devices of all classes and keep those whose id has the prefix. No state is held
 * between calls: the devices themselves live in the system until they are removed.
 */
#include "fake_devices.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>

namespace {

const GUID IMAGE_CLASS_GUID = {0x6bdd1fc6, 0x810f, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};

// Call it straight after the failed call, since a later API call may replace the last error. The
// text around the name takes 25 characters, so szWhat can have at most 70.
std::string LastErrorText(const char* szWhat) {
    char sz[96];
    wsprintfA(sz, "%s failed, error 0x%08lX", szWhat, GetLastError());
    return sz;
}

std::string InstanceIdOf(HDEVINFO hSet, SP_DEVINFO_DATA& data) {
    char sz[512] = {};
    if (!SetupDiGetDeviceInstanceIdA(hSet, &data, sz, sizeof(sz), nullptr)) return std::string();
    return sz;
}

bool IsFake(const std::string& instanceId) {
    // Instance ids are case-insensitive, so root\tessupdtest\a00 matches too. An empty id, which
    // InstanceIdOf gives on failure, does not match.
    return _strnicmp(instanceId.c_str(), FAKE_DEVICE_PREFIX, std::strlen(FAKE_DEVICE_PREFIX)) == 0;
}

// Runs fn(set, data) on the device with this instance id, if it exists.
template <typename Fn>
bool WithDevice(const std::string& instanceId, Fn fn) {
    HDEVINFO hSet = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (hSet == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    bool fFound = SetupDiOpenDeviceInfoA(hSet, instanceId.c_str(), nullptr, 0, &data);
    // The set is destroyed right after fn, so fn must not keep either argument. The result tells
    // only that the device was opened, not that fn succeeded.
    if (fFound) fn(hSet, data);
    SetupDiDestroyDeviceInfoList(hSet);
    return fFound;
}

}  // namespace

std::string CreateFakeDevice(const std::string& name, const std::string& hardwareId, std::string* pError) {
    std::string instanceId = std::string(FAKE_DEVICE_PREFIX) + name;
    HDEVINFO hSet = SetupDiCreateDeviceInfoList(&IMAGE_CLASS_GUID, nullptr);
    if (hSet == INVALID_HANDLE_VALUE) {
        *pError = LastErrorText("SetupDiCreateDeviceInfoList");
        return std::string();
    }
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    std::string result;
    // A multi-string: the id, then an empty string.
    std::string ids = hardwareId + std::string(2, '\0');
    // Each step needs the one before it, and the first failure sets the error and leaves the
    // result empty. Flags of 0 take instanceId as the full id, so a name already in use fails.
    if (!SetupDiCreateDeviceInfoA(hSet, instanceId.c_str(), &IMAGE_CLASS_GUID, "Tessarin updater test device", nullptr,
                                  0, &data))
        *pError = LastErrorText("SetupDiCreateDeviceInfo");
    else if (!SetupDiSetDeviceRegistryPropertyA(hSet, &data, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(ids.data()),
                                                static_cast<DWORD>(ids.size())))
        *pError = LastErrorText("SetupDiSetDeviceRegistryProperty");
    else if (!SetupDiRegisterDeviceInfo(hSet, &data, 0, nullptr, nullptr, nullptr))
        *pError = LastErrorText("SetupDiRegisterDeviceInfo");
    else
        result = instanceId;
    SetupDiDestroyDeviceInfoList(hSet);
    return result;
}

void RemoveFakeDevices() {
    // Without DIGCF_PRESENT this also finds devices that are registered but not present.
    HDEVINFO hSet = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (hSet == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    std::vector<std::string> fakes;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(hSet, i, &data); ++i) {
        std::string id = InstanceIdOf(hSet, data);
        if (IsFake(id)) fakes.push_back(id);
    }
    SetupDiDestroyDeviceInfoList(hSet);
    // Removal waits until the enumeration is over, so it cannot shift the indexes being walked.
    for (const std::string& id : fakes) {
        WithDevice(id, [](HDEVINFO hDev, SP_DEVINFO_DATA& dev) { SetupDiRemoveDevice(hDev, &dev); });
    }
}

std::vector<std::string> FakeDevicesInWalkOrder() {
    std::vector<std::string> order;
    HDEVINFO hSet = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (hSet == INVALID_HANDLE_VALUE) return order;
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(hSet, i, &data); ++i) {
        std::string id = InstanceIdOf(hSet, data);
        if (IsFake(id)) order.push_back(id);
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return order;
}

std::string DriverKeyOf(const std::string& instanceId) {
    std::string driver;
    WithDevice(instanceId, [&](HDEVINFO hSet, SP_DEVINFO_DATA& data) {
        // The zeroed buffer and the size less one keep the text terminated even if the stored data
        // is not.
        char sz[256] = {};
        if (SetupDiGetDeviceRegistryPropertyA(hSet, &data, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(sz),
                                              sizeof(sz) - 1, nullptr))
            driver = sz;
    });
    return driver;
}

std::string DriverValueOf(const std::string& instanceId, const char* szValue) {
    std::string value;
    WithDevice(instanceId, [&](HDEVINFO hSet, SP_DEVINFO_DATA& data) {
        HKEY hKey = SetupDiOpenDevRegKey(hSet, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (hKey == INVALID_HANDLE_VALUE) return;
        char sz[256] = {};
        DWORD cb = sizeof(sz) - 1;
        DWORD type = 0;
        // A value of another type, or one over 255 bytes (ERROR_MORE_DATA), leaves the result
        // empty, just like a missing one.
        if (RegQueryValueExA(hKey, szValue, nullptr, &type, reinterpret_cast<BYTE*>(sz), &cb) == ERROR_SUCCESS &&
            type == REG_SZ)
            value = sz;
        RegCloseKey(hKey);
    });
    return value;
}
