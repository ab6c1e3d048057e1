// Installs the camera's driver package on every present device whose
// hardware id contains one of the listed camera ids.
#pragma once

#include <cstddef>

#include "updater/device_ids.h"

// The driver package the updaters install, looked up in the current
// directory.
constexpr const char DRIVER_PACKAGE_NAME[] = "T5200KSX.inf";
constexpr const char DEVICE_ID_INI[] = ".\\Grentavo.ini";

// Where the hand-over waits for the 64-bit program at most; a test build
// may shorten it.
#ifndef OSTREVA_HANDOVER_WAIT_MS
#define OSTREVA_HANDOVER_WAIT_MS (10 * 60 * 1000)
#endif

// Where the trace of an updater may go. The updaters run with administrator
// rights, and anyone can set TESSARIN_TRACE for their own account, so a
// path from there counts only under the program's own folder or the
// system's temporary folder; otherwise the path is the value "UpdaterTrace"
// of HKLM\Software\KovraTessarin, if set; otherwise nothing is traced.
constexpr const char UPDATER_TRACE_KEY[] = "Software\\KovraTessarin";
constexpr const char UPDATER_TRACE_VALUE[] = "UpdaterTrace";
void ChooseUpdaterTraceFile();

// True when szFullPath (already made absolute, as GetFullPathName does)
// names a file inside szFolder or one of its subfolders. Case does not
// count; ".." steps never do.
bool PathIsInsideFolder(const char* szFullPath, const char* szFolder);

// True when this process's windows can be seen by a user: its window
// station is a visible one and it is not in the services' session.
bool InteractiveDesktopVisible();

// A failure that stops the whole run: shown in a message box (no caption)
// where a user can see it, traced in any case, so an unattended run never
// waits for a click nobody can give.
void ReportFailure(const char* szText);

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
