// The list of camera ids the updaters work through, read from the INI file
// in the current directory, with a done mark per id for the current run.
#pragma once

#include <cstddef>

// Ids have the form VID_vvvv&PID_pppp.
constexpr int DEVICE_ID_LENGTH = 17;
constexpr int MAX_DEVICE_IDS = 90;

struct DeviceIdTable {
    int nIds = 0;
    char aszId[MAX_DEVICE_IDS][DEVICE_ID_LENGTH + 1] = {};
    bool afDone[MAX_DEVICE_IDS] = {};
};

// Upper-cases ASCII a-z in place; other bytes (code page characters
// included) are left as they are, so the comparison never depends on the
// user's locale.
void UpperCaseAscii(char* psz);

// Reads "DeviceId", "DeviceId1" ... "DeviceId89" from section [DeviceInfo]
// of szIniPath. The first key that is missing or shorter than an id ends the
// reading; a longer value counts with its first 17 characters.
void ReadDeviceIds(DeviceIdTable& table, const char* szIniPath);

// Index of the first open (not done) entry whose id occurs anywhere in
// szHardwareId, or -1. An empty entry matches nothing.
int FindOpenEntry(const DeviceIdTable& table, const char* szHardwareId);
