// Vector row kernels of ConvertYUY2ToRGB24 (AVX2, and AVX-512 where the
// processor has it).
//
// With C = Y - 16, D = U - 128, E = V - 128 the formula's exact values are
// the rationals R = (291C + 399E) / 250, G = (1164C - 813E - 391D) / 1000 and
// B = (582C + 1009D) / 500. Where such a value is not an integer, the double
// evaluation lies within 1e-13 of it, so truncating the double equals the
// integer floor of the rational; that floor is computed here exactly with
// integer sums and 16-bit reciprocals. Only where the rational is an integer
// can the double land just below it and truncate one lower. Both kernels
// find those pixels and redo them with the formula after their vector loop
// (the AVX-512 kernel corrects red and blue from small per-chroma tables and
// redoes only green's).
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

constexpr int kGroupsPerWindow = 256;

// Redoes with the formula the pixels marked in per-group bit masks (bit p
// of marks[g] is pixel start + g * groupPixels + p): all three channels, or
// green alone.
void RedoMarked(const uint8_t* pRow, uint8_t* pOut, int start, const uint32_t* marks, int groups, int groupPixels,
                bool greenOnly = false) {
    for (int g = 0; g < groups; ++g) {
        for (uint32_t m = marks[g]; m; m &= m - 1) {
            const int x = start + g * groupPixels + __builtin_ctz(m);
            const uint8_t* pair = pRow + 2 * (x & ~1);
            if (greenOnly)
                pOut[3 * x + 1] = Yuy2PixelGreen(pRow[2 * x], pair[1], pair[3]);
            else
                Yuy2PixelToBgr(pRow[2 * x], pair[1], pair[3], pOut + 3 * x);
        }
    }
}

}  // namespace

// RedoMarked for marks kept only where a group has any (also the SSSE3
// kernel's).
void Yuy2RedoListed(const uint8_t* pRow, uint8_t* pOut, int start, const uint32_t* marks, const uint16_t* groupOf,
                    int listed, int groupPixels) {
    for (int i = 0; i < listed; ++i) {
        for (uint32_t m = marks[i] & 0x55555555u; m; m &= m - 1) {
            const int x = start + groupOf[i] * groupPixels + __builtin_ctz(m) / 2;
            const uint8_t* pair = pRow + 2 * (x & ~1);
            Yuy2PixelToBgr(pRow[2 * x], pair[1], pair[3], pOut + 3 * x);
        }
    }
}

