#include "updater/device_ids.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

void UpperCaseAscii(char* psz) {
    for (; *psz; ++psz) {
        if (*psz >= 'a' && *psz <= 'z') *psz = static_cast<char>(*psz - 'a' + 'A');
    }
}

void ReadDeviceIds(DeviceIdTable& table, const char* szIniPath) {
    table = DeviceIdTable();
    for (int n = 0; n < MAX_DEVICE_IDS; ++n) {
        char szKey[32];
        if (n == 0)
            std::strcpy(szKey, "DeviceId");
        else
            std::snprintf(szKey, sizeof(szKey), "DeviceId%d", n);

        // One character more than an id: the platform cuts a longer value
        // to 17 characters, and a value of exactly 17 fills the buffer the
        // same way, so both count.
        char szValue[DEVICE_ID_LENGTH + 1] = {};
        DWORD cch = GetPrivateProfileStringA("DeviceInfo", szKey, nullptr, szValue, sizeof(szValue), szIniPath);
        if (cch != DEVICE_ID_LENGTH) break;

        szValue[DEVICE_ID_LENGTH] = '\0';
        UpperCaseAscii(szValue);
        std::memcpy(table.aszId[n], szValue, sizeof(szValue));
        table.afDone[n] = false;
        table.nIds = n + 1;
    }
}

int FindOpenEntry(const DeviceIdTable& table, const char* szHardwareId) {
    for (int i = 0; i < table.nIds; ++i) {
        // An empty id would be found in every hardware id.
        if (table.afDone[i] || table.aszId[i][0] == '\0') continue;
        if (std::strstr(szHardwareId, table.aszId[i])) return i;
    }
    return -1;
}
