// AVX2 row kernel of ConvertYUY2ToRGB24.
//
// With C = Y - 16, D = U - 128, E = V - 128 the formula's exact values are
// the rationals R = (291C + 399E) / 250, G = (1164C - 813E - 391D) / 1000 and
// B = (582C + 1009D) / 500. Where such a value is not an integer, the double
// evaluation lies within 1e-13 of it, so truncating the double equals the
// integer floor of the rational; that floor is computed here exactly with
// 32-bit sums and a 16-bit reciprocal. Only where the rational is an integer
// can the double land just below it and truncate one lower, so those pixels
// (found with the reciprocal's remainder bits) are redone with the formula.
#include "still/imagefiles.h"
#include "still/yuy2_kernels.h"

#ifdef TESSARIN_YUY2_X86

#include <immintrin.h>

bool Yuy2CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

namespace {

// floor(x / 250) for 1 <= x <= 65535 and a mask of the lanes where 250
// divides x: t = floor(2 * floor(x/2) * 33555 / 65536) is 128 * (x/2 div 125)
// plus a remainder part that is zero exactly when 125 divides x/2.
__attribute__((target("avx2"), always_inline)) inline __m256i DivideBy250(__m256i x, __m256i* pExact) {
    const __m256i t = _mm256_mulhi_epu16(_mm256_and_si256(x, _mm256_set1_epi16(-2)), _mm256_set1_epi16(33555));
    const __m256i rest = _mm256_or_si256(_mm256_slli_epi16(t, 9), _mm256_slli_epi16(x, 15));
    *pExact = _mm256_cmpeq_epi16(rest, _mm256_setzero_si256());
    return _mm256_srli_epi16(t, 7);
}

}  // namespace

__attribute__((target("avx2"))) int Yuy2RowAvx2(const uint8_t* pRow, uint8_t* pOut, int nWidth) {
    // (Y, V) and (Y, U) pairs of pixels 0-3 and 4-7 of each 8-pixel lane.
    const __m256i pvLo = _mm256_setr_epi8(0, -1, 3, -1, 2, -1, 3, -1, 4, -1, 7, -1, 6, -1, 7, -1, 0, -1, 3, -1, 2,
                                          -1, 3, -1, 4, -1, 7, -1, 6, -1, 7, -1);
    const __m256i pvHi = _mm256_setr_epi8(8, -1, 11, -1, 10, -1, 11, -1, 12, -1, 15, -1, 14, -1, 15, -1, 8, -1, 11,
                                          -1, 10, -1, 11, -1, 12, -1, 15, -1, 14, -1, 15, -1);
    const __m256i puLo = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 1, -1, 4, -1, 5, -1, 6, -1, 5, -1, 0, -1, 1, -1, 2,
                                          -1, 1, -1, 4, -1, 5, -1, 6, -1, 5, -1);
    const __m256i puHi = _mm256_setr_epi8(8, -1, 9, -1, 10, -1, 9, -1, 12, -1, 13, -1, 14, -1, 13, -1, 8, -1, 9,
                                          -1, 10, -1, 9, -1, 12, -1, 13, -1, 14, -1, 13, -1);
    // 291 Y + 399 V - 55728, 582 Y + 1009 U - 138464, 1164 Y - 813 V - 391 U + 135488.
    const __m256i coefR = _mm256_set1_epi32((399 << 16) | 291);
    const __m256i coefB = _mm256_set1_epi32((1009 << 16) | 582);
    const __m256i coefGV = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(-813) << 16) | 1164u));
    const __m256i coefGU = _mm256_set1_epi32(static_cast<int>(static_cast<unsigned>(-391) << 16));
    const __m256i biasR = _mm256_set1_epi32(-55728);
    const __m256i biasB = _mm256_set1_epi32(-138464);
    const __m256i biasG = _mm256_set1_epi32(135488);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    // Interleave [B0..B7 G0..G7] and [R0..R7] into 24 bytes per lane.
    const __m256i bg1 = _mm256_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5, 0, 8, -1, 1, 9, -1,
                                         2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m256i r1 = _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, -1, 0, -1, -1,
                                        1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m256i bg2 = _mm256_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, 13, -1, 6, 14,
                                         -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i r2 = _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5, -1, -1, 6,
                                        -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);

    int j = 0;
    for (; j + 16 <= nWidth; j += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pRow + 2 * j));
        const __m256i vLo = _mm256_shuffle_epi8(s, pvLo), vHi = _mm256_shuffle_epi8(s, pvHi);
        const __m256i uLo = _mm256_shuffle_epi8(s, puLo), uHi = _mm256_shuffle_epi8(s, puHi);

        const __m256i nR = _mm256_packus_epi32(_mm256_add_epi32(_mm256_madd_epi16(vLo, coefR), biasR),
                                               _mm256_add_epi32(_mm256_madd_epi16(vHi, coefR), biasR));
        const __m256i nB = _mm256_packus_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uLo, coefB), biasB), 1),
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uHi, coefB), biasB), 1));
        const __m256i nG = _mm256_packus_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(vLo, coefGV),
                                                                _mm256_madd_epi16(uLo, coefGU)),
                                               biasG),
                              2),
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(vHi, coefGV),
                                                                _mm256_madd_epi16(uHi, coefGU)),
                                               biasG),
                              2));

        // Zero and negative sums are black in that channel whatever the
        // rounding; lifting them to 1 keeps them out of the exact-value check.
        __m256i exR, exG, exB;
        const __m256i qR = DivideBy250(_mm256_max_epu16(nR, one), &exR);
        const __m256i qG = DivideBy250(_mm256_max_epu16(nG, one), &exG);
        const __m256i qB = DivideBy250(_mm256_max_epu16(nB, one), &exB);

        const __m256i bg = _mm256_packus_epi16(qB, qG);
        const __m256i rr = _mm256_packus_epi16(qR, qR);
        const __m256i o1 = _mm256_or_si256(_mm256_shuffle_epi8(bg, bg1), _mm256_shuffle_epi8(rr, r1));
        const __m256i o2 = _mm256_or_si256(_mm256_shuffle_epi8(bg, bg2), _mm256_shuffle_epi8(rr, r2));
        uint8_t* out = pOut + 3 * j;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(o1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(o2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(o1, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(o2, 1));

        // G's sum was divided by 4 and B's by 2 before the reciprocal; the
        // bits dropped are (U - V) mod 4 and U mod 2, the same for both
        // pixels of a pair, so the exact-value test is completed per pair.
        const __m256i uv = _mm256_sub_epi32(_mm256_srli_epi32(s, 8), _mm256_srli_epi32(s, 24));
        exG = _mm256_and_si256(exG, _mm256_cmpeq_epi32(_mm256_and_si256(uv, _mm256_set1_epi32(3)), zero));
        exB = _mm256_and_si256(exB, _mm256_cmpeq_epi32(_mm256_and_si256(s, _mm256_set1_epi32(0x100)), zero));
        unsigned exact = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(exR, exG), exB)));
        exact &= 0x55555555u;
        while (exact) {
            const int p = __builtin_ctz(exact) / 2;
            exact &= exact - 1;
            const uint8_t* pair = pRow + 2 * ((j + p) & ~1);
            Yuy2PixelToBgr(pRow[2 * (j + p)], pair[1], pair[3], out + 3 * p);
        }
    }
    return j;
}

#endif  // TESSARIN_YUY2_X86