// 16 pixels per step, one pixel per 16-bit lane. Each channel's rational is
// split into a whole part and a small numerator that fits 16 bits:
//   R = Y + 2V - 326 + floor((41Y - 101V + 25772) / 250)
//   B = Y + 2U - 277 + floor((82Y + 9U + 36) / 500)
//   G = Y + a - 172 + floor((164Y + b) / 1000)
// where for green the pair's chroma part -813V - 391U + 307488 = 1000a + b
// is split once per pair (32-bit lanes; a = floor(floor(part / 8) / 125)).
// Byte multiply-adds give the small numerators and the whole parts, 16-bit
// reciprocals the floors, and a multiply back tells where a numerator
// divides exactly; those pixels are redone afterwards.
__attribute__((target("avx2"))) int Yuy2RowAvx2(const uint8_t* pRow, uint8_t* pOut, int nWidth) {
    // [Y, V] and [Y, U] byte pairs of each pixel; a pair's chroma 32-bit
    // value copied into both pixels' 16-bit lanes.
    const __m256i toYV = _mm256_setr_epi8(0, 3, 2, 3, 4, 7, 6, 7, 8, 11, 10, 11, 12, 15, 14, 15, 0, 3, 2, 3, 4, 7, 6, 7,
                                          8, 11, 10, 11, 12, 15, 14, 15);
    const __m256i toYU = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4, 5, 6, 5,
                                          8, 9, 10, 9, 12, 13, 14, 13);
    const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5,
                                            8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i lowByte = _mm256_set1_epi16(0xFF);
    const __m256i fracR = _mm256_set1_epi16(static_cast<short>((static_cast<unsigned>(-101) << 8 & 0xFF00) | 41));
    const __m256i wholeV = _mm256_set1_epi16(0x0201);  // Y + 2 * chroma
    const __m256i fracB = _mm256_set1_epi16((9 << 8) | 82);
    const __m256i biasR = _mm256_set1_epi16(static_cast<short>(25772));
    const __m256i biasB = _mm256_set1_epi16(36);
    const __m256i offR = _mm256_set1_epi16(326), offB = _mm256_set1_epi16(277), offG = _mm256_set1_epi16(172);
    const __m256i recip = _mm256_set1_epi16(static_cast<short>(33555));
    __m256i d250 = _mm256_set1_epi16(250), d500 = _mm256_set1_epi16(500), d1000 = _mm256_set1_epi16(1000);
    __m256i lumaG = _mm256_set1_epi16(164);
    // Opaque to the compiler, which would otherwise turn each one-instruction
    // multiply by these constants into a chain of shifts and adds.
    __asm__("" : "+x"(d250), "+x"(d500), "+x"(d1000), "+x"(lumaG));
    const __m256i chromaG = _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(-813) << 16) | (static_cast<unsigned>(-391) & 0xFFFF)));
    const __m256i biasG = _mm256_set1_epi32(307488);
    // Interleave [B0..B7 G0..G7] and [R0..R7] into 24 bytes per lane.
    const __m256i bg1 = _mm256_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5, 0, 8, -1, 1, 9, -1, 2,
                                         10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m256i r1 = _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, -1, 0, -1, -1, 1,
                                        -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m256i bg2 = _mm256_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, 13, -1, 6, 14,
                                         -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i r2 = _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5, -1, -1, 6,
                                        -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);

    // Groups with pixels to redo are listed without a branch: every group
    // writes its slot, and only a group with marks moves the list on.
    uint32_t marks[kGroupsPerWindow + 1];
    uint16_t groupOf[kGroupsPerWindow + 1];
    int j = 0;
    while (j + 16 <= nWidth) {
        const int windowStart = j;
        int groups = 0, listed = 0;
        for (; j + 16 <= nWidth && groups < kGroupsPerWindow; j += 16, ++groups) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pRow + 2 * j));
            const __m256i y = _mm256_and_si256(s, lowByte);
            const __m256i yv = _mm256_shuffle_epi8(s, toYV);
            const __m256i yu = _mm256_shuffle_epi8(s, toYU);

            const __m256i xR = _mm256_add_epi16(_mm256_maddubs_epi16(yv, fracR), biasR);
            const __m256i qR = _mm256_srli_epi16(_mm256_mulhi_epu16(xR, recip), 7);
            const __m256i r = _mm256_sub_epi16(_mm256_add_epi16(qR, _mm256_maddubs_epi16(yv, wholeV)), offR);

            const __m256i xB = _mm256_add_epi16(_mm256_maddubs_epi16(yu, fracB), biasB);
            const __m256i qB = _mm256_srli_epi16(_mm256_mulhi_epu16(xB, recip), 8);
            const __m256i b = _mm256_sub_epi16(_mm256_add_epi16(qB, _mm256_maddubs_epi16(yu, wholeV)), offB);

            // Green's chroma part per pair (32-bit lanes), then per pixel.
            const __m256i c2 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_srli_epi16(s, 8), chromaG), biasG);
            const __m256i a = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_srli_epi32(c2, 3), recip), 6);
            const __m256i rest = _mm256_sub_epi16(c2, _mm256_mullo_epi16(a, d1000));
            const __m256i xG = _mm256_add_epi16(_mm256_mullo_epi16(y, lumaG), _mm256_shuffle_epi8(rest, spread));
            const __m256i qG = _mm256_srli_epi16(_mm256_mulhi_epu16(xG, recip), 9);
            const __m256i g =
                _mm256_sub_epi16(_mm256_add_epi16(_mm256_add_epi16(qG, y), _mm256_shuffle_epi8(a, spread)), offG);

            const __m256i bg = _mm256_packus_epi16(b, g);
            const __m256i rr = _mm256_packus_epi16(r, r);
            const __m256i o1 = _mm256_or_si256(_mm256_shuffle_epi8(bg, bg1), _mm256_shuffle_epi8(rr, r1));
            const __m256i o2 = _mm256_or_si256(_mm256_shuffle_epi8(bg, bg2), _mm256_shuffle_epi8(rr, r2));
            uint8_t* out = pOut + 3 * j;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(o1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(o2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(o1, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(o2, 1));

            // Where a numerator divides exactly the double may truncate one
            // lower: those pixels are redone.
            const __m256i exact = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi16(_mm256_mullo_epi16(qR, d250), xR),
                                                                  _mm256_cmpeq_epi16(_mm256_mullo_epi16(qB, d500), xB)),
                                                  _mm256_cmpeq_epi16(_mm256_mullo_epi16(qG, d1000), xG));
            const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(exact));
            marks[listed] = m;
            groupOf[listed] = static_cast<uint16_t>(groups);
            listed += m != 0;
        }
        Yuy2RedoListed(pRow, pOut, windowStart, marks, groupOf, listed, 16);
    }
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

