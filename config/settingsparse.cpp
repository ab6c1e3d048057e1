/*
 * Turns raw INI text into setting values, using only its arguments and no files or globals.
 * YesNoValue lowers the caller's buffer in place and StiShowValue goes through it, so both need
 * writable text. The two functions that fill out bound their copy by size.
 */
#include "config/settingsparse.h"

#include <cstdio>
#include <cstring>

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void CopyBounded(char* out, size_t size, const char* text) {
    if (size == 0) return;
    std::snprintf(out, size, "%s", text);
}
}  // namespace

bool YesNoValue(char* value) {
    if (!value) return false;
    for (char* p = value; *p; ++p) *p = Lower(*p);
    return std::strcmp(value, "yes") == 0;
}

unsigned char StiShowValue(char* value) { return YesNoValue(value) ? 1 : 2; }

unsigned char StiFormatValue(const char* value) {
    if (!value) return 2;
    const char* jpg = "jpg";
    for (size_t i = 0;; ++i) {
        // The terminator is compared too, so "JPG" gives 1 while "jp" and "jpeg" give 2, and the
        // loop ends at the first difference.
        if (Lower(value[i]) != jpg[i]) return 2;
        if (!value[i]) return 1;
    }
}

unsigned char LowByte(unsigned value) { return static_cast<unsigned char>(value & 0xFF); }

void ExpandImgSaveFolder(const char* value, const char* desktop, char* out, size_t size) {
    static const char kPrefix[] = "DESKTOP\\";
    const size_t prefixLen = sizeof kPrefix - 1;
    if (!value) value = "";
    if (desktop && std::strncmp(value, kPrefix, prefixLen) == 0) {
        const int n = std::snprintf(out, size, "%s\\%s", desktop, value + prefixLen);
        // A folder cut short would be a different folder: keep the value instead.
        if (n >= 0 && static_cast<size_t>(n) < size) return;
    }
    CopyBounded(out, size, value);
}

bool ApplyAppName(const char* value, char* out, size_t size) {
    if (!value || !value[0] || size == 0) return false;
    size_t n = std::strlen(value);
    if (n > 63) n = 63;
    // The smaller bound wins: with size 16 at most 15 characters are kept.
    if (n > size - 1) n = size - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return true;
}
