// Folder helpers for tests that make folders of their own (header only, so
// any test program can use them whatever it links).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport {

// Removes a folder with everything in it, subfolders included.
inline void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(h, &data));
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}

// The whole content of a file (empty when it cannot be opened), read while
// its writer may still hold it open.
inline std::string ReadWholeFile(const std::string& path) {
    std::string text;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return text;
    char buf[4096];
    DWORD cb = 0;
    while (ReadFile(h, buf, sizeof(buf), &cb, nullptr) && cb > 0) text.append(buf, cb);
    CloseHandle(h);
    return text;
}

// Names of the files in a folder that match a pattern ("IMG_*"), in the
// order the folder lists them; folders are left out.
inline std::vector<std::string> FileNames(const std::string& dir, const std::string& pattern = "*") {
    std::vector<std::string> out;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((dir + "\\" + pattern).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return out;
    do
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(data.cFileName);
    while (FindNextFileA(h, &data));
    FindClose(h);
    return out;
}

}  // namespace testsupport
