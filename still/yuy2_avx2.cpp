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

// GCC 12's AVX-512 headers trip its own uninitialised-value warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

bool Yuy2CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

namespace {

// floor(x / 250) for 1 <= x <= 65535, and in *pRest a value that is zero
// exactly where 250 divides x: t = floor(2 * floor(x/2) * 33555 / 65536) is
// 128 * (x/2 div 125) plus a remainder part that is zero exactly when 125
// divides x/2, and bit 0 of x tells the rest.
__attribute__((target("avx2"), always_inline)) inline __m256i DivideBy250(__m256i x, __m256i* pRest) {
    const __m256i t = _mm256_mulhi_epu16(_mm256_and_si256(x, _mm256_set1_epi16(-2)), _mm256_set1_epi16(33555));
    *pRest = _mm256_or_si256(_mm256_slli_epi16(t, 9), _mm256_slli_epi16(x, 15));
    return _mm256_srli_epi16(t, 7);
}

// Pixels whose channel sums hit an exact integer are collected here and
// redone with the formula after the vector loop, so the loop itself has no
// data-dependent branch for them (at most two per step; more is rare).
struct FixList {
    static constexpr int kCapacity = 512;
    int index[kCapacity + 64];
    int count = 0;
    const uint8_t* row;
    uint8_t* out;

    void Flush() {
        for (int i = 0; i < count; ++i) {
            const int x = index[i];
            const uint8_t* pair = row + 2 * (x & ~1);
            Yuy2PixelToBgr(row[2 * x], pair[1], pair[3], out + 3 * x);
        }
        count = 0;
    }

    void Add(int base, uint32_t mask) {
        while (mask) {
            index[count++] = base + __builtin_ctz(mask);
            mask &= mask - 1;
        }
        if (count >= kCapacity) Flush();
    }
};

}  // namespace

__attribute__((target("avx2,bmi2"))) int Yuy2RowAvx2(const uint8_t* pRow, uint8_t* pOut, int nWidth) {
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
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i uBit = _mm256_set1_epi32(0x100);
    // Interleave [B0..B7 G0..G7] and [R0..R7] into 24 bytes per lane.
    const __m256i bg1 = _mm256_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5, 0, 8, -1, 1, 9, -1,
                                         2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m256i r1 = _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, -1, 0, -1, -1,
                                        1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m256i bg2 = _mm256_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, 13, -1, 6, 14,
                                         -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i r2 = _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5, -1, -1, 6,
                                        -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);

    FixList fixes;
    fixes.row = pRow;
    fixes.out = pOut;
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
        __m256i restR, restG, restB;
        const __m256i qR = DivideBy250(_mm256_max_epu16(nR, one), &restR);
        const __m256i qG = DivideBy250(_mm256_max_epu16(nG, one), &restG);
        const __m256i qB = DivideBy250(_mm256_max_epu16(nB, one), &restB);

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
        // pixels of a pair, so the exact-value test is completed per pair
        // (the pair's value copied into both 16-bit halves).
        __m256i dropG = _mm256_and_si256(_mm256_sub_epi32(_mm256_srli_epi32(s, 8), _mm256_srli_epi32(s, 24)), three);
        __m256i dropB = _mm256_and_si256(s, uBit);
        dropG = _mm256_or_si256(dropG, _mm256_slli_epi32(dropG, 16));
        dropB = _mm256_or_si256(dropB, _mm256_slli_epi32(dropB, 16));
        const __m256i rest = _mm256_min_epu16(
            restR, _mm256_min_epu16(_mm256_or_si256(restG, dropG), _mm256_or_si256(restB, dropB)));
        const unsigned exact = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(rest, zero)));
        if (exact) fixes.Add(j, _pext_u32(exact, 0x55555555u));
    }
    fixes.Flush();
    return j;
}

#endif  // TESSARIN_YUY2_X86

#ifdef TESSARIN_YUY2_X86

bool Yuy2CpuHasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("bmi2");
}

#define YUY2_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx512vnni,bmi2")))

namespace {

YUY2_AVX512 inline __m512i Broadcast128(__m128i v) { return _mm512_broadcast_i32x4(v); }

// As DivideBy250.
YUY2_AVX512 inline __m512i DivideBy250x32(__m512i x, __m512i* pRest) {
    const __m512i t = _mm512_mulhi_epu16(_mm512_and_si512(x, _mm512_set1_epi16(-2)), _mm512_set1_epi16(33555));
    *pRest = _mm512_or_si512(_mm512_slli_epi16(t, 9), _mm512_slli_epi16(x, 15));
    return _mm512_srli_epi16(t, 7);
}

}  // namespace

