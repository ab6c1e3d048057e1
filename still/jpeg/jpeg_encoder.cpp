// Table construction, stream headers and the plain (reference) encoding
// path. The fast path lives in jpeg_fast.cpp and must produce the same bytes.
#include "still/jpeg/jpeg_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "still/jpeg/jpeg_kernels.h"
#include "still/jpeg/jpeg_tables.h"

using namespace jpegtables;

namespace {

// Zeroing the table first makes aSize 0 mean "no code for this symbol", which EncodeBlockReference
// and PackHuffman test for. pBits[n] is the number of codes n bits long, and pVal lists the
// symbols in order of rising code length. With three 2-bit codes, they become 00, 01 and 10; the
// counter then stands at 3 and doubles to 110, the first 3-bit code.
void BuildHuffmanTable(JpegEncoder::HuffmanTable& t, const uint8_t* pBits, const uint8_t* pVal, int nValues) {
    std::memset(&t, 0, sizeof(t));
    std::memcpy(t.aBits, pBits, 17);
    std::memcpy(t.aHuffVal, pVal, static_cast<size_t>(nValues));
    // Codes of one length count up; moving to the next length doubles the code.
    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < pBits[len]; ++i) {
            const uint8_t sym = pVal[k++];
            t.aCode[sym] = code;
            t.aSize[sym] = static_cast<uint8_t>(len);
            ++code;
        }
        code <<= 1;
    }
}

// Merges each code with the length of the magnitude bits that follow it, so one lookup gives both.
// The code is shifted left to leave zeros where the magnitude goes, and the field at kSizeShift
// holds the combined length: a 10-bit code for AC symbol 0x23 (run 2, category 3) is stored with
// length 13. Symbols without a code become 0.
void PackHuffman(JpegEncoder::PackedHuffman& p, const JpegEncoder::HuffmanTable& dc,
                 const JpegEncoder::HuffmanTable& ac) {
    auto pack = [](uint32_t code, int size, int magnitudeBits) {
        if (size == 0) return 0u;
        return (code << magnitudeBits) |
               (static_cast<uint32_t>(size + magnitudeBits) << JpegEncoder::PackedHuffman::kSizeShift);
    };
    for (int i = 0; i < 16; ++i) p.aDc[i] = pack(dc.aCode[i], dc.aSize[i], i);
    // The low four bits of an AC symbol are its category, which is also the count of magnitude
    // bits; the high four are the zero run.
    for (int i = 0; i < 256; ++i) p.aAc[i] = pack(ac.aCode[i], ac.aSize[i], i & 15);
}

// Number of significant bits of a magnitude (0 for 0).
inline int Category(uint32_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

}  // namespace

// Replaces division by d with an addition and two 16-bit high-half multiplications, giving the
// magnitude ReferenceQuantise gives. For d = 10: s = 4, bias 10, multiplier 52429, shift factor
// 4096. A magnitude of 37 is doubled to 74, plus 10 is 84; 84 * 52429 >> 16 = 67, and 67 * 4096 >>
// 16 = 4, the same as (37 + 5) / 10.
void BuildQuantVector(JpegEncoder::QuantVector& q, const uint16_t* pDivisors) {
    for (int k = 0; k < 64; ++k) {
        const uint32_t d = pDivisors[k];
        if (d <= 1) {
            // floor((2n + 1) * 65535 / 65536) = 2n for 2n + 1 <= 65536, then halved.
            q.aBias[k] = 1;
            q.aMultiplier[k] = 0xFFFF;
            q.aShift[k] = 0x8000;
            continue;
        }
        // n < 2^15: floor(2n * m / 2^16) >> s == n / d with m = ceil(2^(15+s) / d)
        // and 2^(s-1) < d <= 2^s, because the rounding excess of m times n
        // stays below 2^(15+s).
        int s = 0;
        while ((1u << s) < d) ++s;
        const uint32_t m = ((1u << (15 + s)) + d - 1) / d;
        // The bias is twice d / 2 because the magnitude it is added to is doubled as well.
        q.aBias[k] = static_cast<uint16_t>(2 * (d / 2));
        q.aMultiplier[k] = static_cast<uint16_t>(m);
        q.aShift[k] = static_cast<uint16_t>(1u << (16 - s));
    }
}

