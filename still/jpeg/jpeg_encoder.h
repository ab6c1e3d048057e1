// Baseline JFIF encoder for 24-bit BGR images (4:2:0 with each chroma sample
// the mean of its 2x2 group, centred between the four pixels as JFIF
// decoders assume; Huffman tables of T.81 Annex K). Windows-free; the
// application writes snapshots with it and the rig makes its MJPG frames
// with it.
#pragma once

#include <cstddef>
#include <cstdint>

// Which implementation EncodeImage runs. The outputs are identical byte for
// byte; the choice exists so tests and benchmarks can compare them.
enum class JpegCodePath {
    Best,       // the fastest this processor supports
    Reference,  // one pixel and one bit at a time, the plain algorithm
    Portable,   // the fast structure without vector instructions
    Sse2,       // vector DCT and quantisation (SSE2)
    Ssse3,      // vector colour conversion, DCT, quantisation and zig-zag scan (SSSE3)
    Avx2,       // SSSE3 with the colour conversion, DCT and quantisation in 256-bit vectors (AVX2)
    Avx512      // AVX2 plus the zig-zag reordering with AVX-512 permutes
};

// Caps the implementation used by every encoder in the process (tests and
// benchmarks only). A path the processor lacks falls back to the next lower.
void SetJpegCodePath(JpegCodePath path);
JpegCodePath GetJpegCodePath();  // what EncodeImage runs now
bool JpegCodePathAvailable(JpegCodePath path);
const char* JpegCodePathName(JpegCodePath path);  // "AVX2", "portable", ...

class JpegEncoder {
public:
    explicit JpegEncoder(uint16_t nQuality = 85) { InitEncoder(nQuality); }
    ~JpegEncoder() = default;

    // Builds every table for the given quality (0 acts as 1, above 100 as 100).
    void InitEncoder(uint16_t nQuality);

    // Encodes a bottom-up BGR image whose rows are width * 3 bytes rounded up
    // to a multiple of 4 (the source must hold that many bytes per row times
    // height). Writes at most nCapacity bytes to pOutput. Returns false, with
    // *pnSize untouched, when a pointer is missing, the size is not in
    // 1..65535, or the stream does not fit; the buffer content is then
    // unspecified (the headers may have been written).
    bool EncodeImage(const uint8_t* pSource, uint8_t* pOutput, size_t nCapacity, int nWidth, int nHeight,
                     size_t* pnSize);

    // Encodes the same stream from Y, Cb and Cr planes (top row first, one
    // byte per sample): Y of nWidth x nHeight, Cb and Cr of (nWidth + 1) / 2
    // x (nHeight + 1) / 2 whose sample (x, y) is the mean chroma of the 2x2
    // group of pixels 2x..2x+1, 2y..2y+1 (a picture of odd size repeats its
    // last column or row into the group). MCUs past the picture's edge repeat each plane's last
    // column and row. Planes from ConvertToPlanes give EncodeImage's bytes
    // whenever each dimension is odd or a multiple of 16. Same results and
    // limits as EncodeImage; the Reference path runs as Portable here.
    bool EncodePlanes(const uint8_t* pY, int nYStride, const uint8_t* pCb, const uint8_t* pCr, int nCStride,
                      uint8_t* pOutput, size_t nCapacity, int nWidth, int nHeight, size_t* pnSize);

    // The colour stage of EncodeImage on its own: a bottom-up BGR image laid
    // out as EncodeImage takes it, into the planes EncodePlanes takes.
    // False when a pointer is missing or the size is not in 1..65535.
    static bool ConvertToPlanes(const uint8_t* pSource, int nWidth, int nHeight, uint8_t* pY, int nYStride,
                                uint8_t* pCb, uint8_t* pCr, int nCStride);

    // Capacity that always suffices for an image of this size (0 when the
    // size is not encodable).
    static size_t MaxEncodedSize(int nWidth, int nHeight);

    static constexpr size_t kHeaderBytes = 623;