// floor(x / 250) as in DivideBy250, with the lanes where 250 divides x as
// a mask.
YUY2_AVX512 inline __m512i DivideBy250x32(__m512i x, __mmask32* pExact) {
    const __m512i t = _mm512_mulhi_epu16(_mm512_and_si512(x, _mm512_set1_epi16(-2)), _mm512_set1_epi16(33555));
    *pExact = _mm512_testn_epi16_mask(t, _mm512_set1_epi16(0x7F)) & _mm512_testn_epi16_mask(x, _mm512_set1_epi16(1));
    return _mm512_srli_epi16(t, 7);
}

// Where red and blue differ from the integer floor. Red depends on (Y, V)
// only and blue on (Y, U) only, and for every V (every U) at most one Y
// truncates one lower; that Y is stored per V (per U). Chroma values without
// such a Y get a Y whose channel is clamped either way (0 or >= 257 before
// the correction), so subtracting one there changes nothing.
struct RedBlueExceptions {
    alignas(64) uint8_t red[256];   // by V
    alignas(64) uint8_t blue[256];  // by U
    bool usable = true;
    RedBlueExceptions() {
        auto clampFloor = [](long n, long d) {
            const long f = n >= 0 ? n / d : -((-n + d - 1) / d);
            return f < 0 ? 0 : f > 255 ? 255 : f;
        };
        for (int c = 0; c < 256; ++c) {
            int redY = -1, blueY = -1;
            for (int y = 0; y < 256; ++y) {
                uint8_t bgr[3];
                Yuy2PixelToBgr(y, c, c, bgr);
                if (bgr[2] != clampFloor(1164L * (y - 16) + 1596L * (c - 128), 1000)) {
                    usable &= redY < 0 && bgr[2] + 1 == clampFloor(1164L * (y - 16) + 1596L * (c - 128), 1000);
                    redY = y;
                }
                if (bgr[0] != clampFloor(1164L * (y - 16) + 2018L * (c - 128), 1000)) {
                    usable &= blueY < 0 && bgr[0] + 1 == clampFloor(1164L * (y - 16) + 2018L * (c - 128), 1000);
                    blueY = y;
                }
            }
            red[c] = static_cast<uint8_t>(redY >= 0 ? redY : c <= 139 ? 0 : 255);
            blue[c] = static_cast<uint8_t>(blueY >= 0 ? blueY : c <= 137 ? 0 : 255);
        }
    }
};

const RedBlueExceptions& Exceptions() {
    static const RedBlueExceptions e;
    return e;
}

// table[v] for every byte v of s (a 256-entry lookup).
YUY2_AVX512 inline __m512i Lookup256(const uint8_t* table, __m512i s, __mmask64 high) {
    const __m512i t0 = _mm512_load_si512(table), t1 = _mm512_load_si512(table + 64);
    const __m512i t2 = _mm512_load_si512(table + 128), t3 = _mm512_load_si512(table + 192);
    return _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t0, s, t1), _mm512_permutex2var_epi8(t2, s, t3));
}

}  // namespace

