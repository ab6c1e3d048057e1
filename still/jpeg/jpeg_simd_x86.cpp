// SSE2, SSSE3 and AVX2 kernels of the encoder. The arithmetic is the plain path's
// integer arithmetic in 16-bit lanes (every intermediate value of the DCT
// stays within +-13000 for 8-bit samples), so the results are identical.
#include "still/jpeg/jpeg_kernels.h"

#include <algorithm>

#ifdef TESSARIN_JPEG_X86

#include <immintrin.h>

// SSE2 is part of the x86-64 baseline, so a 64-bit build needs no run-time test. A 32-bit build
// has to ask the processor, since running a kernel on a CPU without its instructions ends in an
// illegal-instruction fault.
bool CpuHasSse2() {
#if defined(__x86_64__)
    return true;
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
#endif
}

// A separate test from SSE2 because the byte shuffle, pmaddubsw, absolute-value and sign
// instructions used by the Ssse3 kernels came later than SSE2. __builtin_cpu_init fills the data
// that __builtin_cpu_supports reads; calling it again is harmless, so each test does so itself and
// does not depend on an earlier call.
bool CpuHasSsse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

bool CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// True only when all three features are reported. AVX512F alone does not imply AVX512BW, which
// adds the operations on 8-bit and 16-bit lanes.
bool CpuHasAvx512Bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

