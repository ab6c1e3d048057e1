// The fast encoding path: colour conversion a strip of rows at a time, DCT
// and quantisation two blocks at a time, and a 64-bit bit writer. Every
// step is exact integer arithmetic, so the stream is the same byte for byte
// as the plain path in jpeg_encoder.cpp.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "still/jpeg/jpeg_kernels.h"
#include "still/jpeg/jpeg_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef TESSARIN_JPEG_X86
// GCC 12's AVX-512 headers trip its own uninitialised-value warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

using jpegtables::kZigZag;

namespace {

std::atomic<int> g_requestedPath{static_cast<int>(JpegCodePath::Best)};

}  // namespace

bool JpegCodePathAvailable(JpegCodePath path) {
    switch (path) {
        case JpegCodePath::Best:
        case JpegCodePath::Reference:
        case JpegCodePath::Portable:
            return true;
#ifdef TESSARIN_JPEG_X86
        case JpegCodePath::Sse2:
            return CpuHasSse2();
        case JpegCodePath::Ssse3:
            return CpuHasSsse3();
        case JpegCodePath::Avx2:
            return CpuHasAvx2();
        case JpegCodePath::Avx512:
            return CpuHasAvx512Bw();
#else
        default:
            return false;
#endif
    }
    return false;
}

const char* JpegCodePathName(JpegCodePath path) {
    switch (path) {
        case JpegCodePath::Best:
            return "best";
        case JpegCodePath::Reference:
            return "reference";
        case JpegCodePath::Portable:
            return "portable";
        case JpegCodePath::Sse2:
            return "SSE2";
        case JpegCodePath::Ssse3:
            return "SSSE3";
        case JpegCodePath::Avx2:
            return "AVX2";
        case JpegCodePath::Avx512:
            return "AVX-512";
    }
    return "?";
}

void SetJpegCodePath(JpegCodePath path) { g_requestedPath.store(static_cast<int>(path)); }

JpegCodePath GetJpegCodePath() {
    JpegCodePath p = static_cast<JpegCodePath>(g_requestedPath.load());
    if (p == JpegCodePath::Best) p = JpegCodePath::Avx512;
    if (p == JpegCodePath::Avx512 && !JpegCodePathAvailable(JpegCodePath::Avx512)) p = JpegCodePath::Avx2;
    if (p == JpegCodePath::Avx2 && !JpegCodePathAvailable(JpegCodePath::Avx2)) p = JpegCodePath::Ssse3;
    if (p == JpegCodePath::Ssse3 && !JpegCodePathAvailable(JpegCodePath::Ssse3)) p = JpegCodePath::Sse2;
    if (p == JpegCodePath::Sse2 && !JpegCodePathAvailable(JpegCodePath::Sse2)) p = JpegCodePath::Portable;
    return p;
}

void ColourRowsPortable(const uint8_t* pRow0, const uint8_t* pRow1, int n, int16_t* pY0, int16_t* pY1, int16_t* pCb,
                        int16_t* pCr) {
    for (int j = 0; j < n; ++j) {
        const uint8_t* a = pRow0 + 3 * j;
        const uint8_t* b = pRow1 + 3 * j;
        pY0[j] = static_cast<int16_t>(((19595 * a[2] + 38470 * a[1] + 7471 * a[0] + 32768) >> 16) - 128);
        pY1[j] = static_cast<int16_t>(((19595 * b[2] + 38470 * b[1] + 7471 * b[0] + 32768) >> 16) - 128);
    }
    for (int g = 0; g < n / 2; ++g) {
        const uint8_t* a = pRow0 + 6 * g;
        const uint8_t* b = pRow1 + 6 * g;
        const int32_t sumB = a[0] + a[3] + b[0] + b[3];
        const int32_t sumG = a[1] + a[4] + b[1] + b[4];
        const int32_t sumR = a[2] + a[5] + b[2] + b[5];
        pCb[g] = static_cast<int16_t>(GroupCb(sumR, sumG, sumB));
        pCr[g] = static_cast<int16_t>(GroupCr(sumR, sumG, sumB));
    }
}

void PlaneRowPortable(const uint8_t* pRow, int valid, int x0, int n, int16_t* pOut) {
    const int direct = std::max(0, std::min(n, valid - x0));
    const uint8_t* p = pRow + x0;
    for (int j = 0; j < direct; ++j) pOut[j] = static_cast<int16_t>(p[j] - 128);
    for (int j = direct; j < n; ++j) pOut[j] = static_cast<int16_t>(pRow[valid - 1] - 128);
}

