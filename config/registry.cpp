// Registry persistence of the user's choices and the search for the
// camera's driver key.
#include "config/registry.h"

#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/globals.h"
#include "base/trace.h"
#include "graph/hwids.h"
#include "ui/statusbar.h"

int fDeviceKeyFound;
// Starts zero-filled, which ReadDriverKeyValue takes as no key found; FindDeviceDriverKey stores a
// path relative to HKLM here.
char szDeviceDriverKey[MAX_PATH];

namespace {
std::string appKey = APP_REG_KEY;
}

void SetAppRegistryKey(const char* subkey) { appKey = subkey ? subkey : APP_REG_KEY; }

// On entry size holds the capacity of data, on success the number of bytes stored. A key that does
// not exist yet comes back as an error and is not created.
LONG QueryAppValue(const char* name, DWORD* type, BYTE* data, DWORD* size) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, appKey.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegQueryValueExA(key, name, nullptr, type, data, size);
    RegCloseKey(key);
    return rc;
}

LONG ReadRegString(const char* name, char* buffer, DWORD size) {
    if (!buffer || size == 0) return ERROR_INVALID_PARAMETER;
    std::memset(buffer, 0, size);
    DWORD type = REG_SZ;
    DWORD bytes = size;
    const LONG rc = QueryAppValue(name, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    // A value that fills the whole buffer without a terminator is cut by one
    // character rather than left unterminated.
    buffer[size - 1] = '\0';
    // After a failure the buffer's content cannot be relied on, so it is cleared again: callers
    // that ignore the result, as ReadRegistrySettings does, see an empty string.
    if (rc != ERROR_SUCCESS) std::memset(buffer, 0, size);
    return rc;
}

// def covers every failed query: a missing key, a missing value, and one longer than 4 bytes,
// which does not fit.
DWORD ReadRegDword(const char* name, DWORD def) {
    DWORD value = 0;
    DWORD type = REG_DWORD;
    DWORD size = sizeof value;
    if (QueryAppValue(name, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) return def;
    return value;
}

LONG WriteAppValue(const char* name, const BYTE* data, DWORD size, DWORD type) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, appKey.c_str(), 0, KEY_ALL_ACCESS, &key);
    // The first save for a user finds no key; it is created here and the write goes on with the
    // new handle.
    if (rc != ERROR_SUCCESS) {
        rc = RegCreateKeyExA(HKEY_CURRENT_USER, appKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
    }
    rc = RegSetValueExA(key, name, 0, type, data, size);
    RegCloseKey(key);
    return rc;
}

LONG WriteRegString(const char* name, const char* text, DWORD length) {
    // Stored with its terminating zero: other programs read these values
    // too, and a reader that trusts the stored size must get a whole string.
    std::string value;
    // length is an upper bound: "camera" with length 3 stores "cam" as 4 bytes, terminator
    // included. Null text stores an empty string of 1 byte.
    if (text) value.assign(text, strnlen(text, length));
    return WriteAppValue(name, reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1),
                         REG_SZ);
}

LONG WriteRegDword(const char* name, DWORD value) {
    return WriteAppValue(name, reinterpret_cast<const BYTE*>(&value), sizeof value, REG_DWORD);
}

int ShowStatusFromRegistry() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CAMID_REG_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    char text[121] = {};  // 120 bytes of value plus a terminator that always stays
    // A value of more than 120 bytes makes the query fail, so it is not shown at all rather than
    // shown cut.
    DWORD size = 120;
    const bool read = RegQueryValueExA(key, "TessarinStatus", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ==
                      ERROR_SUCCESS;
    RegCloseKey(key);
    if (!read) return 0;
    SetStatusText(hwndStatus, text);
    return 1;
}

// Goes through the present devices of the setup classes named "Image", picks one by its hardware
// ids through ContainsId and records its driver key. The flag is reset first, so it speaks for the
// latest search only.
void FindDeviceDriverKey() {
    fDeviceKeyFound = 0;
    GUID classes[8];
    DWORD count = 0;
    if (!SetupDiClassGuidsFromNameA("Image", classes, 8, &count)) return;
    // Keeps the loop below within the eight elements of classes.
    if (count > 8) count = 8;
    for (DWORD c = 0; c < count; ++c) {
        HDEVINFO set = SetupDiGetClassDevsA(&classes[c], nullptr, nullptr, DIGCF_PRESENT | DIGCF_PROFILE);
        if (set == INVALID_HANDLE_VALUE) return;
        SP_DEVINFO_DATA info;
        // SetupDiEnumDeviceInfo rejects a structure whose cbSize has not been set first.
        info.cbSize = sizeof info;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            char hardwareId[MAX_PATH + 2] = {};  // multi-string: keep two zeros at the end
            if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr,
                                                   reinterpret_cast<BYTE*>(hardwareId), MAX_PATH, nullptr))
                continue;
            if (!ContainsId(hardwareId)) continue;
            char driver[MAX_PATH + 1] = {};
            if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(driver),
                                                   MAX_PATH, nullptr))
                continue;
            char key[MAX_PATH];
            // SPDRP_DRIVER yields a class GUID and an instance number, in the form "{GUID}\0002",
            // which the prefix completes to a path below HKLM.
            const int n = std::snprintf(key, sizeof key, "%s%s", DRIVER_CLASS_PREFIX, driver);
            if (n < 0 || static_cast<size_t>(n) >= sizeof key) continue;  // a cut key names another one
            std::memcpy(szDeviceDriverKey, key, static_cast<size_t>(n) + 1);
            Trace("Got software key %s\n", szDeviceDriverKey);
            fDeviceKeyFound = 1;
            // Leaves the device loop only, so the set is still freed below and the next class is
            // searched too; a match there replaces this one.
            break;
        }
        SetupDiDestroyDeviceInfoList(set);
    }
}

// Needs an earlier FindDeviceDriverKey call that found the camera. size is the capacity on entry
// and the byte count on success; a buffer that is too small gives 0.
int ReadDriverKeyValue(const char* subkey, const char* valueName, DWORD* type, BYTE* data, DWORD* size) {
    if (!subkey || !valueName || !szDeviceDriverKey[0]) return 0;
    char path[MAX_PATH * 2];
    const int n = std::snprintf(path, sizeof path, "%s\\%s", szDeviceDriverKey, subkey);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    const LONG rc = RegQueryValueExA(key, valueName, nullptr, type, data, size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 1 : 0;
}