namespace {

// ---------------------------------------------------------------------------
// Lane-wise helpers, overloaded for 128- and 256-bit vectors so the DCT and
// the quantiser are written once.

#define SSE2_FN  __attribute__((target("sse2"), always_inline)) inline
// The target attribute enables the instruction set per function, so the file itself can be built
// for a plain x86 baseline. An always_inline helper can only be inlined into a caller whose target
// includes its own: an SSE2 helper may be used in SSSE3 or AVX2 code, but an AVX2 helper in an
// SSE2 function fails to compile.
#define SSSE3_FN __attribute__((target("ssse3"), always_inline)) inline
#define AVX2_FN  __attribute__((target("avx2"), always_inline)) inline

// Add and Sub wrap modulo 65536 and do not saturate. The DCT therefore relies on its inputs being
// 8-bit samples minus 128; larger inputs could wrap silently and give wrong coefficients.
SSE2_FN __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
SSE2_FN __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
// Signed high half of the product, that is floor(a * k / 65536). It rounds towards minus infinity
// for negative products too, which the floor in the DCT constants below depends on.
SSE2_FN __m128i MulHi(__m128i a, short k) { return _mm_mulhi_epi16(a, _mm_set1_epi16(k)); }
SSE2_FN __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// Gives 0 for lanes that are zero or positive and -1 (all bits set) for negative ones. XOR with
// this mask followed by subtracting it negates just the negative lanes, which is how Quantise
// removes the sign and later puts it back.
SSE2_FN __m128i Sign(__m128i a) { return _mm_srai_epi16(a, 15); }
SSE2_FN __m128i Shl1(__m128i a) { return _mm_slli_epi16(a, 1); }
// Unsigned, unlike MulHi: the quantiser's operands are magnitudes and table constants that may use
// all 16 bits, and a signed multiply would take values from 32768 up as negative.
SSE2_FN __m128i MulHiU(__m128i a, __m128i b) { return _mm_mulhi_epu16(a, b); }
SSE2_FN __m128i Unpack16Lo(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
SSE2_FN __m128i Unpack16Hi(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
SSE2_FN __m128i Unpack32Lo(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
SSE2_FN __m128i Unpack32Hi(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
SSE2_FN __m128i Unpack64Lo(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
SSE2_FN __m128i Unpack64Hi(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }

// The same names for 256-bit vectors; the macros below pick the overload through their vector type
// V. The unpack instructions interleave within each 128-bit half, so Transpose on __m256i does two
// independent 8x8 transposes, one per half, and not one larger transpose.
AVX2_FN __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
AVX2_FN __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
AVX2_FN __m256i MulHi(__m256i a, short k) { return _mm256_mulhi_epi16(a, _mm256_set1_epi16(k)); }
AVX2_FN __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
AVX2_FN __m256i Sign(__m256i a) { return _mm256_srai_epi16(a, 15); }
AVX2_FN __m256i Shl1(__m256i a) { return _mm256_slli_epi16(a, 1); }
AVX2_FN __m256i MulHiU(__m256i a, __m256i b) { return _mm256_mulhi_epu16(a, b); }
AVX2_FN __m256i Unpack16Lo(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
AVX2_FN __m256i Unpack16Hi(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
AVX2_FN __m256i Unpack32Lo(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
AVX2_FN __m256i Unpack32Hi(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
AVX2_FN __m256i Unpack64Lo(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
AVX2_FN __m256i Unpack64Hi(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }

// floor(x * k / 256) for the four DCT constants, from the high half of a
// 16 x 16 bit product: k = 256 + j gives x + floor(x * 256j / 65536).
#define DEFINE_AAN_MUL(FN, V)                                 \
    FN V Mul181(V x) { return Add(x, MulHi(x, -75 * 256)); }  \
    FN V Mul98(V x) { return MulHi(x, 98 * 256); }            \
    FN V Mul139(V x) { return Add(x, MulHi(x, -117 * 256)); } \
    FN V Mul334(V x) { return Add(x, MulHi(x, 78 * 256)); }
// The factors are split because k * 256 must fit a signed 16-bit lane: 181 * 256 = 46336 does not,
// while (181 - 256) * 256 = -19200 does, and the missing x is added back. For x = 100, Mul181
// takes floor(-1920000 / 65536) = -30 and returns 70, equal to floor(18100 / 256). Mul98 needs no
// split, as 98 * 256 = 25088 fits.
DEFINE_AAN_MUL(SSE2_FN, __m128i)
DEFINE_AAN_MUL(AVX2_FN, __m256i)

// One AAN pass over eight vectors; lane i of d[0..7] holds the eight inputs
// of one transform. Outputs in place, index = frequency.
#define DEFINE_AAN_PASS(FN, V)                                           \
    FN void AanPass(V* d) {                                              \
        const V t0 = Add(d[0], d[7]), t7 = Sub(d[0], d[7]);              \
        const V t1 = Add(d[1], d[6]), t6 = Sub(d[1], d[6]);              \
        const V t2 = Add(d[2], d[5]), t5 = Sub(d[2], d[5]);              \
        const V t3 = Add(d[3], d[4]), t4 = Sub(d[3], d[4]);              \
        const V e10 = Add(t0, t3), e13 = Sub(t0, t3);                    \
        const V e11 = Add(t1, t2), e12 = Sub(t1, t2);                    \
        d[0] = Add(e10, e11);                                            \
        d[4] = Sub(e10, e11);                                            \
        const V z1 = Mul181(Add(e12, e13));                              \
        d[2] = Add(e13, z1);                                             \
        d[6] = Sub(e13, z1);                                             \
        const V o10 = Add(t4, t5), o11 = Add(t5, t6), o12 = Add(t6, t7); \
        const V z5 = Mul98(Sub(o10, o12));                               \
        const V z2 = Add(Mul139(o10), z5);                               \
        const V z4 = Add(Mul334(o12), z5);                               \
        const V z3 = Mul181(o11);                                        \
        const V z11 = Add(t7, z3), z13 = Sub(t7, z3);                    \
        d[5] = Add(z13, z2);                                             \
        d[3] = Sub(z13, z2);                                             \
        d[1] = Add(z11, z4);                                             \
        d[7] = Sub(z11, z4);                                             \
    }
DEFINE_AAN_PASS(SSE2_FN, __m128i)
DEFINE_AAN_PASS(AVX2_FN, __m256i)

#define DEFINE_TRANSPOSE(FN, V)                                           \
    FN void Transpose(V* r) {                                             \
        const V a0 = Unpack16Lo(r[0], r[1]), a1 = Unpack16Hi(r[0], r[1]); \
        const V a2 = Unpack16Lo(r[2], r[3]), a3 = Unpack16Hi(r[2], r[3]); \
        const V a4 = Unpack16Lo(r[4], r[5]), a5 = Unpack16Hi(r[4], r[5]); \
        const V a6 = Unpack16Lo(r[6], r[7]), a7 = Unpack16Hi(r[6], r[7]); \
        const V b0 = Unpack32Lo(a0, a2), b1 = Unpack32Hi(a0, a2);         \
        const V b2 = Unpack32Lo(a1, a3), b3 = Unpack32Hi(a1, a3);         \
        const V b4 = Unpack32Lo(a4, a6), b5 = Unpack32Hi(a4, a6);         \
        const V b6 = Unpack32Lo(a5, a7), b7 = Unpack32Hi(a5, a7);         \
        r[0] = Unpack64Lo(b0, b4);                                        \
        r[1] = Unpack64Hi(b0, b4);                                        \
        r[2] = Unpack64Lo(b1, b5);                                        \
        r[3] = Unpack64Hi(b1, b5);                                        \
        r[4] = Unpack64Lo(b2, b6);                                        \
        r[5] = Unpack64Hi(b2, b6);                                        \
        r[6] = Unpack64Lo(b3, b7);                                        \
        r[7] = Unpack64Hi(b3, b7);                                        \
    }
DEFINE_TRANSPOSE(SSE2_FN, __m128i)
DEFINE_TRANSPOSE(AVX2_FN, __m256i)

// sign(x) * ((|x| + d/2) / d), the division done by two unsigned high
// multiplications with the constants of JpegEncoder::QuantVector.
#define DEFINE_QUANTISE(FN, V)                                      \
    FN V Quantise(V x, V bias, V mul, V shift) {                    \
        const V s = Sign(x);                                        \
        const V a = Sub(Xor(x, s), s);                              \
        const V q = MulHiU(MulHiU(Add(Shl1(a), bias), mul), shift); \
        return Sub(Xor(q, s), s);                                   \
    }
DEFINE_QUANTISE(SSE2_FN, __m128i)
DEFINE_QUANTISE(AVX2_FN, __m256i)

// The same with the sign instructions of SSSE3.
SSSE3_FN __m128i QuantiseSsse3(__m128i x, __m128i bias, __m128i mul, __m128i shift) {
    // Dividing the magnitude makes halves round away from zero on both sides. With d = 16, x = -24
    // gives (24 + 8) / 16 = 2 and so -2, while x = -23 gives 31 / 16 = 1 and so -1. The DCT's
    // range keeps |x| small enough that doubling it on the next line still fits 16 bits.
    const __m128i a = _mm_abs_epi16(x);
    const __m128i q = _mm_mulhi_epu16(_mm_mulhi_epu16(_mm_add_epi16(_mm_slli_epi16(a, 1), bias), mul), shift);
    // Negates q where x is negative and forces 0 where x is 0. The forced zero agrees with the
    // SSE2 form, because for x = 0 the quotient (d/2) / d is already 0.
    return _mm_sign_epi16(q, x);
}

// Transforms the rows first and then the columns. Each pass rounds down in its multiplications, so
// swapping the two could change low bits and break the match between code paths. The passes leave
// the coefficients unnormalised: a block filled with 10 gives 80 after the first pass and 640 at
// DC after the second, where the JPEG definition has 80. That scale has to be absorbed by the
// divisors behind q.
__attribute__((target("sse2"))) void DctQuantOneSse2(const int16_t* pSrc, int nStride, int16_t* pOut,
                                                     const JpegEncoder::QuantVector& q) {
    __m128i r[8];
    // nStride counts int16 elements, not bytes. The loads are unaligned, so a block may start at
    // any column of a wider sample row.
    for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + i * nStride));
    Transpose(r);  // lane i of r[k] = sample k of row i
    AanPass(r);    // r[k] = coefficient block column k
    Transpose(r);  // r[i] = coefficient block row i
    AanPass(r);    // r[u] = output row u
    // After the second pass r[i] already holds output row i in natural order, so no third
    // transpose is needed and entry 8 * i + k of the three tables belongs to the coefficient in
    // lane k. Tables in zigzag order would pair coefficients with the wrong divisors.
    for (int i = 0; i < 8; ++i) {
        const __m128i bias = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aBias + 8 * i));
        const __m128i mul = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aMultiplier + 8 * i));
        const __m128i shift = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aShift + 8 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 8 * i), Quantise(r[i], bias, mul, shift));
    }
}

// Both blocks' passes interleaved, so the two dependency chains overlap.
__attribute__((target("ssse3"))) void DctQuantTwoSsse3(const int16_t* pA, const int16_t* pB, int nStride,
                                                       int16_t* pOutA, int16_t* pOutB,
                                                       const JpegEncoder::QuantVector& q) {
    // The steps of a and b are independent and may be interleaved freely, but within one block the
    // order transpose, pass, transpose, pass is fixed: AanPass transforms across the eight
    // vectors, so each transpose sets up the direction of the pass that follows.
    __m128i a[8], b[8];
    for (int i = 0; i < 8; ++i) {
        a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pA + i * nStride));
        b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB + i * nStride));
    }
    Transpose(a);
    Transpose(b);
    AanPass(a);
    AanPass(b);
    Transpose(a);
    Transpose(b);
    AanPass(a);
    AanPass(b);
    // Both blocks share one divisor set, so each row of constants is loaded once and used twice.
    for (int i = 0; i < 8; ++i) {
        const __m128i bias = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aBias + 8 * i));
        const __m128i mul = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aMultiplier + 8 * i));
        const __m128i shift = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aShift + 8 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOutA + 8 * i), QuantiseSsse3(a[i], bias, mul, shift));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOutB + 8 * i), QuantiseSsse3(b[i], bias, mul, shift));
    }
}

}  // namespace

