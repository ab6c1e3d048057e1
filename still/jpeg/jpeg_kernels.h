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

// Converts n pixels (n a multiple of 16) of B, G, R bytes to Y - 128 and,
// when pCb is given, Cb - 128 and Cr - 128 of every even pixel.
using ColourRowFn = void (*)(const uint8_t* pBgr, int n, int16_t* pY, int16_t* pCb, int16_t* pCr);

// Forward DCT and quantisation of two 8x8 blocks of int16 samples (rows
// nStride elements apart) sharing one divisor set; results in natural order.
using DctQuantPairFn = void (*)(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                                const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);

struct JpegKernels {
    ColourRowFn colour;
    DctQuantPairFn dctQuant;
};

JpegKernels SelectJpegKernels(JpegCodePath path);

// Individual kernels, for the equivalence tests.
void ColourRowPortable(const uint8_t* pBgr, int n, int16_t* pY, int16_t* pCb, int16_t* pCr);
void DctQuantPairPortable(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                          const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);
#if defined(__x86_64__) || defined(__i386__)
#define TESSARIN_JPEG_X86 1
void DctQuantPairSse2(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                      const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);
void DctQuantPairAvx2(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                      const JpegEncoder::QuantVector& q, const uint16_t* pDivisors);
void ColourRowAvx2(const uint8_t* pBgr, int n, int16_t* pY, int16_t* pCb, int16_t* pCr);
bool CpuHasSse2();
bool CpuHasAvx2();
bool CpuHasAvx512Bw();
#endif
