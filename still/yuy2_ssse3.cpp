// SSSE3 row kernel of ConvertYUY2ToRGB24, for processors without AVX2. The
// arithmetic is the AVX2 kernel's (yuy2_avx2.cpp explains it), which works
// within 128-bit lanes throughout, here on one lane of 8 pixels per step;
// the pixels where the double evaluation may truncate one lower are marked
// and redone with the formula after the vector loop.
#include "still/imagefiles.h"
#include "still/yuy2_kernels.h"

#ifdef TESSARIN_YUY2_X86

#include <immintrin.h>

// Check this before calling Yuy2RowSsse3: its target attribute emits SSSE3 instructions whatever
// the build's baseline, and a processor without them would fault.
bool Yuy2CpuHasSsse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

__attribute__((target("ssse3"))) int Yuy2RowSsse3(const uint8_t* pRow, uint8_t* pOut, int nWidth) {
    constexpr int kGroupsPerWindow = 256;
    // Pairs each Y with the V its two pixels share, so one maddubs weighs both; toYU does the same
    // with U.
    const __m128i toYV = _mm_setr_epi8(0, 3, 2, 3, 4, 7, 6, 7, 8, 11, 10, 11, 12, 15, 14, 15);
    const __m128i toYU = _mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
    const __m128i spread = _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m128i lowByte = _mm_set1_epi16(0xFF);
    const __m128i fracR = _mm_set1_epi16(static_cast<short>((static_cast<unsigned>(-101) << 8 & 0xFF00) | 41));
    const __m128i wholeV = _mm_set1_epi16(0x0201);
    const __m128i fracB = _mm_set1_epi16((9 << 8) | 82);
    const __m128i biasR = _mm_set1_epi16(static_cast<short>(25772));
    const __m128i biasB = _mm_set1_epi16(36);
    const __m128i offR = _mm_set1_epi16(326), offB = _mm_set1_epi16(277), offG = _mm_set1_epi16(172);
    // 65536 * 128 / 250 rounded up: the high half of x * recip, shifted right by 7, is x / 250
    // rounded down. Shifts of 8 and 9 divide by 500 and 1000. For 13500 the high half is 6912, and
    // 6912 >> 7 = 54.
    const __m128i recip = _mm_set1_epi16(static_cast<short>(33555));
    __m128i d250 = _mm_set1_epi16(250), d500 = _mm_set1_epi16(500), d1000 = _mm_set1_epi16(1000);
    __m128i lumaG = _mm_set1_epi16(164);
    // Kept as one-instruction multiplies (see the AVX2 kernel).
    __asm__("" : "+x"(d250), "+x"(d500), "+x"(d1000), "+x"(lumaG));
    const __m128i chromaG =
        _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(-813) << 16) | (static_cast<unsigned>(-391) & 0xFFFF)));
    // Keeps the chroma sum positive: with U = V = 255 it is still 307488 - 307020 = 468, so the
    // unsigned division holds.
    const __m128i biasG = _mm_set1_epi32(307488);
    const __m128i bg1 = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m128i r1 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i bg2 = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r2 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);

    // Eight pixels from pixel x on; returns the mask of the pixels to redo
    // (two bits each).
    auto step = [&](int x) __attribute__((target("ssse3"), always_inline)) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRow + 2 * x));
        const __m128i y = _mm_and_si128(s, lowByte);
        const __m128i yv = _mm_shuffle_epi8(s, toYV);
        const __m128i yu = _mm_shuffle_epi8(s, toYU);

        // The sum reaches 36227, beyond a signed 16-bit value, hence the unsigned mulhi. For Y =
        // 16, V = 128: 656 - 12928 + 25772 = 13500, qR = 54, and r = 54 + 16 + 256 - 326 = 0.
        const __m128i xR = _mm_add_epi16(_mm_maddubs_epi16(yv, fracR), biasR);
        const __m128i qR = _mm_srli_epi16(_mm_mulhi_epu16(xR, recip), 7);
        const __m128i r = _mm_sub_epi16(_mm_add_epi16(qR, _mm_maddubs_epi16(yv, wholeV)), offR);

        const __m128i xB = _mm_add_epi16(_mm_maddubs_epi16(yu, fracB), biasB);
        const __m128i qB = _mm_srli_epi16(_mm_mulhi_epu16(xB, recip), 8);
        const __m128i b = _mm_sub_epi16(_mm_add_epi16(qB, _mm_maddubs_epi16(yu, wholeV)), offB);

        const __m128i c2 = _mm_add_epi32(_mm_madd_epi16(_mm_srli_epi16(s, 8), chromaG), biasG);
        // Divides by 1000 as 8 * 125: c2 needs more than 16 bits, but c2 >> 3 is at most 38436 and
        // fits the low word.
        const __m128i a = _mm_srli_epi16(_mm_mulhi_epu16(_mm_srli_epi32(c2, 3), recip), 6);
        // Only the low word of each 32-bit element is the remainder (0..999); spread then copies
        // that word to both pixels of the pair and drops the high one.
        const __m128i rest = _mm_sub_epi16(c2, _mm_mullo_epi16(a, d1000));
        const __m128i xG = _mm_add_epi16(_mm_mullo_epi16(y, lumaG), _mm_shuffle_epi8(rest, spread));
        const __m128i qG = _mm_srli_epi16(_mm_mulhi_epu16(xG, recip), 9);
        const __m128i g = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(qG, y), _mm_shuffle_epi8(a, spread)), offG);

        // Packing saturates to 0..255, which is the clamp of the formula. The shuffles below
        // interleave B, G, R; an index of -1 gives a zero byte, so the halves can be ORed.
        const __m128i bg = _mm_packus_epi16(b, g);
        const __m128i rr = _mm_packus_epi16(r, r);
        uint8_t* out = pOut + 3 * x;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_shuffle_epi8(bg, bg1), _mm_shuffle_epi8(rr, r1)));
        // Stores 8 bytes, not 16: eight pixels fill exactly 24 bytes, and a full store would run
        // past them.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16),
                         _mm_or_si128(_mm_shuffle_epi8(bg, bg2), _mm_shuffle_epi8(rr, r2)));

        // A quotient without remainder means the channel's exact value is a whole number, the case
        // where a double just below it truncates one lower.
        const __m128i exact = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(_mm_mullo_epi16(qR, d250), xR),
                                                        _mm_cmpeq_epi16(_mm_mullo_epi16(qB, d500), xB)),
                                           _mm_cmpeq_epi16(_mm_mullo_epi16(qG, d1000), xG));
        return static_cast<uint32_t>(_mm_movemask_epi8(exact));
    };

    // Two steps per group, so their independent work overlaps.
    uint32_t marks[kGroupsPerWindow + 1];
    // Group numbers count from windowStart, so they restart at 0 with each window of up to 4096
    // pixels.
    uint16_t groupOf[kGroupsPerWindow + 1];
    int j = 0;
    while (j + 16 <= nWidth) {
        const int windowStart = j;
        int groups = 0, listed = 0;
        for (; j + 16 <= nWidth && groups < kGroupsPerWindow; j += 16, ++groups) {
            const uint32_t m = step(j) | (step(j + 8) << 16);
            marks[listed] = m;
            groupOf[listed] = static_cast<uint16_t>(groups);
            // Appends without a branch: the slot is written each time, but the next group
            // overwrites it when no pixel was marked.
            listed += m != 0;
        }
        Yuy2RedoListed(pRow, pOut, windowStart, marks, groupOf, listed, 16);
    }
    // At most one step of 8 is left. A width of 30 gives 16 pixels above and 8 here; 24 is
    // returned and the last 6 pixels stay unwritten.
    if (j + 8 <= nWidth) {
        const uint32_t m = step(j);
        const uint16_t group = 0;
        Yuy2RedoListed(pRow, pOut, j, &m, &group, 1, 8);
        j += 8;
    }
    return j;
}

#endif  // TESSARIN_YUY2_X86