void JpegEncoder::InitEncoder(uint16_t nQuality) {
    m_nQuality = nQuality;
    for (int i = 0; i < 256; ++i) {
        // Colour weights in 16.16 fixed point. The luma weights add up to 65536, so white stays
        // 255, and the rounding half sits in the blue table alone so that it is added once per
        // pixel.
        m_aRToY[i] = 19595 * i;
        m_aGToY[i] = 38470 * i;
        m_aBToY[i] = 7471 * i + 32768;
        m_aRToCb[i] = -11059 * i;
        m_aGToCb[i] = -21709 * i;
        // 8421375 is 128 * 65536 + 32767. The chroma weights cancel for grey, leaving 128. Using
        // 32767 instead of 32768 keeps pure blue at 255 * 32768 + 8421375 = 0xFFFFFF, which shifts
        // down to 255; one more would give 256.
        m_aBToCb[i] = 32768 * i + 8421375;
        m_aRToCr[i] = 32768 * i + 8421375;
        m_aGToCr[i] = -27439 * i;
        m_aBToCr[i] = -5329 * i;
    }

    int q = nQuality;
    if (q == 0) q = 1;
    if (q > 100) q = 100;
    // Quality 85 gives a scale of 30 percent, quality 50 gives 100, and quality 100 gives 0, where
    // the clamp below turns every table entry into 1.
    m_nScale = static_cast<uint16_t>(q < 50 ? 5000 / q : 200 - 2 * q);

    for (int k = 0; k < 64; ++k) {
        int l = (kBaseLumaQuant[k] * m_nScale + 50) / 100;
        int c = (kBaseChromaQuant[k] * m_nScale + 50) / 100;
        // An entry must fit the one-byte form written by WriteHeaders and must not be zero, since
        // it is a divisor.
        l = std::min(255, std::max(1, l));
        c = std::min(255, std::max(1, c));
        m_aLumaQuant[k] = static_cast<uint8_t>(l);
        m_aChromaQuant[k] = static_cast<uint8_t>(c);
        // The forward transform leaves its output unnormalised, so the scale of each coefficient
        // is folded into its divisor and one division does both jobs. The decoder sees only the
        // plain tables; both sets must come from the same l and c.
        m_aLumaDivisors[k] = static_cast<uint16_t>((l * kAanScale[k] + 1024) >> 11);
        m_aChromaDivisors[k] = static_cast<uint16_t>((c * kAanScale[k] + 1024) >> 11);
    }

    BuildHuffmanTable(m_DcLuma, kDcLumaBits, kDcLumaVal, 12);
    BuildHuffmanTable(m_AcLuma, kAcLumaBits, kAcLumaVal, 162);
    BuildHuffmanTable(m_DcChroma, kDcChromaBits, kDcChromaVal, 12);
    BuildHuffmanTable(m_AcChroma, kAcChromaBits, kAcChromaVal, 162);

    // These vectors and the packed tables are derived from the divisors and Huffman tables above,
    // so they have to be built after them.
    BuildQuantVector(m_LumaQuant, m_aLumaDivisors);
    BuildQuantVector(m_ChromaQuant, m_aChromaDivisors);
    PackHuffman(m_PackedLuma, m_DcLuma, m_AcLuma);
    PackHuffman(m_PackedChroma, m_DcChroma, m_AcChroma);
}

size_t JpegEncoder::MaxEncodedSize(int nWidth, int nHeight) {
    // Returns 0 for the sizes that BeginImage refuses.
    if (nWidth <= 0 || nHeight <= 0 || nWidth > 65535 || nHeight > 65535) return 0;
    const unsigned long long mcus =
        static_cast<unsigned long long>((nWidth + 15) / 16) * static_cast<unsigned long long>((nHeight + 15) / 16);
    // Six blocks of at most 22 + 63 * 26 bits each, every byte possibly
    // stuffed, plus room for the final partial byte and EOI.
    const unsigned long long bytes = kHeaderBytes + mcus * kMcuWorstBytes + 64;
    // Where size_t is 32 bits, a huge bound saturates instead of wrapping round to a small, wrong
    // buffer size.
    return bytes > static_cast<unsigned long long>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(bytes);
}

