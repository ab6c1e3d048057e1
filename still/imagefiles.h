// Windows-free pieces of the image files: YUY2 to BGR conversion, row
// flipping, the BMP layout and the numbering of IMG_nnnn names. The Windows
// writers in imagesave.h build on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Converts a YUY2 frame (rows of width * 2 bytes, top row first) into BGR
// pixels (rows of width * 3 bytes, no padding, top row first). Each value is
// the double-precision BT.601 studio-range formula truncated toward zero and
// clamped to 0..255. A negative height counts as its magnitude; an odd width's
// last pixel, which has no V byte of its own, takes V as 128.
void ConvertYUY2ToRGB24(int nHeight, const uint8_t* pSource, uint8_t* pDest, int nWidth);

// The one-pixel formula the conversion reproduces (for tests and fix-ups),
// and its green channel alone.
void Yuy2PixelToBgr(int y, int u, int v, uint8_t* pBgr);
uint8_t Yuy2PixelGreen(int y, int u, int v);

// Which implementation ConvertYUY2ToRGB24 runs (tests and benchmarks).
enum class Yuy2CodePath { Best, Scalar, Ssse3, Avx2, Avx512 };
void SetYuy2CodePath(Yuy2CodePath path);
bool Yuy2CodePathAvailable(Yuy2CodePath path);
// The path ConvertYUY2ToRGB24 runs now (Best resolved), and its name.
Yuy2CodePath GetYuy2CodePath();
const char* Yuy2CodePathName(Yuy2CodePath path);

// Row length of 24-bit rows as the platform delivers them and as BMP files
// store them: width * 3 rounded up to a multiple of 4.
inline size_t PaddedRowBytes(int nWidth) { return (static_cast<size_t>(nWidth) * 3 + 3) & ~static_cast<size_t>(3); }

// Reverses the order of nRows rows, nStride bytes apart, in place; only the
// first nPixelBytes of each row move (0: the whole stride), so a buffer whose
// last row ends without its padding is never overrun. Returns false (buffer
// unchanged) when the scratch row cannot be allocated.
bool FlipPixelRows(uint8_t* pBuffer, size_t nStride, int nRows, size_t nPixelBytes = 0);

// File and information headers of a 24-bit BMP with rows padded to 4 bytes,
// stored bottom row first (positive height).
struct BmpLayout {
    uint8_t header[54];
    size_t nRowBytes;    // bytes per row in the file, padding included
    size_t nImageBytes;  // nRowBytes * height
    int nWidth;
    int nHeight;  // always positive
};

// False when the size is empty or the file would exceed 4 GB.
bool MakeBmpLayout(int nWidth, int nHeight, BmpLayout* pLayout);

// Hands the file's bytes in order to a sink: the headers, then the rows.
// Source rows are nSourceStride bytes apart (at least width * 3); rows the
// same length as the file's go out in one piece, others get their padding
// zeros added. Stops with false as soon as the sink fails.
using BmpSink = bool (*)(void* pContext, const void* pData, size_t nBytes);
bool EmitBmpFile(const uint8_t* pPixels, size_t nSourceStride, const BmpLayout& layout, BmpSink sink, void* pContext);

// Numbering of IMG_nnnn.ext names. A name counts when it is "IMG_" + up to
// five characters + "." + ext (as the search pattern IMG_?????.ext finds
// them), or "IMG_" + any number of digits + "." + ext; letters compare
// without regard to case. Its number is the run of digits after "IMG_"
// (none: 0). Returns -1 for names that do not count, and kMaxImageNumber + 1
// for every number above kMaxImageNumber.
constexpr long long kMaxImageNumber = 999999999;
long long ImageNumberFromName(const char* szName, const char* szExt);

// The number after the largest counted one among the names (1 for none);
// names above kMaxImageNumber are left out. When kMaxImageNumber itself is
// taken, the lowest number no name uses.
long long NextImageNumber(const char* const* pNames, size_t nNames, const char* szExt);

// "<folder>\IMG_<number, at least four digits>.<ext>", or "" when the result
// would not fit in nLimit characters (terminator included).
std::string FormatImageName(const std::string& folder, long long nNumber, const char* szExt, size_t nLimit = 260);
