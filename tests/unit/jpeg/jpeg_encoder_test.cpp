// JpegEncoder: exact stream layout, table construction, edge padding,
// buffer bounds, equality of every code path, and decodability by an
// independent decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "still/jpeg/jpeg_encoder.h"
#include "still/jpeg/jpeg_kernels.h"
#include "still/jpeg/jpeg_tables.h"
#include "tests/unit/jpeg/photo_image.h"

#ifdef TESSARIN_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

using testimage::PaddedStride;

// Encodes pictures with JpegEncoder and checks the resulting bytes, the tables behind them and the
// kernels that do the arithmetic. Many tests go through Encode, which picks a code path with
// PathGuard, encodes a bottom-up BGR picture with padded rows and returns exactly the bytes
// produced. The code path is a process-wide setting, so a guard must be in place before encoding
// and gone afterwards; the kernel tests avoid it by asking SelectJpegKernels for a path directly.
// Expected results come from fixed bytes, from plain reference functions or, where TurboJPEG is
// built in, from its decoder and encoder.
const JpegCodePath kAllPaths[] = {JpegCodePath::Reference, JpegCodePath::Portable, JpegCodePath::Sse2,
                                  JpegCodePath::Ssse3,     JpegCodePath::Avx2,     JpegCodePath::Avx512};

// Keeps the order of kAllPaths and drops the paths that the availability check refuses, so the
// loops over the result cover different paths on different machines.
std::vector<JpegCodePath> AvailablePaths() {
    std::vector<JpegCodePath> v;
    for (JpegCodePath p : kAllPaths)
        if (JpegCodePathAvailable(p)) v.push_back(p);
    return v;
}

// Selects a code path for the guard's lifetime. The destructor goes back to Best, not to the path
// set before, so guards do not nest: calling Encode while another guard is alive would leave the
// rest of that scope running on Best.
struct PathGuard {
    explicit PathGuard(JpegCodePath p) { SetJpegCodePath(p); }
    ~PathGuard() { SetJpegCodePath(JpegCodePath::Best); }
};

std::vector<uint8_t> Encode(const std::vector<uint8_t>& img, int w, int h, int quality = 85,
                            JpegCodePath path = JpegCodePath::Best) {
    // Comes before the encoder is built, so the path is in force for both the construction and the
    // encoding.
    PathGuard guard(path);
    JpegEncoder enc(static_cast<uint16_t>(quality));
    std::vector<uint8_t> out(JpegEncoder::MaxEncodedSize(w, h));
    size_t n = 0;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed encode is
    // reported here and the caller still gets a vector back.
    EXPECT_TRUE(enc.EncodeImage(img.data(), out.data(), out.size(), w, h, &n));
    out.resize(n);
    return out;
}