// Once the buffer is full, bytes are dropped and the flag stays set until the next BeginImage.
// Writers can therefore run on without checking each byte, but the flag must be tested before the
// stream is reported as complete.
void JpegEncoder::PutByte(uint8_t b) {
    if (m_pOutput < m_pOutputEnd)
        *m_pOutput++ = b;
    else
        m_fOverflow = true;
}

// Writes the JFIF segments in order: start of image, APP0, two quantisation tables, the baseline
// frame, four Huffman tables and the scan header. Each 16-bit length counts itself but not the
// marker, so a quantisation segment has 2 + 1 + 64 = 67.
void JpegEncoder::WriteHeaders() {
    auto put = [this](uint8_t b) { PutByte(b); };
    auto put16 = [this](unsigned v) {
        PutByte(static_cast<uint8_t>(v >> 8));
        PutByte(static_cast<uint8_t>(v));
    };
    put(0xFF);
    put(0xD8);
    put(0xFF);
    put(0xE0);
    put16(16);
    put('J');
    put('F');
    put('I');
    put('F');
    put(0);
    put(1);
    put(1);
    put(1);
    put16(300);
    put16(300);
    put(0);
    put(0);
    for (int t = 0; t < 2; ++t) {
        const uint8_t* table = t == 0 ? m_aLumaQuant : m_aChromaQuant;
        put(0xFF);
        put(0xDB);
        put16(67);
        put(static_cast<uint8_t>(t));
        // The tables are kept in row order, like the coefficients, but the format stores them in
        // zigzag order.
        for (int k = 0; k < 64; ++k) put(table[kZigZag[k]]);
    }
    put(0xFF);
    put(0xC0);
    put16(17);
    put(8);
    put16(m_nHeight);
    put16(m_nWidth);
    put(3);
    put(1);
    // Luma is sampled 2x2 against chroma's 1x1, so an MCU covers 16x16 pixels and holds four Y
    // blocks, then Cb, then Cr. The block loop in EncodeReference depends on that order.
    put(0x22);
    put(0);
    put(2);
    put(0x11);
    put(1);
    put(3);
    put(0x11);
    put(1);
    const struct {
        const HuffmanTable* t;
        uint8_t id;
    } dht[4] = {{&m_DcLuma, 0x00}, {&m_AcLuma, 0x10}, {&m_DcChroma, 0x01}, {&m_AcChroma, 0x11}};
    for (const auto& d : dht) {
        int count = 0;
        for (int l = 1; l <= 16; ++l) count += d.t->aBits[l];
        put(0xFF);
        put(0xC4);
        put16(19 + count);
        put(d.id);
        for (int l = 1; l <= 16; ++l) put(d.t->aBits[l]);
        for (int i = 0; i < count; ++i) put(d.t->aHuffVal[i]);
    }
    put(0xFF);
    put(0xDA);
    put16(12);
    put(3);
    put(1);
    put(0x00);
    put(2);
    put(0x11);
    put(3);
    put(0x11);
    put(0);
    put(63);
    put(0);
}

bool JpegEncoder::BeginImage(uint8_t* pOutput, size_t nCapacity, int nWidth, int nHeight) {
    // The frame header carries 16-bit sizes; anything larger cannot be described.
    if (nWidth > 65535 || nHeight > 65535) return false;
    m_nWidth = static_cast<uint16_t>(nWidth > 0 ? nWidth : 0);
    m_nHeight = static_cast<uint16_t>(nHeight > 0 ? nHeight : 0);
    m_pOutputStart = pOutput;
    m_pOutput = pOutput;
    m_pOutputEnd = pOutput + nCapacity;
    m_fOverflow = false;
    WriteHeaders();
    if (m_fOverflow) return false;
    if (nWidth <= 0 || nHeight <= 0) return false;
    // DC values are coded as differences and bits are carried between calls, so leftovers from an
    // earlier image would corrupt this one when an encoder is reused.
    m_nLastDcY = m_nLastDcCb = m_nLastDcCr = 0;
    m_nBitCount = 0;
    m_dwBitBuffer = 0;
    return true;
}