void DctQuantPairPortable(const int16_t* pA, const int16_t* pB, int nStride, int16_t* pOutA, int16_t* pOutB,
                          const JpegEncoder::QuantVector&, const uint16_t* pDivisors) {
    int32_t s[64], c[64];
    for (int b = 0; b < 2; ++b) {
        const int16_t* src = b == 0 ? pA : pB;
        int16_t* out = b == 0 ? pOutA : pOutB;
        for (int r = 0; r < 8; ++r)
            for (int k = 0; k < 8; ++k) s[8 * r + k] = src[r * nStride + k];
        ReferenceForwardDct(s, c);
        for (int k = 0; k < 64; ++k) out[k] = static_cast<int16_t>(ReferenceQuantise(c[k], pDivisors[k]));
    }
}

JpegKernels SelectJpegKernels(JpegCodePath path) {
    JpegKernels k{ColourRowsPortable, DctQuantPairPortable, PlaneRowPortable};
#ifdef TESSARIN_JPEG_X86
    if (path == JpegCodePath::Sse2) {
        k.dctQuant = DctQuantPairSse2;
        k.planeRow = PlaneRowSse2;
    }
    if (path == JpegCodePath::Ssse3) {
        k.colour = ColourRowsSsse3;
        k.dctQuant = DctQuantPairSsse3;
        k.planeRow = PlaneRowSse2;
    }
    if (path == JpegCodePath::Avx2 || path == JpegCodePath::Avx512) {
        k.colour = ColourRowsAvx2;
        k.dctQuant = DctQuantPairAvx2;
        k.planeRow = PlaneRowSse2;
    }
#else
    (void)path;
#endif
    return k;
}

namespace {

// Bits accumulate in a 64-bit word and leave eight bytes at a time; only a
// word holding a 0xFF byte takes the byte-wise road with its stuffing zero.
struct BitSink {
    uint64_t acc = 0;
    int free = 64;
    uint8_t* out = nullptr;

    static inline bool HasFF(uint64_t w) {
        const uint64_t t = ~w;
        return ((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) != 0;
    }

    inline void FlushWord(uint64_t w) {
        if (!HasFF(w)) {
            const uint64_t be = __builtin_bswap64(w);
            std::memcpy(out, &be, 8);
            out += 8;
            return;
        }
        for (int i = 56; i >= 0; i -= 8) {
            const uint8_t b = static_cast<uint8_t>(w >> i);
            *out++ = b;
            if (b == 0xFF) *out++ = 0;
        }
    }

    // n in 1..31, bits holds no set bit at or above n.
    inline void Put(uint32_t bits, int n) {
        if (n < free) {
            acc = (acc << n) | bits;
            free -= n;
            return;
        }
        const int over = n - free;
        FlushWord((acc << free) | (static_cast<uint64_t>(bits) >> over));
        acc = bits;
        free = 64 - over;
    }
};

inline uint64_t NonZeroMask(const int16_t* zz) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i + 8));
        const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(z))) << (16 * i);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k)
        if (zz[k]) mask |= 1ull << k;
    return mask;
#endif
}

inline int BitLength(uint32_t a) { return a ? 32 - __builtin_clz(a) : 0; }

constexpr uint32_t kCodeMask = JpegEncoder::PackedHuffman::kCodeMask;
constexpr int kSizeShift = JpegEncoder::PackedHuffman::kSizeShift;

// The low `cat` bits of v, or of v - 1 when v is negative (sgn is v >> 31):
// v - 1 of a negative v has only ones above them, which the xor clears.
inline uint32_t MagnitudeBits(int32_t v, int32_t sgn, int cat) {
    return static_cast<uint32_t>(v + sgn) ^ (static_cast<uint32_t>(sgn) << cat);
}

// Reorders a quantised block into zig-zag order and returns the mask of its
// non-zero coefficients (bit k for position k); At(q, zz, k) is then the
// coefficient at zig-zag position k.
struct ZigZagPortable {
    static inline uint64_t Apply(const int16_t* q, int16_t* zz) {
        for (int k = 0; k < 64; ++k) zz[k] = q[kZigZag[k]];
        return NonZeroMask(zz);
    }
    static inline int32_t At(const int16_t*, const int16_t* zz, int k) { return zz[k]; }
};