std::vector<uint8_t> Uniform(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    const int stride = PaddedStride(w);
    // Rows are PaddedStride(w) bytes apart, and the bytes after the last pixel of a row stay 0,
    // whatever the colour.
    std::vector<uint8_t> img(static_cast<size_t>(stride) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[static_cast<size_t>(y) * stride + 3 * x];
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    return img;
}

// Drops the fixed header and the two bytes of the end marker. What is left can be compared between
// pictures of different sizes, whose headers differ. The stream must be at least kHeaderBytes + 2
// long, or the iterators would cross.
std::vector<uint8_t> Entropy(const std::vector<uint8_t>& jpg) {
    return std::vector<uint8_t>(jpg.begin() + JpegEncoder::kHeaderBytes, jpg.end() - 2);
}

TEST(JpegEncoder, MidGreySixteenSquareEncodesToTheKnownStreamOnEveryPath) {
    const auto img = Uniform(16, 16, 128, 128, 128);
    for (JpegCodePath p : AvailablePaths()) {
        SCOPED_TRACE(static_cast<int>(p));
        const auto jpg = Encode(img, 16, 16, 85, p);
        // 623 header bytes, 4 entropy bytes and the 2-byte end marker.
        ASSERT_EQ(jpg.size(), 629u);
        const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
        EXPECT_EQ(0, std::memcmp(jpg.data(), start, sizeof(start)));
        // Level-shifted mid-grey is 0, so no block has a coefficient to code. Each of the four
        // luma blocks is 00 (no DC change) and 1010 (end of block), 24 bits in all: 28 A2 8A. The
        // two chroma blocks are 00 00 each and fill the byte 00, so no padding bits are needed.
        const uint8_t tail[] = {0x28, 0xA2, 0x8A, 0x00, 0xFF, 0xD9};
        EXPECT_EQ(0, std::memcmp(jpg.data() + 623, tail, sizeof(tail)));
    }
}

TEST(JpegEncoder, HeaderSegmentsFollowOneAnotherInTheFixedOrder) {
    const auto jpg = Encode(Uniform(321, 17, 1, 2, 3), 321, 17);
    // Walk the marker segments: SOI, APP0, DQT, DQT, SOF0, DHT x4, SOS.
    const uint8_t expected[] = {0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA};
    // A length counts its own two bytes but not the marker. A quantisation table is 2 + 1 + 64 =
    // 67. A Huffman table is 2 + 1 + 16 = 19 plus its symbols, 12 for DC and 162 for AC.
    const int lengths[] = {16, 67, 67, 17, 19 + 12, 19 + 162, 19 + 12, 19 + 162, 12};
    size_t pos = 2;
    for (int i = 0; i < 9; ++i) {
        // Fatal, because after one wrong length the walk would read the following segments from
        // the wrong places.
        ASSERT_EQ(jpg[pos], 0xFF);
        EXPECT_EQ(jpg[pos + 1], expected[i]) << "segment " << i;
        EXPECT_EQ((jpg[pos + 2] << 8) | jpg[pos + 3], lengths[i]) << "segment " << i;
        // The extra 2 is for the marker itself. Starting after the 2-byte SOI, the nine segments
        // add up to 623 bytes.
        pos += 2 + lengths[i];
    }
    EXPECT_EQ(pos, JpegEncoder::kHeaderBytes);
    // APP0: JFIF 1.1, dots per inch, 300 x 300, no thumbnail.
    const uint8_t app0[] = {'J', 'F', 'I', 'F', 0, 1, 1, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0};
    EXPECT_EQ(0, std::memcmp(jpg.data() + 6, app0, sizeof(app0)));
    // SOF0 carries the true size, not the padded one.
    const size_t sof = 2 + 18 + 69 + 69;
    EXPECT_EQ((jpg[sof + 5] << 8) | jpg[sof + 6], 17);
    EXPECT_EQ((jpg[sof + 7] << 8) | jpg[sof + 8], 321);
    // Luma is sampled 2 x 2 (0x22) and both chroma components 1 x 1, so one MCU covers 16 x 16
    // pixels. The last number of each triple is the quantisation table, 0 for luma and 1 for
    // chroma.
    const uint8_t comps[] = {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    EXPECT_EQ(0, std::memcmp(jpg.data() + sof + 9, comps, sizeof(comps)));
    const uint8_t sos[] = {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    EXPECT_EQ(0, std::memcmp(jpg.data() + 623 - 14, sos, sizeof(sos)));
    EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
    EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
}

TEST(JpegEncoder, QualityEightyFiveTablesAndDivisors) {
    JpegEncoder enc(85);
    // 200 - 2 * 85 = 30, a percentage applied to the standard tables. The first luma entry becomes
    // (16 * 30 + 50) / 100 = 5, and a chroma entry of 99 becomes 30.
    EXPECT_EQ(enc.Scale(), 30);
    const uint8_t luma[] = {5, 3, 3, 5, 7, 12, 15, 18};
    const uint8_t chroma[] = {5, 5, 7, 14, 30, 30, 30, 30};
    // A divisor is the table entry times 8 times the AAN scale factor, rounded. Entry 0 gives 5 *
    // 8 * 1 = 40; entry 1 gives 3 * 8 * 1.387 = 33.3, so 33. The DCT leaves those factors in its
    // output, and the division removes them.
    const uint16_t div[] = {40, 33, 31, 47, 56, 75, 65, 40};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(enc.LumaQuantTable()[k], luma[k]) << k;
        EXPECT_EQ(enc.ChromaQuantTable()[k], chroma[k]) << k;
        EXPECT_EQ(enc.LumaDivisors()[k], div[k]) << k;
    }
    // The DQT segments carry the tables in zig-zag order.
    const auto jpg = Encode(Uniform(8, 8, 0, 0, 0), 8, 8);
    for (int k = 0; k < 64; ++k) {
        // The first table starts at byte 25: 2 for SOI, 18 for APP0, then marker, length and table
        // id. The second lies one whole segment, 69 bytes, later.
        EXPECT_EQ(jpg[25 + k], enc.LumaQuantTable()[jpegtables::kZigZag[k]]);
        EXPECT_EQ(jpg[25 + 69 + k], enc.ChromaQuantTable()[jpegtables::kZigZag[k]]);
    }
}

TEST(JpegEncoder, QualityIsClampedToOneThroughHundred) {
    struct Case {
        uint16_t quality;
        uint16_t scale;
        uint8_t entry;
    };
    // Quality 1 scales by 5000 percent, which takes even a base entry of 10 to 500, so the entries
    // are capped at 255. Quality 100 scales by 0, and the entries are raised to 1 because a
    // divisor of 0 could not be used.
    const Case cases[] = {{0, 5000, 255}, {1, 5000, 255}, {150, 0, 1}, {100, 0, 1}};
    for (const Case& c : cases) {
        JpegEncoder enc(c.quality);
        EXPECT_EQ(enc.Scale(), c.scale) << c.quality;
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(enc.LumaQuantTable()[k], c.entry) << c.quality;
            EXPECT_EQ(enc.ChromaQuantTable()[k], c.entry) << c.quality;
        }
    }
    const auto img = testimage::MakePhotoLike(40, 24);
    EXPECT_EQ(Encode(img, 40, 24, 0), Encode(img, 40, 24, 1));
    EXPECT_EQ(Encode(img, 40, 24, 150), Encode(img, 40, 24, 100));
}

TEST(JpegEncoder, AanScaleFactorsFollowTheirDefinition) {
    // The factor of row or column k of the AAN transform. f(0) and f(4) are both 1, so entry 0 of
    // the table is exactly 16384, the fixed-point 1.0.
    auto f = [](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16); };
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(jpegtables::kAanScale[8 * r + c], std::lround(16384 * f(r) * f(c))) << r << "," << c;
}