    // Read access for tests and callers that want the tables.
    uint16_t Quality() const { return m_nQuality; }
    uint16_t Scale() const { return m_nScale; }
    const uint8_t* LumaQuantTable() const { return m_aLumaQuant; }
    const uint8_t* ChromaQuantTable() const { return m_aChromaQuant; }
    const uint16_t* LumaDivisors() const { return m_aLumaDivisors; }
    const uint16_t* ChromaDivisors() const { return m_aChromaDivisors; }

    struct HuffmanTable {
        uint32_t aCode[256];
        uint8_t aSize[256];
        uint8_t aBits[17];
        uint8_t aHuffVal[256];
    };

    // Per-position constants of the vectorised quantiser: the result for a
    // coefficient x is sign(x) * mulhi(mulhi(2|x| + bias, multiplier), shift).
    struct QuantVector {
        uint16_t aBias[64];
        uint16_t aMultiplier[64];
        uint16_t aShift[64];
    };

    // Code and size of each symbol packed for the fast bit writer. The
    // magnitude bits that follow a symbol are as many as its low four bits
    // say, so the code is stored shifted left by that much (bits 0..26) and
    // the size counts them too (bits 27..31); 0: no code.
    struct PackedHuffman {
        uint32_t aDc[16];
        uint32_t aAc[256];
        static constexpr int kSizeShift = 27;
        static constexpr uint32_t kCodeMask = (1u << kSizeShift) - 1;
    };

    const QuantVector& LumaQuantVector() const { return m_LumaQuant; }
    const QuantVector& ChromaQuantVector() const { return m_ChromaQuant; }

private:
    // The picture the fast path reads: a BGR image or three planes.
    struct Source {
        const uint8_t* pBgr = nullptr;
        int nBgrStride = 0;
        const uint8_t* pY = nullptr;
        const uint8_t* pCb = nullptr;
        const uint8_t* pCr = nullptr;
        int nYStride = 0;
        int nCStride = 0;
    };

    bool BeginImage(uint8_t* pOutput, size_t nCapacity, int nWidth, int nHeight);
    void WriteHeaders();
    bool EncodeReference(const uint8_t* pSource, int nStride);
    bool EncodeFast(const Source& source, JpegCodePath path);
    template <class Coder>
    bool EncodeMcus(const Source& source, JpegCodePath path);

    // The plain bit writer: bits wait left-aligned at bit 23 of m_dwBitBuffer.
    bool PutBits(uint32_t dwValue, int nBits);
    void PutByte(uint8_t b);
    bool EncodeBlockReference(const int32_t* pCoefficients, const HuffmanTable& dc, const HuffmanTable& ac,
                              int32_t* pnLastDc);

    uint16_t m_nQuality = 0;
    uint16_t m_nScale = 0;
    int32_t m_aRToY[256], m_aGToY[256], m_aBToY[256];
    int32_t m_aRToCb[256], m_aGToCb[256], m_aBToCb[256];
    int32_t m_aRToCr[256], m_aGToCr[256], m_aBToCr[256];
    uint16_t m_aLumaDivisors[64];
    uint16_t m_aChromaDivisors[64];
    uint8_t m_aLumaQuant[64];
    uint8_t m_aChromaQuant[64];
    HuffmanTable m_DcLuma, m_AcLuma, m_DcChroma, m_AcChroma;
    uint16_t m_nWidth = 0;
    uint16_t m_nHeight = 0;
    int32_t m_nLastDcY = 0, m_nLastDcCb = 0, m_nLastDcCr = 0;
    int32_t m_nBitCount = 0;
    uint32_t m_dwBitBuffer = 0;
    uint8_t* m_pOutput = nullptr;

    // Not part of the stream layout: where the caller's buffer ends, and the
    // derived tables of the fast path.
    uint8_t* m_pOutputStart = nullptr;
    uint8_t* m_pOutputEnd = nullptr;
    bool m_fOverflow = false;
    QuantVector m_LumaQuant, m_ChromaQuant;
    PackedHuffman m_PackedLuma, m_PackedChroma;
};
