// Installs the camera's driver package on every present device whose
// hardware id contains one of the listed camera ids.
#pragma once

#include <cstddef>

#include "updater/device_ids.h"

// The driver package the updaters install, looked up in the current
// directory.
constexpr const char DRIVER_PACKAGE_NAME[] = "T5200KSX.inf";
constexpr const char DEVICE_ID_INI[] = ".\\Grentavo.ini";

// Makes every later DLL load look only in the system folder, where the
// platform offers that. Called first thing at start.
void RestrictDllSearchToSystemFolder();

// Writes "<current directory>\T5200KSX.inf" into szPath, a buffer of cchPath
// characters. Returns false, leaving an empty string, when the current
// directory cannot be read or the path does not fit.
bool BuildDriverPackagePath(char* szPath, std::size_t cchPath);

// Walks every present device once and updates the matching ones, marking
// entries done as their update succeeds.
void UpdateDrivers(DeviceIdTable& table);

// One whole run: read the ids from the INI file, update. Always 0.
int RunUpdater();