// Pads an image to whole MCUs by repeating its last column and last row.
std::vector<uint8_t> PadByRepetition(const std::vector<uint8_t>& img, int w, int h, int pw, int ph) {
    const int s = PaddedStride(w), ps = PaddedStride(pw);
    std::vector<uint8_t> out(static_cast<size_t>(ps) * ph, 0);
    for (int y = 0; y < ph; ++y) {  // picture rows, top first
        const int sy = std::min(y, h - 1);
        // Rows are stored bottom-up, so picture row sy lies at h - 1 - sy. With h = 9 and ph = 16,
        // picture row 12 repeats row 8, read from stored row 0 and written to stored row 3. The
        // added rows thus come first in memory, at the foot of the picture.
        const uint8_t* src = &img[static_cast<size_t>(h - 1 - sy) * s];
        uint8_t* dst = &out[static_cast<size_t>(ph - 1 - y) * ps];
        for (int x = 0; x < pw; ++x) std::memcpy(dst + 3 * x, src + 3 * std::min(x, w - 1), 3);
    }
    return out;
}

TEST(JpegEncoder, PartialEdgeMcusRepeatTheLastColumnAndRow) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {17, 9}, {30, 31}, {5, 40}, {129, 3}, {250, 18}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const auto img = testimage::MakePhotoLike(s.w, s.h, 7);
        // Rounds up to a multiple of 16: 17 becomes 32 and 9 becomes 16, while a size that is
        // already a multiple stays as it is.
        const int pw = (s.w + 15) / 16 * 16, ph = (s.h + 15) / 16 * 16;
        const auto padded = PadByRepetition(img, s.w, s.h, pw, ph);
        for (JpegCodePath p : AvailablePaths())
            EXPECT_EQ(Entropy(Encode(img, s.w, s.h, 85, p)), Entropy(Encode(padded, pw, ph, 85, p)));
    }
}

TEST(JpegEncoder, OnePixelImageIsOneMcu) {
    const auto one = Uniform(1, 1, 10, 200, 90);
    const auto full = Uniform(16, 16, 10, 200, 90);
    // Repeating the only pixel fills the whole MCU with its colour, so the entropy data equals
    // that of a uniform 16 x 16 picture. Only the size in the header differs.
    EXPECT_EQ(Entropy(Encode(one, 1, 1)), Entropy(Encode(full, 16, 16)));
}

// In entropy data a decoder takes FF followed by another value for a marker, so the encoder must
// put a 00 after each FF it produces.
TEST(JpegEncoder, EveryFFInTheEntropyDataIsFollowedByZero) {
    std::mt19937 rng(3);
    std::vector<uint8_t> noise(static_cast<size_t>(PaddedStride(64)) * 64);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    for (JpegCodePath p : AvailablePaths()) {
        const auto e = Entropy(Encode(noise, 64, 64, 100, p));
        int ffs = 0;
        for (size_t i = 0; i < e.size(); ++i)
            if (e[i] == 0xFF) {
                ++ffs;
                // An FF in the last position would have no stuffed zero after it, and reading e[i
                // + 1] would leave the vector.
                ASSERT_LT(i + 1, e.size());
                EXPECT_EQ(e[i + 1], 0x00) << "at " << i;
                ++i;
            }
        EXPECT_GT(ffs, 0);  // noise at quality 100 does produce FF bytes
    }
}

TEST(JpegEncoder, RefusesMissingBuffersAndUnencodableSizes) {
    JpegEncoder enc(85);
    std::vector<uint8_t> img(64 * 64 * 3, 1), out(100000, 0xAA);
    // A recognisable value: the refused calls below must leave the reported size untouched.
    size_t n = 12345;
    EXPECT_FALSE(enc.EncodeImage(nullptr, out.data(), out.size(), 8, 8, &n));
    EXPECT_FALSE(enc.EncodeImage(img.data(), nullptr, out.size(), 8, 8, &n));
    EXPECT_EQ(out[0], 0xAA);  // nothing written
    // SOF0 stores each dimension in 16 bits, so 65535 is the largest that fits. The image buffer
    // is much smaller than the huge sizes ask for, so they must be refused before any pixel is
    // read.
    const int bad[][2] = {{0, 8}, {8, 0}, {-1, 8}, {8, -5}, {65536, 1}, {1, 70000}};
    for (const auto& b : bad) EXPECT_FALSE(enc.EncodeImage(img.data(), out.data(), out.size(), b[0], b[1], &n));
    EXPECT_EQ(n, 12345u);
    EXPECT_EQ(JpegEncoder::MaxEncodedSize(65536, 1), 0u);
}

