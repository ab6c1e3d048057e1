// Reads a program's version resource back from its file, the way the
// platform's file properties do.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// ReadVersionInfo copies a file's whole version resource into data and takes the fixed version
// numbers out of it; Value then looks strings up in that copy without going back to the file.
// fFound turns true once the size, the load and the root block have been obtained, and Value tests
// it first, so a failed read yields zero numbers and empty strings instead of an error.
struct VersionInfo {
    bool fFound = false;
    DWORD dwFileMS = 0, dwFileLS = 0, dwProductMS = 0, dwProductLS = 0;
    std::vector<char> data;

    // A string value of the first (and only) language block; empty when
    // missing.
    std::wstring Value(const wchar_t* wszName) const {
        struct Translation {
            WORD wLanguage, wCodePage;
        }* pTrans = nullptr;
        UINT cb = 0;
        if (!fFound ||
            !VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pTrans), &cb) ||
            cb < sizeof(Translation))
            return std::wstring();
        // The path before the name takes 25 characters, so wszName may have at most 102, leaving
        // one for the closing zero.
        wchar_t wszPath[128];
        wsprintfW(wszPath, L"\\StringFileInfo\\%04x%04x\\%s", pTrans->wLanguage, pTrans->wCodePage, wszName);
        wchar_t* pValue = nullptr;
        UINT cch = 0;
        if (!VerQueryValueW(data.data(), wszPath, reinterpret_cast<void**>(&pValue), &cch) || !pValue)
            return std::wstring();
        std::wstring value(pValue, cch);
        while (!value.empty() && value.back() == L'\0') value.pop_back();
        return value;
    }
};

inline VersionInfo ReadVersionInfo(const std::wstring& path) {
    VersionInfo info;
    DWORD dwHandle = 0;
    DWORD cb = GetFileVersionInfoSizeW(path.c_str(), &dwHandle);
    if (cb == 0) return info;
    info.data.resize(cb);
    if (!GetFileVersionInfoW(path.c_str(), 0, cb, info.data.data())) return info;
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    if (!VerQueryValueW(info.data.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed) || !pFixed) return info;
    info.fFound = true;
    info.dwFileMS = pFixed->dwFileVersionMS;
    info.dwFileLS = pFixed->dwFileVersionLS;
    info.dwProductMS = pFixed->dwProductVersionMS;
    info.dwProductLS = pFixed->dwProductVersionLS;
    return info;
}

// "a.b.c.d" of the fixed part.
inline std::wstring FixedFileVersionText(const VersionInfo& info) {
    wchar_t wsz[64];
    wsprintfW(wsz, L"%u.%u.%u.%u", HIWORD(info.dwFileMS), LOWORD(info.dwFileMS), HIWORD(info.dwFileLS),
              LOWORD(info.dwFileLS));
    return wsz;
}
