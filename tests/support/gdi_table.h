// A process's GDI objects: the platform's own count, else (Wine, whose
// count answers 0) the live entries of the process's GDI handle table,
// which its PEB points to.
#pragma once

#include <windows.h>

#include <winternl.h>

#include <vector>

namespace testsupport {

// Live entries of the handle table read from the process's memory; -1 when
// it cannot be read. Each entry is 24 bytes; its byte 14 holds the object's
// type, which a deleted object's entry has cleared (its first eight bytes
// then link the free entries).
inline long GdiTableEntries(HANDLE process) {
#ifndef _WIN64
    (void)process;
    return -1;  // only the 64-bit layout is known here
#else
    using QueryProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const auto query =
        reinterpret_cast<QueryProcess>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess"));
    PROCESS_BASIC_INFORMATION basic = {};
    ULONG got = 0;
    if (!query || query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, &got) != 0 ||
        !basic.PebBaseAddress)
        return -1;
    const size_t kTableField = 0xF8;  // PEB.GdiSharedHandleTable
    const size_t kEntry = 24, kEntries = 0x10000;
    void* table = nullptr;
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<const char*>(basic.PebBaseAddress) + kTableField, &table,
                           sizeof table, &read) ||
        read != sizeof table || !table)
        return -1;
    std::vector<unsigned char> entries(kEntry * kEntries);
    if (!ReadProcessMemory(process, table, entries.data(), entries.size(), &read) || read != entries.size()) return -1;
    long live = 0;
    for (size_t i = 0; i < kEntries; ++i) {
        if (entries[i * kEntry + 14]) ++live;
    }
    return live;
#endif
}

// The process's GDI objects, or -1 when neither way answers.
inline long GdiObjects(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process) return -1;
    const DWORD counted = GetGuiResources(process, GR_GDIOBJECTS);
    const long n = counted ? static_cast<long>(counted) : GdiTableEntries(process);
    CloseHandle(process);
    return n;
}

}  // namespace testsupport
