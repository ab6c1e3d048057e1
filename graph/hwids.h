// The list of USB id prefixes of the cameras this program serves. Built once
// before the program's entry point; answers whether a hardware id or a
// device interface path contains a listed id, ignoring case.
#pragma once

#define HWID_MAX_CHARS     17
#define HWID_BUILTIN_SLOTS 18

struct HardwareIdNode {
    HardwareIdNode* pNext;
    char szId[20];  // upper case
};

struct HardwareIdList {
    HardwareIdNode* pHead;
    int nCount;
};

extern HardwareIdList gHardwareIds;
extern const char aBuiltInHardwareIds[HWID_BUILTIN_SLOTS][20];

// Adds up to 17 characters of text, upper-cased, in front of the list.
bool AddId(const char* text);
// Upper-cases text in place, then tells whether any listed id occurs in it.
bool ContainsId(char* text);
// Deletes every node.
void FreeIds();
// Adds every non-empty built-in slot.
void LoadBuiltInIds();

#ifdef _WIN32
#include <windows.h>
// Converts to the ANSI code page (at most 259 bytes) and answers as ContainsId.
bool ContainsIdW(const WCHAR* text);
// Fills the list from HKLM\Software\kovracamid, or from the built-in table
// when that key does not open.
void LoadIds();
// As LoadIds, from another key (tests).
void LoadIdsFrom(HKEY root, const char* subkey);
#endif