#ifdef TESSARIN_JPEG_X86
// Only the mask is reordered: the coefficients packed to bytes with
// saturation (which keeps zero and non-zero apart) in natural order,
// gathered into zig-zag order by byte shuffles (each 16-position part draws
// on three or four of the four natural parts) and compared with zero there.
// The coefficients are then read where they are.
struct ZigZagSsse3 {
    struct Masks {
        alignas(16) int8_t m[4][4][16];  // [zig-zag part][natural part][byte]
        Masks() {
            for (int part = 0; part < 4; ++part)
                for (int src = 0; src < 4; ++src)
                    for (int b = 0; b < 16; ++b) {
                        const int natural = kZigZag[16 * part + b];
                        m[part][src][b] = static_cast<int8_t>(natural / 16 == src ? natural % 16 : -1);
                    }
        }
    };
    static const Masks kMasks;

    __attribute__((target("ssse3"))) static inline uint64_t Apply(const int16_t* q, int16_t*) {
        const __m128i zero = _mm_setzero_si128();
        __m128i packed[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i + 8));
            packed[i] = _mm_packs_epi16(a, b);
        }
        uint64_t mask = 0;
        for (int part = 0; part < 4; ++part) {
            __m128i z = zero;
            for (int src = 0; src < 4; ++src) {
                // Parts a zig-zag part does not draw on have an all -1 mask.
                if (part - src > 2 || src - part > 2) continue;
                z = _mm_or_si128(
                    z, _mm_shuffle_epi8(packed[src],
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[part][src]))));
            }
            const int isZero = _mm_movemask_epi8(_mm_cmpeq_epi8(z, zero));
            mask |= static_cast<uint64_t>(static_cast<uint16_t>(~isZero)) << (16 * part);
        }
        return mask;
    }
    static inline int32_t At(const int16_t* q, const int16_t*, int k) { return q[kZigZag[k]]; }
};
const ZigZagSsse3::Masks ZigZagSsse3::kMasks;
#endif