TEST(JpegEncoder, NeverWritesPastTheGivenCapacity) {
    const auto img = testimage::MakePhotoLike(96, 64, 5);
    // Encoded before the loop, since the guard inside Encode would otherwise reset the path chosen
    // there.
    const auto full = Encode(img, 96, 64);
    for (JpegCodePath p : AvailablePaths()) {
        PathGuard guard(p);
        JpegEncoder enc(85);
        // Exactly enough fits; anything less fails without touching the bytes beyond.
        const size_t caps[] = {full.size(), full.size() - 1, full.size() - 2, full.size() / 2, 700, 623, 622, 10, 0};
        for (size_t cap : caps) {
            // The 64 extra bytes are the guard zone. They also keep data() non-null when cap is 0,
            // so that case tests the capacity and not the missing-buffer check.
            std::vector<uint8_t> out(cap + 64, 0xAB);
            size_t n = 0;
            const bool ok = enc.EncodeImage(img.data(), out.data(), cap, 96, 64, &n);
            EXPECT_EQ(ok, cap >= full.size()) << cap;
            if (ok) {
                // The expected stream was made on the Best path, so this also compares the path
                // under test with it.
                EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), full);
            }
            for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << "cap " << cap << " byte " << i;
        }
    }
    // A 16 x 16 image needs more than width x height bytes.
    JpegEncoder enc(85);
    // 16 * 16 = 256 bytes cannot hold even the 623-byte header.
    std::vector<uint8_t> out(256);
    size_t n = 0;
    EXPECT_FALSE(enc.EncodeImage(Uniform(16, 16, 128, 128, 128).data(), out.data(), out.size(), 16, 16, &n));
}

TEST(JpegEncoder, OneEncoderEncodesSeveralImagesInTurn) {
    const auto a = testimage::MakePhotoLike(50, 30, 1), b = testimage::MakePhotoLike(33, 47, 2);
    JpegEncoder enc(85);
    // Takes the larger width and the larger height of the two pictures, so that one buffer serves
    // both.
    std::vector<uint8_t> out(JpegEncoder::MaxEncodedSize(50, 47));
    size_t n = 0;
    ASSERT_TRUE(enc.EncodeImage(a.data(), out.data(), out.size(), 50, 30, &n));
    ASSERT_TRUE(enc.EncodeImage(b.data(), out.data(), out.size(), 33, 47, &n));
    out.resize(n);
    // DC values are coded as differences from the previous block, so a predictor or unfinished
    // bits kept from the first picture would change the second stream. A fresh encoder gives the
    // expected one.
    EXPECT_EQ(out, Encode(b, 33, 47));
}

// Content that stresses the arithmetic: extremes, checkerboards of every
// frequency, ramps, noise; sizes that hit every edge case of the strips.
std::vector<uint8_t> StressImage(int w, int h, int kind, std::mt19937& rng) {
    // In the loop below, x counts bytes, not pixels; x / 3 is the pixel and x % 3 the channel. The
    // loop runs over the whole stride, so the padding bytes hold content too, and a path that took
    // them for pixels would give a different stream.
    const int s = PaddedStride(w);
    std::vector<uint8_t> img(static_cast<size_t>(s) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < s; ++x) {
            uint8_t v;
            switch (kind) {
                case 0:
                    v = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    // Single pixels alternate between black and white along both axes.
                    v = ((x / 3 + y) & 1) ? 255 : 0;
                    break;
                case 2:
                    // The row picks the stripe width: rows 0 to 3 of each four have stripes 1, 2,
                    // 4 and 8 pixels wide.
                    v = (((x / 3) >> (y % 4)) & 1) ? 255 : 0;
                    break;
                case 3:
                    // The ramp wraps at 256, which adds sharp jumps from high to low values.
                    v = static_cast<uint8_t>(x * 5 + y * 3);
                    break;
                case 4:
                    // Green stays 0 while blue and red switch together in squares of 4 x 4 pixels,
                    // giving magenta on black and so strong chroma edges.
                    v = (x % 3 == 1) ? 0 : (((x / 3) ^ y) & 4 ? 255 : 0);
                    break;
                default:
                    v = (rng() & 1) ? 255 : 0;
                    break;
            }
            img[static_cast<size_t>(y) * s + x] = v;
        }
    return img;
}

TEST(JpegEncoder, AllCodePathsProduceIdenticalStreams) {
    std::mt19937 rng(11);
    const auto paths = AvailablePaths();
    for (int it = 0; it < 120; ++it) {
        const int w = 1 + static_cast<int>(rng() % 200), h = 1 + static_cast<int>(rng() % 60);
        const int kind = it % 6;
        // A quarter of the runs use quality 100, where the divisors are smallest and the
        // coefficients largest, and a quarter use 85. The rest draw from 0 to 100, where 0 acts as
        // 1.
        const int quality = (it % 4 == 0) ? 100 : (it % 4 == 1) ? 85 : static_cast<int>(rng() % 101);
        const auto img = StressImage(w, h, kind, rng);
        // The seed is fixed, so a failing picture comes back on the next run; the message names
        // its size, quality and kind.
        const auto ref = Encode(img, w, h, quality, JpegCodePath::Reference);
        for (JpegCodePath p : paths)
            ASSERT_EQ(Encode(img, w, h, quality, p), ref)
                << "path " << static_cast<int>(p) << " " << w << "x" << h << " q" << quality << " kind " << kind;
    }
}