// The AVX2 kernel's arithmetic on 32 pixels per step, with fused dot
// products and a byte permute for the B, G, R interleave.
YUY2_AVX512 int Yuy2RowAvx512(const uint8_t* pRow, uint8_t* pOut, int nWidth) {
    const __m512i pvLo = Broadcast128(_mm_setr_epi8(0, -1, 3, -1, 2, -1, 3, -1, 4, -1, 7, -1, 6, -1, 7, -1));
    const __m512i pvHi = Broadcast128(_mm_setr_epi8(8, -1, 11, -1, 10, -1, 11, -1, 12, -1, 15, -1, 14, -1, 15, -1));
    const __m512i puLo = Broadcast128(_mm_setr_epi8(0, -1, 1, -1, 2, -1, 1, -1, 4, -1, 5, -1, 6, -1, 5, -1));
    const __m512i puHi = Broadcast128(_mm_setr_epi8(8, -1, 9, -1, 10, -1, 9, -1, 12, -1, 13, -1, 14, -1, 13, -1));
    const __m512i coefR = _mm512_set1_epi32((399 << 16) | 291);
    const __m512i coefB = _mm512_set1_epi32((1009 << 16) | 582);
    const __m512i coefGV = _mm512_set1_epi32(static_cast<int>((static_cast<unsigned>(-813) << 16) | 1164u));
    const __m512i coefGU = _mm512_set1_epi32(static_cast<int>(static_cast<unsigned>(-391) << 16));
    const __m512i biasR = _mm512_set1_epi32(-55728);
    const __m512i biasB = _mm512_set1_epi32(-138464);
    const __m512i biasG = _mm512_set1_epi32(135488);
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i three = _mm512_set1_epi32(3);
    const __m512i uBit = _mm512_set1_epi32(0x100);

    // Output byte o is channel o % 3 of pixel o / 3; pixel p sits in lane
    // p / 8 at byte p % 8 of [B x8, G x8] (table 1) or [R x8] (table 2, +64).
    alignas(64) uint8_t index[128];
    for (int o = 0; o < 96; ++o) {
        const int p = o / 3, c = o % 3, lane = p / 8, k = p % 8;
        index[o] = static_cast<uint8_t>(c == 0 ? lane * 16 + k : c == 1 ? lane * 16 + 8 + k : 64 + lane * 16 + k);
    }
    const __m512i index0 = _mm512_load_si512(index);
    const __m512i index1 = _mm512_load_si512(index + 64);

    // Positions of pixels to redo, appended without a branch: the flagged
    // lane numbers are compressed to the front of a vector and stored whole.
    constexpr int kListSize = 1024;
    alignas(64) uint16_t list[kListSize + 32];
    int listed = 0;
    const __m512i laneIndex = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                               13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    auto redo = [&](int base) {
        for (int i = 0; i < listed; ++i) {
            const int x = base + list[i];
            const uint8_t* pair = pRow + 2 * (x & ~1);
            Yuy2PixelToBgr(pRow[2 * x], pair[1], pair[3], pOut + 3 * x);
        }
        listed = 0;
    };
    // List entries are relative to the start of a window of at most 65504
    // pixels so they fit 16 bits.
    int window = 0;
    int j = 0;
    for (; j + 32 <= nWidth; j += 32) {
        if (j - window > 65535 - 64 || listed >= kListSize) {
            redo(window);
            window = j;
        }
        const __m512i s = _mm512_loadu_si512(pRow + 2 * j);
        const __m512i vLo = _mm512_shuffle_epi8(s, pvLo), vHi = _mm512_shuffle_epi8(s, pvHi);
        const __m512i uLo = _mm512_shuffle_epi8(s, puLo), uHi = _mm512_shuffle_epi8(s, puHi);

        const __m512i nR = _mm512_packus_epi32(_mm512_dpwssd_epi32(biasR, vLo, coefR),
                                               _mm512_dpwssd_epi32(biasR, vHi, coefR));
        const __m512i nB = _mm512_packus_epi32(_mm512_srai_epi32(_mm512_dpwssd_epi32(biasB, uLo, coefB), 1),
                                               _mm512_srai_epi32(_mm512_dpwssd_epi32(biasB, uHi, coefB), 1));
        const __m512i nG = _mm512_packus_epi32(
            _mm512_srai_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(biasG, vLo, coefGV), uLo, coefGU), 2),
            _mm512_srai_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(biasG, vHi, coefGV), uHi, coefGU), 2));

        __m512i restR, restG, restB;
        const __m512i qR = DivideBy250x32(_mm512_max_epu16(nR, one), &restR);
        const __m512i qG = DivideBy250x32(_mm512_max_epu16(nG, one), &restG);
        const __m512i qB = DivideBy250x32(_mm512_max_epu16(nB, one), &restB);

        const __m512i bg = _mm512_packus_epi16(qB, qG);
        const __m512i rr = _mm512_packus_epi16(qR, qR);
        uint8_t* out = pOut + 3 * j;
        _mm512_storeu_si512(out, _mm512_permutex2var_epi8(bg, index0, rr));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(bg, index1, rr)));

        // Per-pair parts of the exact-value test, as in the AVX2 kernel.
        __m512i dropG = _mm512_and_si512(_mm512_sub_epi32(_mm512_srli_epi32(s, 8), _mm512_srli_epi32(s, 24)), three);
        __m512i dropB = _mm512_and_si512(s, uBit);
        dropG = _mm512_or_si512(dropG, _mm512_slli_epi32(dropG, 16));
        dropB = _mm512_or_si512(dropB, _mm512_slli_epi32(dropB, 16));
        const __m512i rest = _mm512_min_epu16(
            restR, _mm512_min_epu16(_mm512_or_si512(restG, dropG), _mm512_or_si512(restB, dropB)));
        const __mmask32 exact = _mm512_testn_epi16_mask(rest, rest);
        const __m512i at = _mm512_add_epi16(laneIndex, _mm512_set1_epi16(static_cast<short>(j - window)));
        _mm512_storeu_si512(list + listed, _mm512_maskz_compress_epi16(exact, at));
        listed += __builtin_popcount(exact);
    }
    redo(window);
    return j;
}

#endif  // TESSARIN_YUY2_X86
