// Reading Tessarin.ini and OEM.ini once at start-up, and the shutdown save.
#include "config/settings.h"

#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/globals.h"
#include "base/trace.h"
#include "config/registry.h"
#include "config/settingsparse.h"
#include "graph/capstate.h"

char szAppName[64] = "Tessarin";
// From here to fOverlayZoom the starting values agree with the defaults that ReadIniSettings falls
// back on, so a setting means the same before the files are read and when its key is absent.
// Change both places together.
BYTE fCloseAppBeforeSleep;
char szImgSaveFolder[MAX_PATH];
BYTE fImgSaveFolderSet;
BYTE nStiShow = 1;
BYTE fConnectAudio;
BYTE fShowFrameRate;
DWORD dwS3DelayTime = 5000;
DWORD dwS3PnpDelayTime = 2000;
BYTE nStiMethod = 2;
BYTE nStiFormat = 1;
BYTE fAVSync = 1;
DWORD dwStreamCheckTime = 5000;
BYTE nDebug;
int nScrollingCtl;
DWORD dwScrollingTime = 1000;
char szScrollingText[256];
int fOverlayZoom;

namespace {
std::string settingsDirOverride;
// Kept apart from the string so that an empty override differs from none: SetSettingsDirectory("")
// yields no INI paths and therefore the defaults, while nullptr goes back to the program's
// directory.
bool settingsDirOverridden;

// The two INI paths for dir. Without a directory (the program's own could
// not be had) both stay empty and nothing is read: "\\Tessarin.ini" would be
// a file in the root of the current drive, not the program's.
struct IniPaths {
    // The extra 32 characters hold the file name: a directory of 259 characters plus
    // "\Tessarin.ini" (13) and the terminator takes 273 of the 292.
    char settings[MAX_PATH + 32];
    char oem[MAX_PATH + 32];
};

void MakeIniPath(char* out, size_t size, const char* dir, const char* file) {
    out[0] = '\0';
    if (!dir || !dir[0]) return;
    const int n = std::snprintf(out, size, "%s\\%s", dir, file);
    if (n < 0 || static_cast<size_t>(n) >= size) out[0] = '\0';  // a cut path names another file
}

IniPaths MakeIniPaths(const char* dir) {
    IniPaths p;
    MakeIniPath(p.settings, sizeof p.settings, dir, "Tessarin.ini");
    MakeIniPath(p.oem, sizeof p.oem, dir, "OEM.ini");
    return p;
}

void SettingsDirectory(char* dir, DWORD size) {
    if (settingsDirOverridden) {
        std::snprintf(dir, size, "%s", settingsDirOverride.c_str());
        return;
    }
    // The result can be ignored because a failure leaves dir empty, which MakeIniPath turns into
    // no file.
    GetModuleDirectory(dir, size);
}

// Both readers give the default for a file that is not there, and for no
// file at all.
void ReadString(const char* section, const char* key, const char* def, char* out, DWORD size, const char* file) {
    out[0] = '\0';
    if (!file[0]) {
        std::snprintf(out, size, "%s", def);
        return;
    }
    GetPrivateProfileStringA(section, key, def, out, size, file);
    out[size - 1] = '\0';
}

UINT ReadInt(const char* section, const char* key, INT def, const char* file) {
    if (!file[0]) return static_cast<UINT>(def);
    return GetPrivateProfileIntA(section, key, def, file);
}

}  // namespace

void SetSettingsDirectory(const char* dir) {
    settingsDirOverridden = dir != nullptr;
    settingsDirOverride = dir ? dir : "";
}

int GetModuleDirectory(char* buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A count that reaches the buffer size means the path was truncated, and its last separator
    // could then belong to a parent directory.
    if (n == 0 || n >= sizeof path) return 0;
    path[n] = '\0';
    // "C:\Tools\Tessarin.exe" becomes "C:\Tools". A program in the root gives "C:", which is still
    // usable because MakeIniPath adds the backslash again.
    char* cut = std::strrchr(path, '\\');
    char* slash = std::strrchr(path, '/');
    if (slash > cut) cut = slash;
    if (!cut) return 0;
    *cut = '\0';
    if (std::strlen(path) >= size) return 0;  // a cut directory would be another one
    std::memcpy(buffer, path, std::strlen(path) + 1);
    return 1;
}

void ReadAppName() {
    char dir[MAX_PATH];
    SettingsDirectory(dir, sizeof dir);
    const IniPaths ini = MakeIniPaths(dir);
    char value[255];
    ReadString("Preview", "AppName", "", value, sizeof value, ini.settings);
    // An empty value changes nothing, so the built-in name stays when the key is absent.
    ApplyAppName(value, szAppName, sizeof szAppName);
}

