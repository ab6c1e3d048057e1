// Inner loops of the encoder, in a plain and in vector forms that give the
// same results. Internal to still/jpeg and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "still/jpeg/jpeg_encoder.h"

// Bytes one MCU can take at most in the entropy-coded data: six blocks of
// 22 + 63 * 26 bits, every byte stuffed, plus bytes pending from before.
constexpr size_t kMcuWorstBytes = 2560;

// Kernels may read this many bytes past the last pixel they convert.
constexpr size_t kColourOverread = 16;

void ReferenceForwardDct(const int32_t* pSamples, int32_t* pCoefficients);
int32_t ReferenceQuantise(int32_t x, int32_t d);
void BuildQuantVector(JpegEncoder::QuantVector& q, const uint16_t* pDivisors);

// Chroma of one 2x2 group from the sums of its four pixels' R, G and B:
// the mean of the four pixels' chroma in 16-bit fixed point, rounded once
// (half a step rounds down, so pure blue or red stays at 255 without a
// clamp), minus 128. The shift is arithmetic.
constexpr int32_t kGroupChromaBias = (1 << 17) - 1;
inline int32_t GroupCb(int32_t sumR, int32_t sumG, int32_t sumB) {
    return (-11059 * sumR - 21709 * sumG + 32768 * sumB + kGroupChromaBias) >> 18;
}
inline int32_t GroupCr(int32_t sumR, int32_t sumG, int32_t sumB) {
    return (32768 * sumR - 27439 * sumG - 5329 * sumB + kGroupChromaBias) >> 18;
}

// Converts n pixels (n a multiple of 16) of two picture rows of B, G, R
// bytes to Y - 128 of each row and Cb - 128, Cr - 128 of each 2x2 group
// (n / 2 values each).
using ColourRowsFn = void (*)(const uint8_t* pRow0, const uint8_t* pRow1, int n, int16_t* pY0, int16_t* pY1,
                              int16_t* pCb, int16_t* pCr);

// Forward DCT and quantisation of two 8x8 blocks of int16 samples (rows
// nStride elements apart) sharing one divisor set; results in natural order.
using DctQuantPairFn = void (*)(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                                const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);

// Plane samples x0 .. x0 + n - 1 (n a multiple of 8) as sample - 128; past
// the row's `valid` samples the last one repeats.
using PlaneRowFn = void (*)(const uint8_t* pRow, int valid, int x0, int n, int16_t* pOut);

struct JpegKernels {
    ColourRowsFn colour;
    DctQuantPairFn dctQuant;
    PlaneRowFn planeRow;
};

JpegKernels SelectJpegKernels(JpegCodePath path);

// Individual kernels, for the equivalence tests.
void ColourRowsPortable(const uint8_t* pRow0, const uint8_t* pRow1, int n, int16_t* pY0, int16_t* pY1, int16_t* pCb,
                        int16_t* pCr);
void PlaneRowPortable(const uint8_t* pRow, int valid, int x0, int n, int16_t* pOut);
void DctQuantPairPortable(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                          const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);
#if defined(__x86_64__) || defined(__i386__)
#define TESSARIN_JPEG_X86 1
void DctQuantPairSse2(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                      const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);
void DctQuantPairSsse3(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                       const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);
void ColourRowsSsse3(const uint8_t* pRow0, const uint8_t* pRow1, int n, int16_t* pY0, int16_t* pY1, int16_t* pCb,
                     int16_t* pCr);
void PlaneRowSse2(const uint8_t* pRow, int valid, int x0, int n, int16_t* pOut);
void DctQuantPairAvx2(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                      const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);
void ColourRowsAvx2(const uint8_t* pRow0, const uint8_t* pRow1, int n, int16_t* pY0, int16_t* pY1, int16_t* pCb,
                    int16_t* pCr);
bool CpuHasSse2();
bool CpuHasSsse3();
bool CpuHasAvx2();
bool CpuHasAvx512Bw();
#endif