bool JpegEncoder::EncodeImage(const uint8_t* pSource, uint8_t* pOutput, size_t nCapacity, int nWidth, int nHeight,
                              size_t* pnSize) {
    if (!pSource || !pOutput) return false;
    if (!BeginImage(pOutput, nCapacity, nWidth, nHeight)) return false;
    // Equals width * 3 rounded up to a multiple of 4: a width of 5 gives 18 / 4 * 4 = 16.
    const long long stride = ((static_cast<long long>(nWidth) + 1) * 3 / 4) * 4;

    const JpegCodePath path = GetJpegCodePath();
    Source source;
    source.pBgr = pSource;
    source.nBgrStride = static_cast<int>(stride);
    const bool ok =
        path == JpegCodePath::Reference ? EncodeReference(pSource, static_cast<int>(stride)) : EncodeFast(source, path);
    if (!ok || m_fOverflow) return false;
    if (pnSize) *pnSize = static_cast<size_t>(m_pOutput - m_pOutputStart);
    return true;
}

bool JpegEncoder::EncodePlanes(const uint8_t* pY, int nYStride, const uint8_t* pCb, const uint8_t* pCr, int nCStride,
                               uint8_t* pOutput, size_t nCapacity, int nWidth, int nHeight, size_t* pnSize) {
    if (!pY || !pCb || !pCr || !pOutput) return false;
    // Chroma is halved with odd widths rounded up, so a width of 5 needs 3 chroma samples per row.
    if (nYStride < nWidth || nCStride < (nWidth + 1) / 2) return false;
    if (!BeginImage(pOutput, nCapacity, nWidth, nHeight)) return false;
    JpegCodePath path = GetJpegCodePath();
    // EncodeReference reads only BGR pixels, so planes go through the portable fast path instead.
    if (path == JpegCodePath::Reference) path = JpegCodePath::Portable;
    Source source;
    source.pY = pY;
    source.pCb = pCb;
    source.pCr = pCr;
    source.nYStride = nYStride;
    source.nCStride = nCStride;
    if (!EncodeFast(source, path) || m_fOverflow) return false;
    if (pnSize) *pnSize = static_cast<size_t>(m_pOutput - m_pOutputStart);
    return true;
}

// ---------------------------------------------------------------------------
// Reference path: one MCU block, one pixel, one bit at a time.

bool JpegEncoder::PutBits(uint32_t dwValue, int nBits) {
    if (nBits == 0) return false;
    // The mask also cuts the sign extension off negative magnitudes.
    const uint32_t v = dwValue & ((1u << nBits) - 1);
    m_dwBitBuffer |= v << (24 - m_nBitCount - nBits);
    m_nBitCount += nBits;
    while (m_nBitCount >= 8) {
        const uint8_t b = static_cast<uint8_t>(m_dwBitBuffer >> 16);
        PutByte(b);
        // Inside the scan, a 0xFF data byte must be followed by 0 so that decoders do not take it
        // for a marker.
        if (b == 0xFF) PutByte(0);
        m_dwBitBuffer = (m_dwBitBuffer << 8) & 0xFFFFFF;
        m_nBitCount -= 8;
    }
    return true;
}