#ifdef TESSARIN_JPEG_X86
struct ZigZagAvx512 {
    __attribute__((target("avx512f,avx512bw"))) static inline uint64_t Apply(const int16_t* q, int16_t* zz) {
        // Lane k of the two permutes takes natural position kZigZag[k] from
        // the block's two 32-coefficient halves.
        alignas(64) static const uint16_t kIndex[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
        const __m512i a = _mm512_loadu_si512(q), b = _mm512_loadu_si512(q + 32);
        const __m512i z0 = _mm512_permutex2var_epi16(a, _mm512_load_si512(kIndex), b);
        const __m512i z1 = _mm512_permutex2var_epi16(a, _mm512_load_si512(kIndex + 32), b);
        _mm512_storeu_si512(zz, z0);
        _mm512_storeu_si512(zz + 32, z1);
        return static_cast<uint64_t>(_mm512_test_epi16_mask(z0, z0)) |
               (static_cast<uint64_t>(_mm512_test_epi16_mask(z1, z1)) << 32);
    }
    static inline int32_t At(const int16_t*, const int16_t* zz, int k) { return zz[k]; }
};
#endif

// One block into the bit sink; false when a magnitude has no code in the
// tables.
template <class ZigZag>
__attribute__((always_inline)) inline bool EncodeBlockT(const int16_t* q, int32_t& lastDc,
                                                        const JpegEncoder::PackedHuffman& tab, BitSink& s) {
    alignas(64) int16_t zz[64];
    uint64_t mask = ZigZag::Apply(q, zz) & ~1ull;

    const int32_t dc = q[0];
    const int32_t diff = dc - lastDc;
    lastDc = dc;
    {
        const int32_t sgn = diff >> 31;
        const uint32_t a = static_cast<uint32_t>((diff ^ sgn) - sgn);
        const int cat = BitLength(a);
        if (cat > 11) return false;  // cannot happen for 8-bit samples
        const uint32_t p = tab.aDc[cat];
        s.Put((p & kCodeMask) | MagnitudeBits(diff, sgn, cat), static_cast<int>(p >> kSizeShift));
    }

    // Positions and runs as full-width unsigned values, and the category as
    // its top bit's index (one below it), spare the loop sign extensions
    // and a subtraction per coefficient.
    size_t last = 0;
    uint32_t orMagnitude = 0;
    while (mask) {
        const size_t k = static_cast<size_t>(__builtin_ctzll(mask));
        mask &= mask - 1;
        size_t run = k - last - 1;
        last = k;
        if (__builtin_expect(run > 15, 0)) {
            const uint32_t zrl = tab.aAc[0xF0];
            do {
                s.Put(zrl & kCodeMask, static_cast<int>(zrl >> kSizeShift));
                run -= 16;
            } while (run > 15);
        }
        const int32_t v = ZigZag::At(q, zz, static_cast<int>(k));
        const int32_t sgn = v >> 31;
        const uint32_t a = static_cast<uint32_t>((v ^ sgn) - sgn);
        orMagnitude |= a;
        const unsigned top = 31u ^ static_cast<unsigned>(__builtin_clz(a));  // category - 1; a is not 0
        const uint32_t p = tab.aAc[(run << 4) + top + 1];
        // The low `top + 1` bits of v + sgn, as MagnitudeBits gives them.
        const uint32_t bits = static_cast<uint32_t>(v + sgn) ^ ((static_cast<uint32_t>(sgn) << 1) << top);
        s.Put((p & kCodeMask) | bits, static_cast<int>(p >> kSizeShift));
    }
    if (last != 63) {
        const uint32_t eob = tab.aAc[0x00];
        s.Put(eob & kCodeMask, static_cast<int>(eob >> kSizeShift));
    }
    // Category 11 and above has no AC code.
    return orMagnitude < 1024;
}

// The six blocks of one MCU (four luma, Cb, Cr) in turn, the bit sink
// worked on in a local copy so it stays in registers throughout.
template <class ZigZag>
__attribute__((always_inline)) inline bool EncodeMcuT(const int16_t (*quant)[64], int32_t* lastDc,
                                                      const JpegEncoder::PackedHuffman& luma,
                                                      const JpegEncoder::PackedHuffman& chroma, BitSink& sink) {
    BitSink s = sink;
    bool ok = true;
    for (int b = 0; b < 6; ++b) {
        const bool isLuma = b < 4;
        ok &= EncodeBlockT<ZigZag>(quant[b], lastDc[isLuma ? 0 : b - 3], isLuma ? luma : chroma, s);
    }
    sink = s;
    return ok;
}

struct McuCoderPortable {
    static bool Mcu(const int16_t (*quant)[64], int32_t* lastDc, const JpegEncoder::PackedHuffman& luma,
                    const JpegEncoder::PackedHuffman& chroma, BitSink& sink) {
        return EncodeMcuT<ZigZagPortable>(quant, lastDc, luma, chroma, sink);
    }
};

#ifdef TESSARIN_JPEG_X86
struct McuCoderSsse3 {
    // flatten: the zig-zag step is inlined here, where its target applies.
    __attribute__((target("ssse3"), noinline, flatten)) static bool Mcu(const int16_t (*quant)[64], int32_t* lastDc,
                                                                        const JpegEncoder::PackedHuffman& luma,
                                                                        const JpegEncoder::PackedHuffman& chroma,
                                                                        BitSink& sink) {
        return EncodeMcuT<ZigZagSsse3>(quant, lastDc, luma, chroma, sink);
    }
};

struct McuCoderAvx512 {
    __attribute__((target("avx512f,avx512bw"), noinline, flatten)) static bool Mcu(
        const int16_t (*quant)[64], int32_t* lastDc, const JpegEncoder::PackedHuffman& luma,
        const JpegEncoder::PackedHuffman& chroma, BitSink& sink) {
        return EncodeMcuT<ZigZagAvx512>(quant, lastDc, luma, chroma, sink);
    }
};
#endif

constexpr int kChunkMcus = 8;
constexpr int kChunkPixels = kChunkMcus * 16;

}  // namespace

namespace {

// Pixels x0 .. x0 + nPixels - 1 of one row of a BGR picture as the colour
// kernel reads them: in place, or copied with the columns past the edge
// repeating the last pixel. `readable` is how many bytes from the row's
// start may be read.
inline const uint8_t* KernelRow(const uint8_t* row, size_t readable, int w, int x0, int nPixels, uint8_t* rowCopy) {
    if (x0 + nPixels <= w && static_cast<size_t>(x0 + nPixels) * 3 + kColourOverread <= readable)
        return row + static_cast<size_t>(x0) * 3;
    const int valid = std::min(nPixels, w - x0);
    std::memcpy(rowCopy, row + static_cast<size_t>(x0) * 3, static_cast<size_t>(valid) * 3);
    for (int j = valid; j < nPixels; ++j) std::memcpy(rowCopy + 3 * j, rowCopy + 3 * (valid - 1), 3);
    std::memset(rowCopy + 3 * nPixels, 0, kColourOverread);
    return rowCopy;
}

}  // namespace