// The AVX2 kernel's arithmetic on 32 pixels per step, with fused dot
// products and a byte permute for the B, G, R interleave. Red and blue are
// corrected from the per-chroma tables above; only green's exact values are
// redone with the formula.
YUY2_AVX512 int Yuy2RowAvx512(const uint8_t* pRow, uint8_t* pOut, int nWidth) {
    const RedBlueExceptions& exceptions = Exceptions();
    if (!exceptions.usable) return 0;
    const __m512i pvLo = Broadcast128(_mm_setr_epi8(0, -1, 3, -1, 2, -1, 3, -1, 4, -1, 7, -1, 6, -1, 7, -1));
    const __m512i pvHi = Broadcast128(_mm_setr_epi8(8, -1, 11, -1, 10, -1, 11, -1, 12, -1, 15, -1, 14, -1, 15, -1));
    const __m512i puLo = Broadcast128(_mm_setr_epi8(0, -1, 1, -1, 2, -1, 1, -1, 4, -1, 5, -1, 6, -1, 5, -1));
    const __m512i puHi = Broadcast128(_mm_setr_epi8(8, -1, 9, -1, 10, -1, 9, -1, 12, -1, 13, -1, 14, -1, 13, -1));
    // The looked-up byte at each pair's V (byte 3) or U (byte 1), spread to
    // the 16-bit lanes of both pixels.
    const __m512i atV = Broadcast128(_mm_setr_epi8(3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1));
    const __m512i atU = Broadcast128(_mm_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1));
    const __m512i coefR = _mm512_set1_epi32((399 << 16) | 291);
    const __m512i coefB = _mm512_set1_epi32((1009 << 16) | 582);
    const __m512i coefGV = _mm512_set1_epi32(static_cast<int>((static_cast<unsigned>(-813) << 16) | 1164u));
    const __m512i coefGU = _mm512_set1_epi32(static_cast<int>(static_cast<unsigned>(-391) << 16));
    const __m512i biasR = _mm512_set1_epi32(-55728);
    const __m512i biasB = _mm512_set1_epi32(-138464);
    const __m512i biasG = _mm512_set1_epi32(135488);
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i lowByte = _mm512_set1_epi16(0xFF);

    // Output byte o is channel o % 3 of pixel o / 3; pixel p sits in lane
    // p / 8 at byte p % 8 of [B x8, G x8] (table 1) or [R x8] (table 2, +64).
    alignas(64) uint8_t index[128];
    for (int o = 0; o < 96; ++o) {
        const int p = o / 3, c = o % 3, lane = p / 8, k = p % 8;
        index[o] = static_cast<uint8_t>(c == 0 ? lane * 16 + k : c == 1 ? lane * 16 + 8 + k : 64 + lane * 16 + k);
    }
    for (int o = 96; o < 128; ++o) index[o] = 0;
    const __m512i index0 = _mm512_load_si512(index);
    const __m512i index1 = _mm512_load_si512(index + 64);

    // Pixels to redo are marked per 32-pixel group and redone after the
    // vector loop: a call inside the loop would cost it its registers.
    uint32_t marks[kGroupsPerWindow];
    int j = 0;
    while (j + 32 <= nWidth) {
        const int windowStart = j;
        int groups = 0;
        for (; j + 32 <= nWidth && groups < kGroupsPerWindow; j += 32, ++groups) {
            const __m512i s = _mm512_loadu_si512(pRow + 2 * j);
            const __m512i vLo = _mm512_shuffle_epi8(s, pvLo), vHi = _mm512_shuffle_epi8(s, pvHi);
            const __m512i uLo = _mm512_shuffle_epi8(s, puLo), uHi = _mm512_shuffle_epi8(s, puHi);

            const __m512i nR =
                _mm512_packus_epi32(_mm512_dpwssd_epi32(biasR, vLo, coefR), _mm512_dpwssd_epi32(biasR, vHi, coefR));
            const __m512i nB = _mm512_packus_epi32(_mm512_srai_epi32(_mm512_dpwssd_epi32(biasB, uLo, coefB), 1),
                                                   _mm512_srai_epi32(_mm512_dpwssd_epi32(biasB, uHi, coefB), 1));
            const __m512i nG = _mm512_packus_epi32(
                _mm512_srai_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(biasG, vLo, coefGV), uLo, coefGU), 2),
                _mm512_srai_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(biasG, vHi, coefGV), uHi, coefGU), 2));

            // Only green's exact values are looked for, and a zero sum is black
            // whatever the rounding: lifting it to 1 keeps it out of the test.
            __mmask32 exR, exG, exB;
            __m512i qR = DivideBy250x32(nR, &exR);
            const __m512i qG = DivideBy250x32(_mm512_max_epu16(nG, one), &exG);
            __m512i qB = DivideBy250x32(nB, &exB);
            (void)exR;
            (void)exB;

            const __mmask64 high = _mm512_movepi8_mask(s);
            const __m512i ys = _mm512_and_si512(s, lowByte);
            const __m512i redY = _mm512_shuffle_epi8(Lookup256(exceptions.red, s, high), atV);
            const __m512i blueY = _mm512_shuffle_epi8(Lookup256(exceptions.blue, s, high), atU);
            qR = _mm512_mask_sub_epi16(qR, _mm512_cmpeq_epi16_mask(ys, redY), qR, one);
            qB = _mm512_mask_sub_epi16(qB, _mm512_cmpeq_epi16_mask(ys, blueY), qB, one);

            const __m512i bg = _mm512_packus_epi16(qB, qG);
            const __m512i rr = _mm512_packus_epi16(qR, qR);
            uint8_t* out = pOut + 3 * j;
            _mm512_storeu_si512(out, _mm512_permutex2var_epi8(bg, index0, rr));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                                _mm512_castsi512_si256(_mm512_permutex2var_epi8(bg, index1, rr)));

            // Green's sum was divided by 4 before the reciprocal; the bits
            // dropped are (U - V) mod 4 of the pixel's pair. w holds U, V of each
            // pair in 16-bit lanes, and rotated by one lane V, U.
            const __m512i w = _mm512_srli_epi16(s, 8);
            const __mmask32 pairG =
                _mm512_testn_epi16_mask(_mm512_sub_epi16(w, _mm512_rol_epi32(w, 16)), _mm512_set1_epi16(3));
            marks[groups] = exG & pairG;
        }
        RedoMarked(pRow, pOut, windowStart, marks, groups, 32, true);
    }
    return j;
}

#endif  // TESSARIN_YUY2_X86