// The divisor pointer is left unnamed because the vector kernels take all they need from q; the
// parameter stays so that the signature matches DctQuantPairFn.
__attribute__((target("ssse3"))) void DctQuantPairSsse3(const int16_t* pA, const int16_t* pB, int nStride,
                                                        int16_t* pOutA, int16_t* pOutB,
                                                        const JpegEncoder::QuantVector& q, const uint16_t*) {
    DctQuantTwoSsse3(pA, pB, nStride, pOutA, pOutB, q);
}

__attribute__((target("sse2"))) void PlaneRowSse2(const uint8_t* pRow, int valid, int x0, int n, int16_t* pOut) {
    // Counts the samples that can be read in whole groups of eight from real data. With valid =
    // 21, x0 = 0 and n = 24 it is 21 & ~7 = 16, and the last 8 go to the plain version. When x0
    // lies beyond valid the difference is negative, and max turns it into 0; otherwise the tail
    // call would start before x0 and write before pOut.
    const int direct = std::max(0, std::min(n, valid - x0)) & ~7;
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128);
    for (int j = 0; j < direct; j += 8) {
        // Loads exactly 8 bytes, so with direct rounded down as above no read goes past the valid
        // samples.
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pRow + x0 + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + j), _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), bias));
    }
    // The tail keeps the full row and the original valid, with only x0 and pOut moved on, so
    // PlaneRowPortable can still find the last real sample to repeat. n - direct remains a
    // multiple of 8, as that function requires.
    if (direct < n) PlaneRowPortable(pRow, valid, x0 + direct, n - direct, pOut + direct);
}