// The planar entry shares the fast path: planes from the colour stage give
// EncodeImage's stream where edge repetition agrees (odd sizes and multiples
// of 16), and every path gives the same stream from the same planes at any
// size, including edge MCUs that repeat a plane's last column and row.
TEST(JpegEncoder, PlanesFromTheColourStageEncodeToTheSameStream) {
    std::mt19937 rng(5);
    const int sizes[][2] = {{16, 16}, {33, 17}, {1, 1}, {48, 31}, {161, 32}, {130, 18}, {20, 10}, {7, 40}};
    for (const auto& s : sizes) {
        // Chroma is halved with rounding up, so an odd last column or row still gets a sample:
        // width 33 needs 17.
        const int w = s[0], h = s[1], cw = (w + 1) / 2, ch = (h + 1) / 2;
        const auto img = StressImage(w, h, 5, rng);
        std::vector<uint8_t> y(static_cast<size_t>(w) * h), cb(static_cast<size_t>(cw) * ch), cr(cb.size());
        ASSERT_TRUE(JpegEncoder::ConvertToPlanes(img.data(), w, h, y.data(), w, cb.data(), cr.data(), cw));
        std::vector<uint8_t> first;
        for (JpegCodePath p : AvailablePaths()) {
            PathGuard guard(p);
            JpegEncoder enc(85);
            std::vector<uint8_t> out(JpegEncoder::MaxEncodedSize(w, h));
            size_t n = 0;
            ASSERT_TRUE(enc.EncodePlanes(y.data(), w, cb.data(), cr.data(), cw, out.data(), out.size(), w, h, &n));
            out.resize(n);
            // The first path in the list sets the stream that the others must repeat.
            if (first.empty()) first = out;
            EXPECT_EQ(out, first) << "path " << static_cast<int>(p) << " " << w << "x" << h;
        }
        // With an odd width, the last chroma sample comes from the last column alone, so repeating
        // the sample equals repeating the pixel. With width 20, it averages columns 18 and 19,
        // while the image entry repeats only column 19 into the padding. The streams may then
        // differ, so they are not compared. Heights behave the same way.
        const bool edgesAgree = (w % 16 == 0 || w % 2 == 1) && (h % 16 == 0 || h % 2 == 1);
        if (edgesAgree) {
            EXPECT_EQ(first, Encode(img, w, h)) << w << "x" << h;
        }
    }
    JpegEncoder enc(85);
    // Four bytes are enough for 2 x 2 luma samples or the single chroma sample. Each call below
    // spoils one argument only, so the refusal can be traced to it.
    uint8_t plane[4] = {}, out[1024];
    size_t n = 0;
    EXPECT_FALSE(enc.EncodePlanes(nullptr, 2, plane, plane, 1, out, sizeof out, 2, 2, &n));
    EXPECT_FALSE(enc.EncodePlanes(plane, 1, plane, plane, 1, out, sizeof out, 2, 2, &n));  // Y stride too short
    EXPECT_FALSE(enc.EncodePlanes(plane, 2, plane, plane, 1, out, sizeof out, 0, 2, &n));
}

TEST(JpegEncoder, VectorQuantiserConstantsDivideExactlyForEveryDivisor) {
    // The vector quantiser computes sign(x) * mulhi(mulhi(2|x| + bias, mul), shift)
    // in unsigned 16-bit lanes. Evaluate that arithmetic for every divisor an
    // encoder can make and every magnitude the DCT can produce.
    for (int d = 1; d <= 4095; ++d) {
        // The same divisor in all 64 places, so looking at lane 0 of the vector is enough.
        uint16_t divisors[64];
        for (auto& v : divisors) v = static_cast<uint16_t>(d);
        JpegEncoder::QuantVector q;
        BuildQuantVector(q, divisors);
        // Steps by 1 near zero and by 7 further out, which keeps the run over 4095 divisors short.
        for (int x = -14000; x <= 14000; x += (x > -300 && x < 300) ? 1 : 7) {
            const uint32_t a = static_cast<uint32_t>(x < 0 ? -x : x);
            // The mask imitates a 16-bit lane: if the bias pushed the sum past 65535, it would
            // wrap here as it does in the vector code and show up as a wrong quotient. The doubled
            // magnitude reaches 28000 at most.
            const uint32_t n = (2 * a + q.aBias[0]) & 0xFFFF;
            const uint32_t t = (((n * q.aMultiplier[0]) >> 16) * q.aShift[0]) >> 16;
            // The quotient is taken from the magnitude and the sign put back afterwards, so x and
            // -x round alike.
            const int32_t got = x < 0 ? -static_cast<int32_t>(t) : static_cast<int32_t>(t);
            ASSERT_EQ(got, ReferenceQuantise(x, d)) << "x " << x << " d " << d;
        }
    }
}

