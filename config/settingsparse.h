// How individual settings values are interpreted. Windows-free.
#pragma once
#include <cstddef>

// Lower-cases value in place; true only when it is then exactly "yes".
bool YesNoValue(char* value);
// StiShow: 1 for yes (any letter case), 2 otherwise. Lower-cases value.
unsigned char StiShowValue(char* value);
// StiFormat: 1 (JPEG) for "jpg" in any letter case, 2 (BMP) otherwise.
unsigned char StiFormatValue(const char* value);
// Byte settings keep the low 8 bits of the number read.
unsigned char LowByte(unsigned value);
// ImgSaveFolder: a value starting with exactly "DESKTOP\" becomes
// desktop + "\" + the rest when desktop is given and the result fits;
// otherwise the value as read. out is always terminated.
void ExpandImgSaveFolder(const char* value, const char* desktop, char* out, size_t size);
// AppName: when value is not empty, its first 63 characters replace out
// (64 bytes); returns whether it replaced.
bool ApplyAppName(const char* value, char* out, size_t size);