bool JpegEncoder::ConvertToPlanes(const uint8_t* pSource, int nWidth, int nHeight, uint8_t* pY, int nYStride,
                                  uint8_t* pCb, uint8_t* pCr, int nCStride) {
    if (!pSource || !pY || !pCb || !pCr || nWidth <= 0 || nHeight <= 0 || nWidth > 65535 || nHeight > 65535)
        return false;
    const JpegKernels kernels = SelectJpegKernels(GetJpegCodePath());
    const int w = nWidth, h = nHeight;
    const int stride = ((w + 1) * 3 / 4) * 4;
    const size_t rowBytes = static_cast<size_t>(w) * 3;
    alignas(32) int16_t yRow[2][kChunkPixels];
    alignas(32) int16_t cbRow[kChunkPixels / 2];
    alignas(32) int16_t crRow[kChunkPixels / 2];
    alignas(32) uint8_t rowCopy[2][kChunkPixels * 3 + kColourOverread];
    for (int y = 0; y < h; y += 2) {
        // An odd height's last row pairs with itself.
        const int y1 = std::min(y + 1, h - 1);
        const uint8_t* row0 = pSource + static_cast<size_t>(h - 1 - y) * stride;
        const uint8_t* row1 = pSource + static_cast<size_t>(h - 1 - y1) * stride;
        const size_t readable0 = y == 0 ? rowBytes : static_cast<size_t>(stride) + rowBytes;
        const size_t readable1 = y1 == 0 ? rowBytes : static_cast<size_t>(stride) + rowBytes;
        uint8_t* outY0 = pY + static_cast<size_t>(y) * nYStride;
        uint8_t* outY1 = pY + static_cast<size_t>(y1) * nYStride;
        uint8_t* outCb = pCb + static_cast<size_t>(y / 2) * nCStride;
        uint8_t* outCr = pCr + static_cast<size_t>(y / 2) * nCStride;
        for (int x0 = 0; x0 < w; x0 += kChunkPixels) {
            const int nPixels = std::min(kChunkPixels, (w - x0 + 15) / 16 * 16);
            kernels.colour(KernelRow(row0, readable0, w, x0, nPixels, rowCopy[0]),
                           KernelRow(row1, readable1, w, x0, nPixels, rowCopy[1]), nPixels, yRow[0], yRow[1], cbRow,
                           crRow);
            const int n = std::min(nPixels, w - x0);
            for (int j = 0; j < n; ++j) outY0[x0 + j] = static_cast<uint8_t>(yRow[0][j] + 128);
            for (int j = 0; j < n; ++j) outY1[x0 + j] = static_cast<uint8_t>(yRow[1][j] + 128);
            for (int j = 0; j < (n + 1) / 2; ++j) {
                outCb[x0 / 2 + j] = static_cast<uint8_t>(cbRow[j] + 128);
                outCr[x0 / 2 + j] = static_cast<uint8_t>(crRow[j] + 128);
            }
        }
    }
    return true;
}

bool JpegEncoder::EncodeFast(const Source& source, JpegCodePath path) {
#ifdef TESSARIN_JPEG_X86
    if (path == JpegCodePath::Avx512) return EncodeMcus<McuCoderAvx512>(source, path);
    if (path == JpegCodePath::Ssse3 || path == JpegCodePath::Avx2) return EncodeMcus<McuCoderSsse3>(source, path);
#endif
    return EncodeMcus<McuCoderPortable>(source, path);
}