TEST(JpegEncoder, DctKernelsMatchThePlainTransformOnExtremeBlocks) {
    std::mt19937 rng(5);
    std::vector<std::vector<int16_t>> blocks;
    for (int kind = 0; kind < 64; ++kind) {
        std::vector<int16_t> b(64);
        for (int k = 0; k < 64; ++k) {
            // kind % 8 chooses the pattern and kind / 8 its variant, from 0 to 7. Samples stay
            // within -128 to 127, the range of level-shifted bytes.
            const int r = k / 8, c = k % 8;
            switch (kind % 8) {
                case 0:
                    b[k] = -128;
                    break;
                case 1:
                    b[k] = 127;
                    break;
                case 2:
                    b[k] = ((r + c) & 1) ? 127 : -128;
                    break;
                case 3:
                    // The mask runs from 1 to 8. r ^ c is at most 7, so mask 8 gives a flat block
                    // of 127.
                    b[k] = ((r ^ c) & (kind / 8 + 1)) ? -128 : 127;
                    break;
                case 4:
                    // The edge moves with the variant: variant 0 is wholly -128, and variant 3 has
                    // columns 0 to 2 at 127. The next case does the same with rows.
                    b[k] = (c < kind / 8) ? 127 : -128;
                    break;
                case 5:
                    b[k] = (r < kind / 8) ? 127 : -128;
                    break;
                default:
                    b[k] = static_cast<int16_t>(static_cast<int>(rng() % 256) - 128);
                    break;
            }
        }
        blocks.push_back(b);
    }
    // Every sign pattern against the cosine basis reaches the largest values.
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            std::vector<int16_t> b(64);
            for (int k = 0; k < 64; ++k) {
                const double basis =
                    std::cos((2 * (k / 8) + 1) * u * M_PI / 16) * std::cos((2 * (k % 8) + 1) * v * M_PI / 16);
                // For u = v = 0 the basis is 1 everywhere, so the block is flat at 127.
                b[k] = basis >= 0 ? 127 : -128;
            }
            blocks.push_back(b);
        }
    // Quality 1 gives the largest divisors and quality 100 the smallest, which leave the largest
    // quantised values.
    for (int quality : {1, 50, 85, 100}) {
        JpegEncoder enc(static_cast<uint16_t>(quality));
        // A kernel transforms two blocks per call. The pairs overlap, so apart from the first and
        // last, each block is tried once in either position.
        for (size_t i = 0; i + 1 < blocks.size(); ++i) {
            const auto& a = blocks[i];
            const auto& b = blocks[i + 1];
            int16_t want[2][64];
            for (int j = 0; j < 2; ++j) {
                int32_t s32[64], c32[64];
                for (int k = 0; k < 64; ++k) s32[k] = (j ? b : a)[k];
                ReferenceForwardDct(s32, c32);
                for (int k = 0; k < 64; ++k)
                    want[j][k] = static_cast<int16_t>(ReferenceQuantise(c32[k], enc.LumaDivisors()[k]));
            }
            for (JpegCodePath p : AvailablePaths()) {
                // The expected values already come from the plain transform and quantiser.
                if (p == JpegCodePath::Reference) continue;
                int16_t outA[64], outB[64];
                // Both forms of the divisors are passed: the prepared vector constants and the
                // plain numbers. The 8 is the distance between rows, as the blocks lie packed.
                SelectJpegKernels(p).dctQuant(a.data(), b.data(), 8, outA, outB, enc.LumaQuantVector(),
                                              enc.LumaDivisors());
                ASSERT_EQ(0, std::memcmp(outA, want[0], sizeof(outA)))
                    << "path " << static_cast<int>(p) << " block " << i;
                ASSERT_EQ(0, std::memcmp(outB, want[1], sizeof(outB)))
                    << "path " << static_cast<int>(p) << " block " << i;
            }
        }
    }
}

TEST(JpegEncoder, ColourKernelsMatchThePlainConversionForEveryByteValue) {
    // 768 pixels cover every value of every channel next to varied
    // neighbours, in both rows of each 2x2 group; extremes (all 0, all 255,
    // pure blue and red groups) reach the ends of the chroma range.
    std::mt19937 rng(8);
    const int n = 768;
    // The extra bytes let a vector kernel load past the last pixel without leaving the buffer.
    std::vector<uint8_t> top(n * 3 + kColourOverread), bottom(n * 3 + kColourOverread);
    for (int round = 0; round < 8; ++round) {
        for (int j = 0; j < n * 3; ++j) {
            switch (round) {
                case 0:
                    // Grey pixels: the cast repeats 0 to 255 three times over the 768 pixels, and
                    // the bottom row runs the opposite way.
                    top[j] = static_cast<uint8_t>(j / 3);
                    bottom[j] = static_cast<uint8_t>(255 - j / 3);
                    break;
                case 1:
                    // A channel advances by 3 from pixel to pixel. As 3 has no factor in common
                    // with 256, each channel goes through all byte values in 256 pixels.
                    top[j] = static_cast<uint8_t>(j);
                    bottom[j] = static_cast<uint8_t>(j * 7);
                    break;
                case 2:  // pure blue and pure red groups in turn, then white and black
                    // Even pairs of pixels have blue 255 with green and red 0, odd pairs the
                    // reverse, so Cb swings between both ends of its range.
                    top[j] = bottom[j] = static_cast<uint8_t>((j % 3 == 0) == ((j / 6) % 2 == 0) ? 255 : 0);
                    break;
                case 3:
                    // Four black pixels, then four white ones: two whole groups of each.
                    top[j] = bottom[j] = static_cast<uint8_t>((j / 12) % 2 ? 255 : 0);
                    break;
                default:
                    top[j] = static_cast<uint8_t>(rng());
                    bottom[j] = static_cast<uint8_t>(rng());
                    break;
            }
        }
        int16_t wantY0[n], wantY1[n], wantCb[n / 2], wantCr[n / 2];
        ColourRowsPortable(top.data(), bottom.data(), n, wantY0, wantY1, wantCb, wantCr);
        for (int g = 0; g < n / 2; ++g) {
            // The range is checked on the portable result only; the equality below carries it over
            // to the other paths.
            ASSERT_GE(wantCb[g], -128);
            ASSERT_LE(wantCb[g], 127);
            ASSERT_GE(wantCr[g], -128);
            ASSERT_LE(wantCr[g], 127);
        }
        for (JpegCodePath p : AvailablePaths()) {
            if (p == JpegCodePath::Reference) continue;
            int16_t y0[n], y1[n], cb[n / 2], cr[n / 2];
            SelectJpegKernels(p).colour(top.data(), bottom.data(), n, y0, y1, cb, cr);
            ASSERT_EQ(0, std::memcmp(y0, wantY0, sizeof(y0))) << static_cast<int>(p) << " round " << round;
            ASSERT_EQ(0, std::memcmp(y1, wantY1, sizeof(y1))) << static_cast<int>(p) << " round " << round;
            ASSERT_EQ(0, std::memcmp(cb, wantCb, sizeof(cb))) << static_cast<int>(p) << " round " << round;
            ASSERT_EQ(0, std::memcmp(cr, wantCr, sizeof(cr))) << static_cast<int>(p) << " round " << round;
        }
    }
}