bool JpegEncoder::EncodeBlockReference(const int32_t* pCoefficients, const HuffmanTable& dc, const HuffmanTable& ac,
                                       int32_t* pnLastDc) {
    // A symbol without a code (a magnitude beyond the tables) would leave an
    // undecodable stream; such an image is refused instead.
    const int32_t diff = pCoefficients[0] - *pnLastDc;
    *pnLastDc = pCoefficients[0];
    const int dcCat = Category(static_cast<uint32_t>(diff < 0 ? -diff : diff));
    if (dcCat > 11 || dc.aSize[dcCat] == 0) return false;
    PutBits(dc.aCode[dcCat], dc.aSize[dcCat]);
    // A negative value is sent as the low bits of value - 1: for -5, category 3, that is -6 & 7 =
    // 010. A leading 0 bit marks it as negative.
    if (dcCat) PutBits(static_cast<uint32_t>(diff < 0 ? diff - 1 : diff), dcCat);

    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int32_t v = pCoefficients[kZigZag[k]];
        if (v == 0) {
            ++run;
            continue;
        }
        // A symbol holds a run of at most 15, so 0xF0 stands for 16 zeros: a run of 35 becomes two
        // of them and a run of 3. Doing this only before a nonzero coefficient leaves trailing
        // zeros to the end-of-block code.
        while (run > 15) {
            PutBits(ac.aCode[0xF0], ac.aSize[0xF0]);
            run -= 16;
        }
        const int cat = Category(static_cast<uint32_t>(v < 0 ? -v : v));
        const int sym = run * 16 + cat;
        // The category is checked first, because a larger one would spill into the run part of the
        // symbol and index the wrong entry.
        if (cat > 15 || ac.aSize[sym] == 0) return false;
        PutBits(ac.aCode[sym], ac.aSize[sym]);
        PutBits(static_cast<uint32_t>(v < 0 ? v - 1 : v), cat);
        run = 0;
    }
    // A block whose last zigzag coefficient is nonzero ends without an end-of-block code.
    if (run > 0) PutBits(ac.aCode[0x00], ac.aSize[0x00]);
    return true;
}

namespace {

// Constants are in 1/256 units (181 is about 0.7071). The shift rounds down, also for negatives,
// and the fast path must match this to give the same bytes.
inline int32_t Mul8(int32_t x, int32_t k) { return (x * k) >> 8; }

// One 8-point AAN transform. The inputs arrive by value, so out may overlap the place they were
// read from, as the column pass requires.
void AanPass(int32_t d0, int32_t d1, int32_t d2, int32_t d3, int32_t d4, int32_t d5, int32_t d6, int32_t d7,
             int32_t* out, int step) {
    const int32_t t0 = d0 + d7, t7 = d0 - d7, t1 = d1 + d6, t6 = d1 - d6;
    const int32_t t2 = d2 + d5, t5 = d2 - d5, t3 = d3 + d4, t4 = d3 - d4;
    const int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    out[0 * step] = e10 + e11;
    out[4 * step] = e10 - e11;
    const int32_t z1 = Mul8(e12 + e13, 181);
    out[2 * step] = e13 + z1;
    out[6 * step] = e13 - z1;
    const int32_t o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const int32_t z5 = Mul8(o10 - o12, 98);
    const int32_t z2 = Mul8(o10, 139) + z5;
    const int32_t z4 = Mul8(o12, 334) + z5;
    const int32_t z3 = Mul8(o11, 181);
    const int32_t z11 = t7 + z3, z13 = t7 - z3;
    out[5 * step] = z13 + z2;
    out[3 * step] = z13 - z2;
    out[1 * step] = z11 + z4;
    out[7 * step] = z11 - z4;
}

}  // namespace

// Rows first, then columns in place; swapping them would change the rounding. The DC output is the
// plain sum of the samples: a block of 64 tens gives 80 per row and 640 in total.
void ReferenceForwardDct(const int32_t* pSamples, int32_t* pCoefficients) {
    for (int r = 0; r < 8; ++r) {
        const int32_t* s = pSamples + 8 * r;
        AanPass(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], pCoefficients + 8 * r, 1);
    }
    for (int c = 0; c < 8; ++c) {
        int32_t* p = pCoefficients + c;
        AanPass(p[0], p[8], p[16], p[24], p[32], p[40], p[48], p[56], p, 8);
    }
}

// Rounds to nearest, with the same result for either sign: with d = 10, 24 gives 2, 25 gives 3 and
// -25 gives -3.
int32_t ReferenceQuantise(int32_t x, int32_t d) {
    if (x >= 0) {
        const int32_t t = x + d / 2;
        return t < d ? 0 : t / d;
    }
    const int32_t t = d / 2 - x;
    return t < d ? 0 : -(t / d);
}