template <class Coder>
bool JpegEncoder::EncodeMcus(const Source& source, JpegCodePath path) {
    const JpegKernels kernels = SelectJpegKernels(path);
    const int w = m_nWidth, h = m_nHeight;
    const int mcuCols = (w + 15) / 16, mcuRows = (h + 15) / 16;

    alignas(32) int16_t yStrip[16][kChunkPixels];
    alignas(32) int16_t cbStrip[8][kChunkPixels / 2];
    alignas(32) int16_t crStrip[8][kChunkPixels / 2];
    alignas(32) int16_t quant[6][64];
    alignas(32) uint8_t rowCopy[2][kChunkPixels * 3 + kColourOverread];
    alignas(16) uint8_t scratch[kMcuWorstBytes + 64];

    BitSink sink;
    sink.out = m_pOutput;
    int32_t lastDc[3] = {0, 0, 0};  // Y, Cb, Cr
    const size_t rowBytes = static_cast<size_t>(w) * 3;

    for (int r = 0; r < mcuRows; ++r) {
        for (int c0 = 0; c0 < mcuCols; c0 += kChunkMcus) {
            const int nMcus = std::min(kChunkMcus, mcuCols - c0);
            const int nPixels = nMcus * 16;
            const int x0 = c0 * 16;
            if (source.pBgr) {
                for (int i = 0; i < 16; i += 2) {
                    const uint8_t* rows[2];
                    for (int k = 0; k < 2; ++k) {
                        const int y = std::min(16 * r + i + k, h - 1);
                        const uint8_t* row = source.pBgr + static_cast<size_t>(h - 1 - y) * source.nBgrStride;
                        // The top picture row is the last in memory: kernels
                        // that read ahead must not run past it. Other rows
                        // may read into the following row.
                        const size_t readable = y == 0 ? rowBytes : static_cast<size_t>(source.nBgrStride) + rowBytes;
                        rows[k] = KernelRow(row, readable, w, x0, nPixels, rowCopy[k]);
                    }
                    kernels.colour(rows[0], rows[1], nPixels, yStrip[i], yStrip[i + 1], cbStrip[i / 2], crStrip[i / 2]);
                }
            } else {
                const int cw = (w + 1) / 2, ch = (h + 1) / 2;
                for (int i = 0; i < 16; ++i) {
                    const int y = std::min(16 * r + i, h - 1);
                    kernels.planeRow(source.pY + static_cast<size_t>(y) * source.nYStride, w, x0, nPixels, yStrip[i]);
                }
                for (int i = 0; i < 8; ++i) {
                    const int y = std::min(8 * r + i, ch - 1);
                    const size_t at = static_cast<size_t>(y) * source.nCStride;
                    kernels.planeRow(source.pCb + at, cw, x0 / 2, nPixels / 2, cbStrip[i]);
                    kernels.planeRow(source.pCr + at, cw, x0 / 2, nPixels / 2, crStrip[i]);
                }
            }

            for (int m = 0; m < nMcus; ++m) {
                const int16_t* y0 = &yStrip[0][16 * m];
                const int16_t* y2 = &yStrip[8][16 * m];
                kernels.dctQuant(y0, y0 + 8, kChunkPixels, quant[0], quant[1], m_LumaQuant, m_aLumaDivisors);
                kernels.dctQuant(y2, y2 + 8, kChunkPixels, quant[2], quant[3], m_LumaQuant, m_aLumaDivisors);
                kernels.dctQuant(&cbStrip[0][8 * m], &crStrip[0][8 * m], kChunkPixels / 2, quant[4], quant[5],
                                 m_ChromaQuant, m_aChromaDivisors);

                // Near the end of the caller's buffer an MCU goes to scratch
                // first and is copied only if it fits.
                const bool checked = static_cast<size_t>(m_pOutputEnd - sink.out) < kMcuWorstBytes;
                uint8_t* realOut = sink.out;
                if (checked) sink.out = scratch;
                if (!Coder::Mcu(quant, lastDc, m_PackedLuma, m_PackedChroma, sink)) return false;
                if (checked) {
                    const size_t n = static_cast<size_t>(sink.out - scratch);
                    if (n > static_cast<size_t>(m_pOutputEnd - realOut)) {
                        m_fOverflow = true;
                        return false;
                    }
                    std::memcpy(realOut, scratch, n);
                    sink.out = realOut + n;
                }
            }
        }
    }

    // Whatever bits wait, then the last byte completed with 1-bits, then EOI.
    m_pOutput = sink.out;
    int pending = 64 - sink.free;
    uint64_t v = pending ? sink.acc << sink.free : 0;
    while (pending > 0) {
        uint8_t b = static_cast<uint8_t>(v >> 56);
        if (pending < 8) b |= static_cast<uint8_t>(0xFF >> pending);
        PutByte(b);
        if (b == 0xFF) PutByte(0);
        v <<= 8;
        pending -= 8;
    }
    PutByte(0xFF);
    PutByte(0xD9);
    m_nLastDcY = lastDc[0];
    m_nLastDcCb = lastDc[1];
    m_nLastDcCr = lastDc[2];
    return !m_fOverflow;
}
