// Loading the hardware id list from the registry or the built-in table, and
// matching UTF-16 device paths.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/registry.h"
#include "graph/hwids.h"

bool ContainsIdW(const WCHAR* text) {
    if (!text) return false;
    char ansi[MAX_PATH];
    std::memset(ansi, 0, sizeof ansi);
    // The terminator is converted too, so a path that does not fit with it
    // fails the conversion and matches nothing.
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, sizeof ansi, nullptr, nullptr) == 0) return false;
    return ContainsId(ansi);
}

void LoadIdsFrom(HKEY root, const char* subkey) {
    FreeIds();
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        LoadBuiltInIds();
        return;
    }
    for (int n = 1;; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", n);
        // One spare zero byte beyond what the query may fill keeps the text
        // terminated even for a value stored without its terminator.
        char id[HWID_MAX_CHARS + 2] = {};
        DWORD size = HWID_MAX_CHARS + 1;
        if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(id), &size) != ERROR_SUCCESS) break;
        if (!AddId(id)) break;
    }
    RegCloseKey(key);
}

void LoadIds() { LoadIdsFrom(HKEY_LOCAL_MACHINE, CAMID_REG_KEY); }

namespace {
// The list exists before the program's entry point and lives until exit.
struct HardwareIdLoader {
    HardwareIdLoader() {
        LoadIds();
        std::atexit(FreeIds);
    }
} hardwareIdLoader;
}  // namespace