bool JpegEncoder::EncodeReference(const uint8_t* pSource, int nStride) {
    const int w = m_nWidth, h = m_nHeight;
    const int mcuCols = (w + 15) / 16, mcuRows = (h + 15) / 16;
    uint8_t block[16][16][3];
    int32_t samples[6][64];
    int32_t coef[64];

    for (int r = 0; r < mcuRows; ++r) {
        for (int c = 0; c < mcuCols; ++c) {
            const int validRows = std::min(16, h - 16 * r);
            const int validCols = std::min(16, w - 16 * c);
            for (int i = 0; i < validRows; ++i) {
                // The source is stored bottom row first, so the picture's top row is the last one
                // in memory; 48 is 16 pixels of 3 bytes.
                const uint8_t* row = pSource + static_cast<size_t>(h - 1 - (16 * r + i)) * nStride + 48 * c;
                std::memcpy(block[i], row, static_cast<size_t>(validCols) * 3);
                for (int j = validCols; j < 16; ++j) std::memcpy(block[i][j], block[i][validCols - 1], 3);
            }
            // Edge blocks repeat the last column and then the last row. The columns must be filled
            // first, since whole 16-pixel rows are copied here.
            for (int i = validRows; i < 16; ++i) std::memcpy(block[i], block[validRows - 1], sizeof(block[0]));

            for (int i = 0; i < 16; ++i) {
                for (int j = 0; j < 16; ++j) {
                    const int B = block[i][j][0], G = block[i][j][1], R = block[i][j][2];
                    const int y = ((m_aRToY[R] + m_aGToY[G] + m_aBToY[B]) >> 16) - 128;
                    // Splits the 16x16 luma area into four blocks: pixel row 3, column 10 lands in
                    // block 1 at index 3 * 8 + 2 = 26.
                    samples[(i / 8) * 2 + (j / 8)][(i % 8) * 8 + (j % 8)] = y;
                }
            }
            // Chroma: the mean over each 2x2 group, so every pixel counts
            // and a detail's colour does not depend on where it falls. The
            // four pixels' table sums carry 4 * 32767 of rounding; 3 more
            // make it half a step less one at the group's scale.
            for (int i = 0; i < 16; i += 2) {
                for (int j = 0; j < 16; j += 2) {
                    int32_t cb = 3, cr = 3;
                    for (int k = 0; k < 4; ++k) {
                        const uint8_t* px = block[i + k / 2][j + k % 2];
                        const int B = px[0], G = px[1], R = px[2];
                        cb += m_aRToCb[R] + m_aGToCb[G] + m_aBToCb[B];
                        cr += m_aRToCr[R] + m_aGToCr[G] + m_aBToCr[B];
                    }
                    // The shift of 18 removes the 16 fraction bits and divides by the four pixels.
                    samples[4][(i / 2) * 8 + j / 2] = (cb >> 18) - 128;
                    samples[5][(i / 2) * 8 + j / 2] = (cr >> 18) - 128;
                }
            }

            for (int b = 0; b < 6; ++b) {
                const bool luma = b < 4;
                const uint16_t* div = luma ? m_aLumaDivisors : m_aChromaDivisors;
                ReferenceForwardDct(samples[b], coef);
                for (int k = 0; k < 64; ++k) coef[k] = ReferenceQuantise(coef[k], div[k]);
                // The four luma blocks share one DC predictor, while Cb and Cr each have their
                // own.
                int32_t* last = b < 4 ? &m_nLastDcY : (b == 4 ? &m_nLastDcCb : &m_nLastDcCr);
                if (!EncodeBlockReference(coef, luma ? m_DcLuma : m_DcChroma, luma ? m_AcLuma : m_AcChroma, last))
                    return false;
            }
            if (m_fOverflow) return false;
        }
    }
    // Pad the last byte with 1-bits.
    if (m_nBitCount > 0) {
        // With 1 to 7 bits pending, seven more always complete exactly one byte; the surplus
        // 1-bits are then thrown away.
        PutBits(0x7F, 7);
        m_nBitCount = 0;
        m_dwBitBuffer = 0;
    }
    // The end marker goes out through PutByte, because PutBits would put a 0 after its 0xFF.
    PutByte(0xFF);
    PutByte(0xD9);
    return !m_fOverflow;
}