// Sets every INI-backed setting except szAppName, which ReadAppName handles. value is shared by
// the keys, so each result has to be converted before the next read overwrites it.
void ReadIniSettings(const char* dir) {
    const IniPaths ini = MakeIniPaths(dir);
    char value[255];

    ReadString("Preview", "Close_AP_BeforeSleep", "no", value, sizeof value, ini.oem);
    fCloseAppBeforeSleep = YesNoValue(value);

    // A value longer than the setting holds would be cut to another folder's
    // name: it is kept set but empty, and saving a picture refuses it.
    char whole[1024];
    ReadString("Preview", "ImgSaveFolder", "", whole, sizeof whole, ini.settings);
    char folder[128] = "";
    // Up to 127 characters fit with the terminator. From 128 on folder stays empty, while the flag
    // below is still set because it looks at whole.
    if (std::strlen(whole) < sizeof folder) std::memcpy(folder, whole, std::strlen(whole) + 1);
    fImgSaveFolderSet = whole[0] != '\0';
    const char* desktop = nullptr;
    char desktopPath[MAX_PATH] = "";
    // The desktop is looked up only for the exact upper-case prefix. With it "DESKTOP\Shots"
    // becomes the desktop path followed by "\Shots"; if the lookup fails, desktop stays null and
    // ExpandImgSaveFolder keeps the text as written.
    if (std::strncmp(folder, "DESKTOP\\", 8) == 0 && SHGetSpecialFolderPathA(nullptr, desktopPath, CSIDL_DESKTOP, TRUE))
        desktop = desktopPath;
    ExpandImgSaveFolder(folder, desktop, szImgSaveFolder, sizeof szImgSaveFolder);

    ReadString("Preview", "StiShow", "yes", value, sizeof value, ini.settings);
    nStiShow = StiShowValue(value);
    ReadString("Preview", "ConnectAudio", "no", value, sizeof value, ini.settings);
    fConnectAudio = YesNoValue(value);
    ReadString("Preview", "ShowFrameRate", "no", value, sizeof value, ini.settings);
    fShowFrameRate = YesNoValue(value);
    dwS3DelayTime = ReadInt("Preview", "S3DelayTime", 5000, ini.settings);
    dwS3PnpDelayTime = ReadInt("Preview", "S3PNPDelayTime", 2000, ini.settings);
    // Only the low 8 bits count: 258 in the file is taken as 2.
    nStiMethod = LowByte(ReadInt("Still", "StiMethod", 2, ini.settings));
    ReadString("Still", "StiFormat", "jpg", value, sizeof value, ini.settings);
    nStiFormat = StiFormatValue(value);
    ReadString("Preview", "AVSync", "yes", value, sizeof value, ini.settings);
    fAVSync = YesNoValue(value);
    dwStreamCheckTime = ReadInt("Preview", "StreamCheckTime", 5000, ini.settings);
    nDebug = LowByte(ReadInt("Preview", "Debug", 0, ini.settings));
    nScrollingCtl = static_cast<int>(ReadInt("Preview", "ScrollingCtl", 0, ini.settings));
    dwScrollingTime = ReadInt("Preview", "ScrollingTime", 1000, ini.settings);
    ReadString("Preview", "ScrollingText", "", szScrollingText, sizeof szScrollingText, ini.settings);
    fOverlayZoom = static_cast<int>(ReadInt("Preview", "OverlayZoom", 0, ini.settings));
}

void ReadRegistrySettings() {
    ReadRegString("CaptureFile", gcap.szCaptureFile, sizeof gcap.szCaptureFile);
    char device[1024];
    ReadRegString("VideoDevice2", device, sizeof device);
    // The precision caps the copy at 511 characters whatever the stored length; a value that is
    // missing or does not fit in device gives an empty name.
    std::snprintf(szCurVdo, sizeof szCurVdo, "%.511s", device);
    ReadRegString("AudioDevice2", device, sizeof device);
    std::snprintf(szCurAdo, sizeof szCurAdo, "%.511s", device);
    // Without stored values audio capture is on and the time limit is off.
    gcap.fCaptureAudio = static_cast<int>(ReadRegDword("CaptureAudio", 1));
    gcap.fUseTimeLimit = static_cast<int>(ReadRegDword("UseTimeLimit", 0));
    gcap.dwTimeLimit = ReadRegDword("TimeLimit", 0);
}

int nSettingsSaveCount;

void WriteRegistrySettings(const char* szVideoDevice, const char* szAudioDevice) {
    // Counted before the writes, whose results are not looked at, so this is the number of
    // attempts.
    ++nSettingsSaveCount;
    WriteRegString("CaptureFile", gcap.szCaptureFile, lstrlenA(gcap.szCaptureFile));
    // A null device name is stored as an empty string: lstrlenA returns 0 for it and
    // WriteRegString skips the copy.
    WriteRegString("VideoDevice2", szVideoDevice, lstrlenA(szVideoDevice));
    WriteRegString("AudioDevice2", szAudioDevice, lstrlenA(szAudioDevice));
    WriteRegDword("CaptureAudio", static_cast<DWORD>(gcap.fCaptureAudio));
    WriteRegDword("WantPreview", static_cast<DWORD>(gcap.fWantPreview));
    WriteRegDword("UseTimeLimit", static_cast<DWORD>(gcap.fUseTimeLimit));
    WriteRegDword("TimeLimit", gcap.dwTimeLimit);
}

void ReadProgramSettings() {
    char dir[MAX_PATH];
    SettingsDirectory(dir, sizeof dir);
    ReadIniSettings(dir);
}
