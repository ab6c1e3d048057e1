// The handle and GDI object counts the explorer and the soak bound: what
// the platform keeps for good is counted apart, and what a program keeps is
// still counted.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/comptr.h"
#include "tests/support/gdi_table.h"
#include "tests/support/handle_table.h"

namespace {

long Own() {
    const testsupport::HandleCounts c = testsupport::HandlesInSystemTable(GetCurrentProcessId());
    return c.all < 0 ? -1 : c.all - c.platformKeys - c.events;
}

// The filters that could take a program stream, as a graph looks for them
// when it connects a stream pin to a filter that cannot take it directly.
void LookForStreamFilters() {
    ComPtr<IFilterMapper2> mapper;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                     mapper.OutVoid()));
    GUID types[2] = {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM};
    ComPtr<IEnumMoniker> found;
    ASSERT_EQ(S_OK, mapper->EnumMatchingFilters(found.Out(), 0, FALSE, MERIT_UNLIKELY, TRUE, 1, types, nullptr, nullptr,
                                                FALSE, FALSE, 0, nullptr, nullptr, nullptr));
    ComPtr<IMoniker> m;
    while (found->Next(1, m.Out(), nullptr) == S_OK) {
    }
}

void ListVideoDevices() {
    ComPtr<ICreateDevEnum> devices;
    ComPtr<IEnumMoniker> monikers;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                     devices.OutVoid()));
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Out(), 0) != S_OK) return;
    ComPtr<IMoniker> m;
    while (monikers->Next(1, m.Out(), nullptr) == S_OK) {
    }
}

// Lookups with everything released: whatever the platform's enumerator
// keeps open of them is not the program's.
TEST(HandleCount, KeysThePlatformsEnumeratorKeepsAreCountedApart) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // The first use of each loads what stays loaded.
    LookForStreamFilters();
    ListVideoDevices();
    const long before = Own();
    ASSERT_GT(before, 0) << "the system's handle table cannot be read";
    for (int i = 0; i < 4; ++i) {
        LookForStreamFilters();
        ListVideoDevices();
    }
    EXPECT_LE(Own(), before + 2);
    CoUninitialize();
}

// Keys and process handles a program opens and keeps are its own, also
// the key of a category itself.
TEST(HandleCount, WhatTheProgramKeepsIsCounted) {
    const long before = Own();
    ASSERT_GT(before, 0) << "the system's handle table cannot be read";
    std::vector<HANDLE> kept;
    for (int i = 0; i < 10; ++i) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key));
        kept.push_back(key);
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}", 0, KEY_READ, &key));
        kept.push_back(key);
        HANDLE self = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        kept.push_back(self);
    }
    EXPECT_GE(Own(), before + 30);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i % 3 == 2)
            CloseHandle(kept[i]);
        else
            RegCloseKey(static_cast<HKEY>(kept[i]));
    }
}

// Brushes and bitmaps made and kept show in the count, and go from it when
// deleted.
TEST(GdiCount, FollowsTheObjectsAProgramMakesAndDeletes) {
    const long before = testsupport::GdiObjects(GetCurrentProcessId());
    ASSERT_GT(before, 0) << "the GDI objects cannot be counted";
    std::vector<HGDIOBJ> made;
    for (int i = 0; i < 40; ++i) {
        made.push_back(CreateSolidBrush(RGB(i, 0, 0)));
        made.push_back(CreateBitmap(8, 8, 1, 32, nullptr));
    }
    EXPECT_EQ(before + 80, testsupport::GdiObjects(GetCurrentProcessId()));
    for (HGDIOBJ o : made) DeleteObject(o);
    EXPECT_EQ(before, testsupport::GdiObjects(GetCurrentProcessId()));
}

}  // namespace
