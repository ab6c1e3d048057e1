// The program's registry values under HKCU\Software\KovraTessarin, the
// optional status text under HKLM\Software\kovracamid and the search for
// the camera's driver key.
#pragma once
#include <windows.h>

#define APP_REG_KEY         "Software\\KovraTessarin"
#define CAMID_REG_KEY       "Software\\kovracamid"
#define DRIVER_CLASS_PREFIX "System\\CurrentControlSet\\Control\\Class\\"

extern int fDeviceKeyFound;
extern char szDeviceDriverKey[MAX_PATH];

LONG QueryAppValue(const char* name, DWORD* type, BYTE* data, DWORD* size);
LONG ReadRegString(const char* name, char* buffer, DWORD size);
DWORD ReadRegDword(const char* name, DWORD def);
LONG WriteAppValue(const char* name, const BYTE* data, DWORD size, DWORD type);
// Writes the first length characters of text (up to its end) and a
// terminating zero.
LONG WriteRegString(const char* name, const char* text, DWORD length);
LONG WriteRegDword(const char* name, DWORD value);

int ShowStatusFromRegistry();
void FindDeviceDriverKey();
int ReadDriverKeyValue(const char* subkey, const char* valueName, DWORD* type, BYTE* data, DWORD* size);

// Test aid: the HKCU key the program's values live under (default
// APP_REG_KEY); nullptr restores the default.
void SetAppRegistryKey(const char* subkey);