__attribute__((target("sse2"))) void DctQuantPairSse2(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA,
                                                      int16_t* pOutB, const JpegEncoder::QuantVector& q,
                                                      const uint16_t*) {
    DctQuantOneSse2(pA, nStride, pOutA, q);
    DctQuantOneSse2(pB, nStride, pOutB, q);
}

// Two blocks side by side: block A in the low 128-bit lane, B in the high one.
// Every instruction used works within lanes.
__attribute__((target("avx2"))) void DctQuantPairAvx2(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA,
                                                      int16_t* pOutB, const JpegEncoder::QuantVector& q,
                                                      const uint16_t*) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pA + i * nStride));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB + i * nStride));
        // The cast leaves the upper half undefined; inserting b fills it, so no undefined bits
        // reach the transform.
        r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    }
    Transpose(r);
    AanPass(r);
    Transpose(r);
    AanPass(r);
    for (int i = 0; i < 8; ++i) {
        // Each row of eight constants is copied into both halves, since blocks A and B use the
        // same divisors.
        const __m256i bias =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aBias + 8 * i)));
        const __m256i mul =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aMultiplier + 8 * i)));
        const __m256i shift =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q.aShift + 8 * i)));
        const __m256i v = Quantise(r[i], bias, mul, shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOutA + 8 * i), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOutB + 8 * i), _mm256_extracti128_si256(v, 1));
    }
}

