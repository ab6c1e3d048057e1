/*
 * Converts YUY2 pictures to 24-bit BGR, turns row order over, builds and emits BMP files, and
 * works out the numbered names images are saved under. The conversion resolves the requested code
 * path once per picture, lets the vector kernels take the front of each row and leaves the
 * remainder to the scalar code, which reads a shared table of products. For a BMP, MakeBmpLayout
 * must succeed first, because EmitBmpFile takes its header and row sizes from that layout.
 * Numbering works purely on a list of names handed in, without looking at the disk itself.
 */
#include "still/imagefiles.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "still/yuy2_kernels.h"

namespace {

// The conversion's products, one per possible byte value, computed with the
// same double operations the formula uses, so the sums below round exactly
// as the formula written out per pixel does.
struct Yuy2Products {
    double luma[256];    // 1.164 * (Y - 16)
    double redV[256];    // 1.596 * (V - 128)
    double greenV[256];  // 0.813 * (V - 128)
    double greenU[256];  // 0.391 * (U - 128)
    double blueU[256];   // 2.018 * (U - 128)
    Yuy2Products() {
        for (int i = 0; i < 256; ++i) {
            // Signed offsets: c runs from -16 to 239 and d from -128 to 127, so the products can
            // be negative and clamping has to wait until they are summed.
            const double c = i - 16, d = i - 128;
            luma[i] = 1.164 * c;
            redV[i] = 1.596 * d;
            greenV[i] = 0.813 * d;
            greenU[i] = 0.391 * d;
            blueU[i] = 2.018 * d;
        }
    }
};

const Yuy2Products& Products() {
    // A function-local static is built on the first call, and the language makes other threads
    // wait until it is complete.
    static const Yuy2Products p;
    return p;
}

// Gives 254 for 254.916 and 0 for -0.9; rounding to nearest would change output values.
inline uint8_t TruncClamp(double v) {
    // Truncation toward zero first, then the clamp.
    const int i = static_cast<int>(v);
    return static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
}

// Holds the path as requested, not as resolved; GetYuy2CodePath checks it against the processor on
// each call. Atomic, so it may be set while another thread converts.
std::atomic<int> g_yuy2Path{static_cast<int>(Yuy2CodePath::Best)};

// Folds ASCII letters alone, independent of the locale. Both pointers must have n readable
// characters, so callers check lengths first.
inline bool EqualNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// The arguments index the tables unchecked and must lie in 0..255. With y = 235 and u = v = 128
// the colour terms are zero and each channel is 1.164 * 219 = 254.916, stored as 254.
void Yuy2PixelToBgr(int y, int u, int v, uint8_t* pBgr) {
    const Yuy2Products& p = Products();
    pBgr[0] = TruncClamp(p.luma[y] + p.blueU[u]);
    pBgr[1] = TruncClamp(p.luma[y] - p.greenV[v] - p.greenU[u]);
    pBgr[2] = TruncClamp(p.luma[y] + p.redV[v]);
}

uint8_t Yuy2PixelGreen(int y, int u, int v) {
    const Yuy2Products& p = Products();
    // Same operands in the same order as the green in Yuy2PixelToBgr; regrouping the subtractions
    // could round differently.
    return TruncClamp(p.luma[y] - p.greenV[v] - p.greenU[u]);
}

void SetYuy2CodePath(Yuy2CodePath path) { g_yuy2Path.store(static_cast<int>(path)); }

bool Yuy2CodePathAvailable(Yuy2CodePath path) {
    if (path == Yuy2CodePath::Best || path == Yuy2CodePath::Scalar) return true;
#ifdef TESSARIN_YUY2_X86
    if (path == Yuy2CodePath::Ssse3) return Yuy2CpuHasSsse3();
    return path == Yuy2CodePath::Avx2 ? Yuy2CpuHasAvx2() : Yuy2CpuHasAvx512();
#else
    return false;
#endif
}

// Steps down one level at a time, so the order of the tests matters: a request for Avx2 on a
// processor with just SSSE3 ends at Ssse3, and a request is never raised above what was asked.
// Best is never returned.
Yuy2CodePath GetYuy2CodePath() {
    Yuy2CodePath path = static_cast<Yuy2CodePath>(g_yuy2Path.load());
    if (path == Yuy2CodePath::Best) path = Yuy2CodePath::Avx512;
    if (path == Yuy2CodePath::Avx512 && !Yuy2CodePathAvailable(path)) path = Yuy2CodePath::Avx2;
    if (path == Yuy2CodePath::Avx2 && !Yuy2CodePathAvailable(path)) path = Yuy2CodePath::Ssse3;
    if (path == Yuy2CodePath::Ssse3 && !Yuy2CodePathAvailable(path)) path = Yuy2CodePath::Scalar;
    return path;
}

const char* Yuy2CodePathName(Yuy2CodePath path) {
    switch (path) {
        case Yuy2CodePath::Best:
            return "best";
        case Yuy2CodePath::Scalar:
            return "portable";
        case Yuy2CodePath::Ssse3:
            return "SSSE3";
        case Yuy2CodePath::Avx2:
            return "AVX2";
        case Yuy2CodePath::Avx512:
            return "AVX-512";
    }
    return "?";
}

// pRow and pOut are the start of the whole row, not of pixel nFrom, because the parity of j
// decides which neighbours hold the shared U and V.
void Yuy2RowScalar(const uint8_t* pRow, uint8_t* pOut, int nFrom, int nWidth) {
    const int rowBytes = nWidth * 2;
    for (int j = nFrom; j < nWidth; ++j) {
        const int y = pRow[2 * j];
        int u, v;
        if ((j & 1) == 0) {
            u = pRow[2 * j + 1];
            // An odd width leaves the last pixel without a V byte. With nWidth 3 the row has 6
            // bytes and pixel 2 would read index 7, which belongs to the next row or lies past the
            // buffer; 128 adds no V colour instead.
            v = 2 * j + 3 < rowBytes ? pRow[2 * j + 3] : 128;
        } else {
            u = pRow[2 * j - 1];
            v = pRow[2 * j + 1];
        }
        Yuy2PixelToBgr(y, u, v, pOut + 3 * j);
    }
}

void ConvertYUY2ToRGB24(int nHeight, const uint8_t* pSource, uint8_t* pDest, int nWidth) {
    if (!pSource || !pDest || nWidth <= 0 || nHeight == 0) return;
    const int rows = nHeight < 0 ? -nHeight : nHeight;
    Products();  // built before any row, whichever thread comes first
    const Yuy2CodePath path = GetYuy2CodePath();
    for (int r = 0; r < rows; ++r) {
        // Widened to size_t before multiplying, so the offset of a late row in a large picture
        // does not overflow int.
        const uint8_t* in = pSource + static_cast<size_t>(r) * nWidth * 2;
        uint8_t* out = pDest + static_cast<size_t>(r) * nWidth * 3;
        // Counts pixels finished in this row. Each kernel starts where the previous one stopped,
        // so the counts must be even to keep the shifted input on a Y-U-Y-V boundary.
        int done = 0;
#ifdef TESSARIN_YUY2_X86
        if (path == Yuy2CodePath::Avx512) done = Yuy2RowAvx512(in, out, nWidth);
        if (path == Yuy2CodePath::Avx512 || path == Yuy2CodePath::Avx2)
            done += Yuy2RowAvx2(in + 2 * done, out + 3 * done, nWidth - done);
        if (path != Yuy2CodePath::Scalar) done += Yuy2RowSsse3(in + 2 * done, out + 3 * done, nWidth - done);
#endif
        Yuy2RowScalar(in, out, done, nWidth);
    }
}

// Swaps rows from both ends towards the middle; an odd middle row stays put. Returns false just
// when the scratch row cannot be allocated, with the buffer still untouched.
bool FlipPixelRows(uint8_t* pBuffer, size_t nStride, int nRows, size_t nPixelBytes) {
    // Limiting the copy to the pixel bytes allows a buffer whose last row ends without its
    // padding. Zero, or a value not below the stride, means whole strides.
    const size_t rowBytes = nPixelBytes && nPixelBytes < nStride ? nPixelBytes : nStride;
    if (!pBuffer || rowBytes == 0 || nRows < 2) return true;
    uint8_t* scratch = new (std::nothrow) uint8_t[rowBytes];
    if (!scratch) return false;
    for (int i = 0; i < nRows / 2; ++i) {
        uint8_t* a = pBuffer + static_cast<size_t>(i) * nStride;
        uint8_t* b = pBuffer + static_cast<size_t>(nRows - 1 - i) * nStride;
        std::memcpy(scratch, a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, scratch, rowBytes);
    }
    delete[] scratch;
    return true;
}

bool MakeBmpLayout(int nWidth, int nHeight, BmpLayout* pLayout) {
    if (!pLayout || nWidth <= 0 || nHeight <= 0) return false;
    const size_t rowBytes = PaddedRowBytes(nWidth);
    const unsigned long long image = static_cast<unsigned long long>(rowBytes) * static_cast<unsigned>(nHeight);
    // The file size field has 32 bits and counts the 54 header bytes as well, so the sum must fit.
    if (image > 0xFFFFFFFFull - 54) return false;
    pLayout->nRowBytes = rowBytes;
    pLayout->nImageBytes = static_cast<size_t>(image);
    pLayout->nWidth = nWidth;
    pLayout->nHeight = nHeight;
    uint8_t* h = pLayout->header;
    std::memset(h, 0, 54);
    // Written byte by byte, low byte first, so neither struct packing nor alignment affects the
    // header.
    auto put16 = [h](int at, unsigned v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [h](int at, unsigned long long v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    h[0] = 'B';
    h[1] = 'M';
    put32(2, image + 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<unsigned>(nWidth));
    // A positive height declares the bottom row first, so the pixels must be supplied in that
    // order.
    put32(22, static_cast<unsigned>(nHeight));
    put16(26, 1);
    put16(28, 24);
    put32(34, image);
    return true;
}

// Stops at the first sink call that fails, so the receiver may already hold part of the file and
// has to discard it.
bool EmitBmpFile(const uint8_t* pPixels, size_t nSourceStride, const BmpLayout& layout, BmpSink sink, void* pContext) {
    const size_t dataBytes = static_cast<size_t>(layout.nWidth) * 3;
    if (!pPixels || !sink || nSourceStride < dataBytes) return false;
    if (!sink(pContext, layout.header, sizeof(layout.header))) return false;
    // Equal strides allow a single write, which also reads the last row's padding; the source must
    // hold all nImageBytes.
    if (nSourceStride == layout.nRowBytes) return sink(pContext, pPixels, layout.nImageBytes);
    static const uint8_t padding[4] = {0, 0, 0, 0};
    const size_t pad = layout.nRowBytes - dataBytes;
    for (int r = 0; r < layout.nHeight; ++r) {
        if (!sink(pContext, pPixels + static_cast<size_t>(r) * nSourceStride, dataBytes)) return false;
        if (pad && !sink(pContext, padding, pad)) return false;
    }
    return true;
}

// Continues after the largest number in use and does not fill gaps: 1 and 3 give 4, and an empty
// list gives 1. Names that don't match return -1 and never win.
long long NextImageNumber(const char* const* pNames, size_t nNames, const char* szExt) {
    // A name above the range (a copied or renamed file) is not followed, or
    // one such file would end numbering for good.
    long long largest = 0;
    for (size_t i = 0; i < nNames; ++i) {
        const long long n = ImageNumberFromName(pNames[i], szExt);
        if (n <= kMaxImageNumber && n > largest) largest = n;
    }
    if (largest < kMaxImageNumber) return largest + 1;

    // The largest number is taken: the lowest number no name uses. Among
    // nNames names one of 1 .. nNames + 1 is always free.
    std::vector<bool> used(nNames + 2, false);
    // Numbers beyond the table can be ignored, since the answer lies within it. For the three
    // names 1, 2 and kMaxImageNumber the table has indexes 0 to 4, and the result is 3.
    for (size_t i = 0; i < nNames; ++i) {
        const long long n = ImageNumberFromName(pNames[i], szExt);
        if (n >= 1 && static_cast<unsigned long long>(n) < used.size()) used[static_cast<size_t>(n)] = true;
    }
    long long lowest = 1;
    while (used[static_cast<size_t>(lowest)]) ++lowest;
    return lowest;
}

long long ImageNumberFromName(const char* szName, const char* szExt) {
    if (!szName || !szExt) return -1;
    const size_t n = std::strlen(szName), e = std::strlen(szExt);
    // Must precede the indexing below, since n - e - 1 would wrap around for a short name.
    if (n < 4 + 1 + e) return -1;
    if (!EqualNoCase(szName, "IMG_", 4)) return -1;
    if (szName[n - e - 1] != '.' || !EqualNoCase(szName + n - e, szExt, e)) return -1;
    const char* mid = szName + 4;
    // For "IMG_0012.jpg" with "jpg" this is 12 - 4 - 1 - 3 = 4 characters, and the result is 12. A
    // short middle may end in other characters: "IMG_12ab.jpg" also gives 12.
    const size_t m = n - 4 - 1 - e;
    bool allDigits = m > 0;
    for (size_t i = 0; i < m; ++i)
        if (mid[i] < '0' || mid[i] > '9') allDigits = false;
    // Longer names than the pattern's five characters count only when they
    // are plain numbers, so numbering past 99999 still sees its own files.
    if (m > 5 && !allDigits) return -1;
    long long v = 0;
    for (size_t i = 0; i < m && mid[i] >= '0' && mid[i] <= '9'; ++i) {
        v = v * 10 + (mid[i] - '0');
        // Tested after every digit, so a long run of digits cannot overflow v; the value returned
        // is one NextImageNumber skips.
        if (v > kMaxImageNumber) return kMaxImageNumber + 1;
    }
    return v;
}

std::string FormatImageName(const std::string& folder, long long nNumber, const char* szExt, size_t nLimit) {
    char number[32];
    // Four digits is a minimum: 7 becomes 0007, while 12345 keeps all five.
    std::snprintf(number, sizeof(number), "%04lld", nNumber);
    std::string name = folder + "\\IMG_" + number + "." + szExt;
    // The extra one is the terminating null the caller's buffer needs; an empty string reports
    // that the name does not fit.
    if (name.size() + 1 > nLimit) return std::string();
    return name;
}
