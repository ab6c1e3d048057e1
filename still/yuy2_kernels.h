// Row kernels of ConvertYUY2ToRGB24. Internal to still/ and its tests.
#pragma once

#include <cstdint>

// Converts pixels nFrom..nWidth-1 of one row with the per-pixel formula.
void Yuy2RowScalar(const uint8_t* pRow, uint8_t* pOut, int nFrom, int nWidth);

#if defined(__x86_64__) || defined(__i386__)
#define TESSARIN_YUY2_X86 1
// Redoes with the formula the pixels marked by a vector kernel: marks[i]
// belongs to group groupOf[i] of groupPixels pixels from start, two mask
// bits per pixel (the low one counts).
void Yuy2RedoListed(const uint8_t* pRow, uint8_t* pOut, int start, const uint32_t* marks, const uint16_t* groupOf,
                    int listed, int groupPixels);
// Converts the leading multiple of 8 pixels of a row; returns how many
// (SSSE3, the arithmetic of the AVX2 kernel on 128-bit vectors).
int Yuy2RowSsse3(const uint8_t* pRow, uint8_t* pOut, int nWidth);
bool Yuy2CpuHasSsse3();
// Converts the leading multiple of 16 pixels of a row; returns how many.
int Yuy2RowAvx2(const uint8_t* pRow, uint8_t* pOut, int nWidth);
bool Yuy2CpuHasAvx2();
// The same on 32 pixels per step (AVX-512 BW, VBMI and VNNI).
int Yuy2RowAvx512(const uint8_t* pRow, uint8_t* pOut, int nWidth);
bool Yuy2CpuHasAvx512();
#endif