// The chroma of a 2x2 group is the mean of its four pixels' chroma, rounded
// once; pure blue and red groups reach 255 without overflowing.
TEST(JpegEncoder, GroupChromaIsTheRoundedMeanOfItsFourPixels) {
    struct Case {
        uint8_t px[4][3];  // B, G, R of the group's four pixels
    };
    const Case cases[] = {
        {{{0, 0, 255}, {255, 255, 255}, {0, 0, 255}, {255, 255, 255}}},  // red and white columns
        {{{255, 255, 255}, {0, 0, 255}, {255, 255, 255}, {0, 0, 255}}},
        {{{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}},  // pure blue
        {{{0, 0, 255}, {0, 0, 255}, {0, 0, 255}, {0, 0, 255}}},  // pure red
        {{{0, 255, 255}, {0, 255, 255}, {0, 255, 255}, {0, 255, 255}}},
        {{{10, 200, 90}, {250, 3, 40}, {128, 128, 128}, {0, 77, 255}}},
    };
    for (const Case& c : cases) {
        double cb = 0, cr = 0;
        int sumR = 0, sumG = 0, sumB = 0;
        for (const auto& p : c.px) {
            // In floating point, the mean of the four conversions equals the conversion of the
            // mean, so the fixed-point functions can work from the channel sums alone. The pixels
            // are in B, G, R order, while the functions take R, G, B.
            cb += (-0.16874 * p[2] - 0.33126 * p[1] + 0.5 * p[0]) / 4;
            cr += (0.5 * p[2] - 0.41869 * p[1] - 0.08131 * p[0]) / 4;
            sumB += p[0];
            sumG += p[1];
            sumR += p[2];
        }
        // One rounding may be off by 0.5, and the small extra allows for the fixed-point
        // coefficients. Rounding each pixel first and then the mean could exceed this.
        EXPECT_NEAR(GroupCb(sumR, sumG, sumB), cb, 0.5 + 1e-3);
        EXPECT_NEAR(GroupCr(sumR, sumG, sumB), cr, 0.5 + 1e-3);
        EXPECT_LE(GroupCb(sumR, sumG, sumB), 127);
        EXPECT_LE(GroupCr(sumR, sumG, sumB), 127);
    }
    // 1020 is 4 * 255. The exact value is 0.5 * 255 = 127.5, and rounding it up to 128 would no
    // longer fit a byte once 128 is added back.
    EXPECT_EQ(GroupCb(0, 0, 1020), 127);  // blue 255 stays 255
    EXPECT_EQ(GroupCr(1020, 0, 0), 127);
    // Yellow is the opposite end: the exact -127.5 goes down to -128, which is stored as 0.
    EXPECT_EQ(GroupCb(1020, 1020, 0), -128);
}

#ifdef TESSARIN_HAVE_TURBOJPEG
TEST(JpegEncoder, IndependentDecoderReadsThePhotoBackFaithfully) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{640, 480}, {333, 211}, {1, 1}, {17, 33}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const auto img = testimage::MakePhotoLike(s.w, s.h, 9);
        const auto jpg = Encode(img, s.w, s.h);
        tjhandle h = tjInitDecompress();
        ASSERT_NE(h, nullptr);
        int w = 0, hh = 0, sub = 0, cs = 0;
        ASSERT_EQ(0, tjDecompressHeader3(h, jpg.data(), static_cast<unsigned long>(jpg.size()), &w, &hh, &sub, &cs));
        EXPECT_EQ(w, s.w);
        EXPECT_EQ(hh, s.h);
        EXPECT_EQ(sub, TJSAMP_420);
        const int stride = PaddedStride(s.w);
        std::vector<uint8_t> back(static_cast<size_t>(stride) * s.h);
        ASSERT_EQ(0, tjDecompress2(h, jpg.data(), static_cast<unsigned long>(jpg.size()), back.data(), s.w, stride, s.h,
                                   TJPF_BGR, TJFLAG_BOTTOMUP))
            << tjGetErrorStr2(h);
        tjDestroy(h);
        // The fidelity is judged on the two larger pictures only; for 1 x 1 and 17 x 33 it is
        // enough that they decode with the right size and sampling.
        if (s.w >= 64) {
            const double psnr = testimage::Psnr(img.data(), stride, back.data(), stride, s.w, s.h);
            EXPECT_GE(psnr, 30.0);
            RecordProperty("psnr_" + std::to_string(s.w), std::to_string(psnr));
        }
    }
}

