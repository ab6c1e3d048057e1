// String properties of a capture device ("FriendlyName", "DevicePath"), read
// from the property bag behind its moniker.
#pragma once
#include <windows.h>
#include <dshow.h>

#include <cstddef>
#include <string>

#include "base/comptr.h"

// The device's property bag; empty when it cannot be opened.
ComPtr<IPropertyBag> OpenDeviceProperties(IMoniker* moniker);

// Reads the string property of a device's bag into value. False, with value
// empty, when the bag lacks it or holds something other than a string.
bool ReadBagString(IPropertyBag* bag, LPCOLESTR property, std::wstring& value);

// The same through the moniker; false also when its bag cannot be opened.
bool ReadMonikerString(IMoniker* moniker, LPCOLESTR property, std::wstring& value);

// Converts text to the ANSI code page into out, cut to size - 1 bytes and
// always terminated.
void CopyAnsi(const WCHAR* text, char* out, size_t size);
