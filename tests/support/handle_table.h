// A process's handles as the system's handle table lists them, for
// platforms whose per-process count answers 0 (Wine), with the kinds the
// platform itself keeps for good counted apart.
#pragma once

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <string>
#include <vector>

namespace testsupport {

struct HandleCounts {
    long all = -1, platformKeys = 0, events = 0;
};

inline std::wstring ObjectText(HANDLE h, ULONG infoClass) {
    using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const auto query =
        reinterpret_cast<QueryObject>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject"));
    alignas(8) char buf[4096];
    ULONG got = 0;
    if (!query || query(h, infoClass, buf, sizeof buf, &got) != 0) return L"";
    const UNICODE_STRING* u = reinterpret_cast<const UNICODE_STRING*>(buf);
    return u->Buffer ? std::wstring(u->Buffer, u->Length / sizeof(WCHAR)) : L"";
}

inline bool EndsWith(const std::wstring& s, const wchar_t* tail) {
    const size_t n = wcslen(tail);
    return s.size() >= n && _wcsicmp(s.c_str() + s.size() - n, tail) == 0;
}

// A registry key the platform's device enumerator opens and never closes:
// the entries of a category it lists (a device, or a filter or category the
// filter mapper looks through when a graph connects two pins by way of
// other filters), its own key and the view of the classes it opens them in.
inline bool DeviceEnumeratorKey(const std::wstring& name) {
    static const wchar_t kClasses[] = L"\\Classes\\CLSID\\{";
    static const wchar_t kInstance[] = L"}\\Instance\\";
    const size_t category = name.find(kClasses);
    if (category != std::wstring::npos && name.find(kInstance, category) != std::wstring::npos) return true;
    return EndsWith(name, L"\\ActiveMovie\\devenum") || EndsWith(name, L"\\Classes\\Wow6432Node");
}

// The process's handles as the system's handle table lists them (class 64,
// the extended table), for platforms whose per-process count answers 0,
// with the kinds the platform keeps counted apart.
inline HandleCounts HandlesInSystemTable(DWORD pid) {
    struct Entry {
        PVOID object;
        ULONG_PTR pid;
        ULONG_PTR handle;
        ACCESS_MASK access;
        USHORT creatorBackTrace;
        USHORT type;
        ULONG attributes;
        ULONG reserved;
    };
    struct Table {
        ULONG_PTR count;
        ULONG_PTR reserved;
        Entry entries[1];
    };
    HandleCounts c;
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query =
        reinterpret_cast<Query>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation"));
    if (!query) return c;
    std::vector<char> buf(1 << 20);
    for (int tries = 0; tries < 4; ++tries) {
        ULONG needed = 0;
        const LONG status = query(64, buf.data(), static_cast<ULONG>(buf.size()), &needed);
        if (status == 0) break;
        // STATUS_INFO_LENGTH_MISMATCH: the table grew; ask again with room.
        if (static_cast<ULONG>(status) != 0xC0000004u || tries == 3) return c;
        buf.resize(std::max<size_t>(buf.size() * 2, needed + 65536));
    }
    const Table* t = reinterpret_cast<const Table*>(buf.data());
    const size_t fit = (buf.size() - offsetof(Table, entries)) / sizeof(Entry);
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    long n = 0;
    for (ULONG_PTR i = 0; i < t->count && i < fit; ++i) {
        if (t->entries[i].pid != pid) continue;
        ++n;
        HANDLE copy = nullptr;
        if (!process || !DuplicateHandle(process, reinterpret_cast<HANDLE>(t->entries[i].handle), GetCurrentProcess(),
                                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        // Only keys and events are named here: asking a pipe or file its
        // name can block.
        const std::wstring type = ObjectText(copy, 2);
        if (type == L"Key") {
            // A kept key whose device entry was taken away since (a camera
            // unplugged) no longer answers with a name.
            const std::wstring name = ObjectText(copy, 1);
            if (name.empty() || DeviceEnumeratorKey(name)) ++c.platformKeys;
        } else if (type == L"Event") {
            if (ObjectText(copy, 1).empty()) ++c.events;
        }
        CloseHandle(copy);
    }
    if (process) CloseHandle(process);
    if (n) c.all = n;
    return c;
}

}  // namespace testsupport