// Decodes with the independent decoder into bottom-up BGR rows padded as
// the encoder's input; empty when the stream does not decode.
std::vector<uint8_t> DecodeIndependently(const std::vector<uint8_t>& jpg, int w, int h) {
    const int stride = PaddedStride(w);
    std::vector<uint8_t> back(static_cast<size_t>(stride) * h);
    tjhandle d = tjInitDecompress();
    const int rc = tjDecompress2(d, jpg.data(), static_cast<unsigned long>(jpg.size()), back.data(), w, stride, h,
                                 TJPF_BGR, TJFLAG_BOTTOMUP);
    tjDestroy(d);
    return rc == 0 ? back : std::vector<uint8_t>();
}

// Mean B, G, R of a bottom-up BGR picture.
void MeanBgr(const std::vector<uint8_t>& img, int w, int h, double mean[3]) {
    const int stride = PaddedStride(w);
    mean[0] = mean[1] = mean[2] = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) mean[c] += img[static_cast<size_t>(y) * stride + 3 * x + c];
    // Divides by the picture's pixels; the padding bytes were not summed.
    for (int c = 0; c < 3; ++c) mean[c] /= static_cast<double>(w) * h;
}

// One-pixel red lines on white keep their colour wherever they fall: every
// pixel of a 2x2 group counts towards its chroma, so the picture decodes to
// the same colour whether the red lies on the even or the odd columns (or
// rows). Compared with each other rather than with the source's mean: on
// the white lines, whose luma is already at the top, the decoder's red
// clamps at 255, so red decodes below its mean either way.
TEST(JpegEncoder, ThinColouredLinesDecodeToOneColourWhereverTheyFall) {
    const int w = 32, h = 32, stride = PaddedStride(w);
    for (bool rows : {false, true}) {
        double mean[2][3];
        for (int phase = 0; phase < 2; ++phase) {
            std::vector<uint8_t> img(static_cast<size_t>(stride) * h, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // phase 0 puts the red on even lines, phase 1 on odd ones. y counts stored
                    // rows from the bottom, which does not matter as only the two phases are
                    // compared.
                    const bool red = ((rows ? y : x) & 1) == phase;
                    uint8_t* p = &img[static_cast<size_t>(y) * stride + 3 * x];
                    p[0] = p[1] = red ? 0 : 255;
                    p[2] = 255;
                }
            const auto back = DecodeIndependently(Encode(img, w, h), w, h);
            ASSERT_FALSE(back.empty());
            MeanBgr(back, w, h, mean[phase]);
        }
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(mean[0][ch], mean[1][ch], 3.0)
                << (rows ? "rows" : "columns") << ", channel "
                << "BGR"[ch] << ": red on even lines decodes to " << mean[0][2] << ", " << mean[0][1] << ", "
                << mean[0][0] << " (R, G, B), on odd lines to " << mean[1][2] << ", " << mean[1][1] << ", "
                << mean[1][0];
        // Pinkish, neither grey nor the red lines' own colour.
        EXPECT_GT(mean[0][2] - mean[0][1], 30.0);
        // In the source, red averages 255 and green 127.5, a difference of 127.5; grey would give
        // 0 and pure red 255. Testing phase 0 is enough, since phase 1 is held within 3 of it
        // above.
        EXPECT_LT(mean[0][2] - mean[0][1], 120.0);
    }
}

// On the benchmark's 1080p frame the stream is at least as faithful as
// libjpeg-turbo's at the same quality and at most 0.5 % larger.
TEST(JpegEncoder, FullHdFrameMatchesLibjpegTurboInFidelityAndSize) {
    const int w = 1920, h = 1080, stride = PaddedStride(w);
    const auto img = testimage::MakePhotoLike(w, h, 2);
    const auto ours = Encode(img, w, h);
    tjhandle tj = tjInitCompress();
    // A null buffer makes the library allocate one itself, which is why tjFree has to release it
    // after the copy.
    unsigned char* buf = nullptr;
    unsigned long theirsSize = 0;
    ASSERT_EQ(0,
              tjCompress2(tj, img.data(), w, stride, h, TJPF_BGR, &buf, &theirsSize, TJSAMP_420, 85, TJFLAG_BOTTOMUP));
    const std::vector<uint8_t> theirs(buf, buf + theirsSize);
    tjFree(buf);
    tjDestroy(tj);
    // Both streams go through the same decoder, so a difference in PSNR comes from the encoders.
    const auto oursBack = DecodeIndependently(ours, w, h), theirsBack = DecodeIndependently(theirs, w, h);
    ASSERT_FALSE(oursBack.empty());
    ASSERT_FALSE(theirsBack.empty());
    const double oursPsnr = testimage::Psnr(img.data(), stride, oursBack.data(), stride, w, h);
    const double theirsPsnr = testimage::Psnr(img.data(), stride, theirsBack.data(), stride, w, h);
    RecordProperty("ours", std::to_string(ours.size()) + " bytes " + std::to_string(oursPsnr) + " dB");
    RecordProperty("libjpeg_turbo", std::to_string(theirs.size()) + " bytes " + std::to_string(theirsPsnr) + " dB");
    EXPECT_GE(oursPsnr, theirsPsnr);
    EXPECT_LE(static_cast<double>(ours.size()), theirs.size() * 1.005);
}
#endif

}  // namespace