// Colour conversion, 16 pixels of two rows per step. Each 128-bit lane
// holds four pixels (12 bytes of a 16-byte load).
//
// Luma: byte shuffles spread the pixels into 16-bit pairs for pmaddwd.
// Y * 65536 = 19595 R + 38470 G + 7471 B + 32768 with 38470 split as
// 19235 + 19235 between the two pairs; subtracting 128 * 65536 before the
// shift gives Y - 128 directly.
//
// Chroma of the lane's two 2x2 groups a (pixels 0, 1) and b (2, 3): byte
// shuffles line up each group's two pixels so that pmaddubsw against ones
// adds them, the two rows' results are added, and that gives the groups'
// sums of R, G and B in 16-bit lanes, arranged as
//   s1 = [Ra Ga Rb Gb Ga Ba Gb Bb]  against  [-11059 -21709 x2, -27439 -5329 x2]
//   s2 = [Ba 0 Bb 0 Ra 0 Rb 0]      times 32768 as 32-bit lanes,
// so pmaddwd(s1) + (s2 << 15) is [Cb a, Cb b, Cr a, Cr b] before the final
// rounding shift of GroupCb and GroupCr.

namespace {

// Byte masks of one lane (see above), and the chroma coefficients of s1.
#define LUMA_MASK_RG   2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1
// An index of -1 writes a zero byte, which widens each colour byte to 16 bits. The RG mask yields
// R, G pairs and this one B, G pairs. Green appears in both because its weight 38470 exceeds the
// signed 16-bit limit of 32767 and has to be applied as two halves.
#define LUMA_MASK_BG   0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1
// Neighbouring indices pick the same colour of two adjacent pixels: 2, 5 are R of pixels 0 and 1.
// No index is above 11, so the last 4 bytes of each 16-byte load are ignored.
#define CHROMA_MASK_S1 2, 5, 1, 4, 8, 11, 7, 10, 1, 4, 0, 3, 7, 10, 6, 9
// Each blue or red pair is followed by two zero bytes, so its sum sits alone in a 32-bit lane and
// can be shifted left by 15. That replaces the weight 32768, which does not fit a signed 16-bit
// coefficient.
#define CHROMA_MASK_S2 0, 3, -1, -1, 6, 9, -1, -1, 2, 5, -1, -1, 8, 11, -1, -1
// Each chroma's two negative weights add up to -32768 (11059 + 21709 and 27439 + 5329) and cancel
// the positive weight, so grey pixels come out as exactly 0. Changing one weight alone would tint
// greys.
#define CHROMA_COEF_S1 -11059, -21709, -11059, -21709, -27439, -5329, -27439, -5329

// pmaddwd multiplies the low half of each 32-bit constant with the first value of a pair, so the
// low half is the weight of R here and of B below, and the high half is that of G.
constexpr int kLumaRG = (19235 << 16) | 19595;
constexpr int kLumaBG = (19235 << 16) | 7471;
// Combines the rounding half with the offset of -128. White gives 255 * 65536 - 8355840 = 8355840,
// which shifts to 127; black gives -8355840, which shifts to -128. The shift has to be arithmetic
// for the negative results.
constexpr int kLumaBias = 32768 - 128 * 65536;

SSSE3_FN __m128i LumaSsse3(__m128i px, __m128i maskRG, __m128i maskBG) {
    const __m128i rg = _mm_madd_epi16(_mm_shuffle_epi8(px, maskRG), _mm_set1_epi32(kLumaRG));
    const __m128i bg = _mm_madd_epi16(_mm_shuffle_epi8(px, maskBG), _mm_set1_epi32(kLumaBG));
    return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(rg, bg), _mm_set1_epi32(kLumaBias)), 16);
}

