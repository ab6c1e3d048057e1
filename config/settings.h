// Settings read once at start-up from Tessarin.ini and OEM.ini beside the
// program, read-only afterwards; and the user's choices kept in the registry.
#pragma once
#include <windows.h>

extern char szAppName[64];
extern BYTE fCloseAppBeforeSleep;
extern char szImgSaveFolder[MAX_PATH];
extern BYTE fImgSaveFolderSet;
extern BYTE nStiShow;  // 1 = open written images, 2 = do not
extern BYTE fConnectAudio;
extern BYTE fShowFrameRate;
extern DWORD dwS3DelayTime;
extern DWORD dwS3PnpDelayTime;
extern BYTE nStiMethod;  // 1 = from the preview stream, otherwise the still pin
extern BYTE nStiFormat;  // 1 = JPEG, 2 = BMP
extern BYTE fAVSync;
extern DWORD dwStreamCheckTime;
extern BYTE nDebug;
extern int nScrollingCtl;
extern DWORD dwScrollingTime;
extern char szScrollingText[256];
extern int fOverlayZoom;

// Directory of the program file without the trailing separator; returns 1,
// or 0 with an empty string when the path cannot be read.
int GetModuleDirectory(char* buffer, DWORD size);

// Reads AppName into szAppName (at most 63 characters) when it is set.
void ReadAppName();
// Reads every other INI key from the two files beside the program.
void ReadProgramSettings();
// Reads the user's remembered choices from the registry into gcap and the
// remembered device names.
void ReadRegistrySettings();
// Writes the user's choices to the registry (the device names are the
// display names of the chosen devices, "" for none).
void WriteRegistrySettings(const char* szVideoDevice, const char* szAudioDevice);
// How many times the values were saved in this run (diagnostics, tests).
extern int nSettingsSaveCount;

// Reads only the INI keys from the two files in dir (no side effects on
// windows or timers). ReadSettings uses it with the program's directory.
void ReadIniSettings(const char* dir);

// Points the settings reader at another directory than the program's.
// Test aid; nullptr restores the program's directory.
void SetSettingsDirectory(const char* dir);