// pmaddubsw takes its first operand as unsigned and its second as signed, so the pixels must come
// first. A pair sums to at most 510 and a group to 1020, well within 16 bits. For a pure blue
// group the Cb lane is 1020 << 15 = 33423360; with the bias added it is 33554431, one below 128 <<
// 18, so the shift gives 127.
SSSE3_FN __m128i ChromaSsse3(__m128i top, __m128i bottom, __m128i maskS1, __m128i maskS2, __m128i coef) {
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i s1 = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(top, maskS1), ones),
                                     _mm_maddubs_epi16(_mm_shuffle_epi8(bottom, maskS1), ones));
    const __m128i s2 = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(top, maskS2), ones),
                                     _mm_maddubs_epi16(_mm_shuffle_epi8(bottom, maskS2), ones));
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(s1, coef), _mm_slli_epi32(s2, 15));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kGroupChromaBias)), 18);
}

AVX2_FN __m256i LumaAvx2(__m256i px, __m256i maskRG, __m256i maskBG) {
    const __m256i rg = _mm256_madd_epi16(_mm256_shuffle_epi8(px, maskRG), _mm256_set1_epi32(kLumaRG));
    const __m256i bg = _mm256_madd_epi16(_mm256_shuffle_epi8(px, maskBG), _mm256_set1_epi32(kLumaBG));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(rg, bg), _mm256_set1_epi32(kLumaBias)), 16);
}

AVX2_FN __m256i ChromaAvx2(__m256i top, __m256i bottom, __m256i maskS1, __m256i maskS2, __m256i coef) {
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, maskS1), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, maskS1), ones));
    const __m256i s2 = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, maskS2), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, maskS2), ones));
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s1, coef), _mm256_slli_epi32(s2, 15));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kGroupChromaBias)), 18);
}

// Reads 16 bytes although only 12 are used. The last load of a 16-pixel step starts at byte 36 and
// ends at byte 52, 4 bytes past the step's 48, so the final step of a row reads beyond its last
// pixel. This stays within kColourOverread, which the caller's buffer must leave readable.
SSSE3_FN __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Pixels 0-3 | 8-11 and 4-7 | 12-15 of a 16-pixel step.
AVX2_FN void LoadAvx2(const uint8_t* p, __m256i* a, __m256i* b) {
    *a = _mm256_inserti128_si256(_mm256_castsi128_si256(Load(p)), Load(p + 24), 1);
    *b = _mm256_inserti128_si256(_mm256_castsi128_si256(Load(p + 12)), Load(p + 36), 1);
}

}  // namespace

// Works only in whole steps of 16 pixels; an n that is not a multiple of 16 would still process a
// full last step and write past n values in the outputs.
__attribute__((target("ssse3"))) void ColourRowsSsse3(const uint8_t* pRow0, const uint8_t* pRow1, int n, int16_t* pY0,
                                                      int16_t* pY1, int16_t* pCb, int16_t* pCr) {
    const __m128i maskRG = _mm_setr_epi8(LUMA_MASK_RG), maskBG = _mm_setr_epi8(LUMA_MASK_BG);
    const __m128i maskS1 = _mm_setr_epi8(CHROMA_MASK_S1), maskS2 = _mm_setr_epi8(CHROMA_MASK_S2);
    const __m128i coef = _mm_setr_epi16(CHROMA_COEF_S1);
    for (int j = 0; j < n; j += 16) {
        __m128i t[4], b[4];
        for (int k = 0; k < 4; ++k) {
            t[k] = Load(pRow0 + 3 * j + 12 * k);
            b[k] = Load(pRow1 + 3 * j + 12 * k);
        }
        // The pack instructions saturate, but Y - 128 lies in -128 to 127, so here they only
        // narrow 32-bit lanes to 16 bits and keep the pixel order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pY0 + j),
                         _mm_packs_epi32(LumaSsse3(t[0], maskRG, maskBG), LumaSsse3(t[1], maskRG, maskBG)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pY0 + j + 8),
                         _mm_packs_epi32(LumaSsse3(t[2], maskRG, maskBG), LumaSsse3(t[3], maskRG, maskBG)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pY1 + j),
                         _mm_packs_epi32(LumaSsse3(b[0], maskRG, maskBG), LumaSsse3(b[1], maskRG, maskBG)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pY1 + j + 8),
                         _mm_packs_epi32(LumaSsse3(b[2], maskRG, maskBG), LumaSsse3(b[3], maskRG, maskBG)));
        // [Cb0 Cb1 Cr0 Cr1 Cb2 Cb3 Cr2 Cr3] and the same for groups 4-7,
        // then the Cb and Cr halves gathered.
        const __m128i c01 = _mm_shuffle_epi32(_mm_packs_epi32(ChromaSsse3(t[0], b[0], maskS1, maskS2, coef),
                                                              ChromaSsse3(t[1], b[1], maskS1, maskS2, coef)),
                                              0xD8);
        const __m128i c23 = _mm_shuffle_epi32(_mm_packs_epi32(ChromaSsse3(t[2], b[2], maskS1, maskS2, coef),
                                                              ChromaSsse3(t[3], b[3], maskS1, maskS2, coef)),
                                              0xD8);
        // 0xD8 swapped the middle two 32-bit units, leaving four Cb values in the low half and
        // four Cr values in the high half of c01 and c23, so the two 64-bit unpacks collect eight
        // of each. One step yields 8 groups, hence the offset j / 2.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pCb + j / 2), _mm_unpacklo_epi64(c01, c23));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pCr + j / 2), _mm_unpackhi_epi64(c01, c23));
    }
}

__attribute__((target("avx2"))) void ColourRowsAvx2(const uint8_t* pRow0, const uint8_t* pRow1, int n, int16_t* pY0,
                                                    int16_t* pY1, int16_t* pCb, int16_t* pCr) {
    // The 256-bit byte shuffle indexes within each 128-bit half, so both halves take the same
    // 16-byte mask.
    const __m256i maskRG = _mm256_broadcastsi128_si256(_mm_setr_epi8(LUMA_MASK_RG));
    const __m256i maskBG = _mm256_broadcastsi128_si256(_mm_setr_epi8(LUMA_MASK_BG));
    const __m256i maskS1 = _mm256_broadcastsi128_si256(_mm_setr_epi8(CHROMA_MASK_S1));
    const __m256i maskS2 = _mm256_broadcastsi128_si256(_mm_setr_epi8(CHROMA_MASK_S2));
    const __m256i coef = _mm256_broadcastsi128_si256(_mm_setr_epi16(CHROMA_COEF_S1));
    for (int j = 0; j < n; j += 16) {
        __m256i ta, tb, ba, bb;
        LoadAvx2(pRow0 + 3 * j, &ta, &tb);
        LoadAvx2(pRow1 + 3 * j, &ba, &bb);
        // The pack also works per half, which is why LoadAvx2 puts pixels 0-3 and 8-11 in one
        // vector and 4-7 and 12-15 in the other: packing them gives 0-7 and 8-15 in order with no
        // further permute.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pY0 + j),
                            _mm256_packs_epi32(LumaAvx2(ta, maskRG, maskBG), LumaAvx2(tb, maskRG, maskBG)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pY1 + j),
                            _mm256_packs_epi32(LumaAvx2(ba, maskRG, maskBG), LumaAvx2(bb, maskRG, maskBG)));
        // [Cb0 Cb1 Cr0 Cr1 Cb2 Cb3 Cr2 Cr3 | Cb4 .. Cr7] -> [Cb0..Cb7 | Cr0..Cr7]
        __m256i c =
            _mm256_packs_epi32(ChromaAvx2(ta, ba, maskS1, maskS2, coef), ChromaAvx2(tb, bb, maskS1, maskS2, coef));
        c = _mm256_shuffle_epi32(c, 0xD8);
        // The shuffle above moves data only within halves and leaves the 64-bit units as Cb0-3,
        // Cr0-3, Cb4-7, Cr4-7. This permute crosses the halves and swaps the middle two, which the
        // split stores below rely on.
        c = _mm256_permute4x64_epi64(c, 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pCb + j / 2), _mm256_castsi256_si128(c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pCr + j / 2), _mm256_extracti128_si256(c, 1));
    }
}

#endif  // TESSARIN_JPEG_X86
