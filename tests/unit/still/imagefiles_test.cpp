// Windows-free image file pieces: the YUY2 conversion against its formula
// for every input, row flipping, the BMP layout (checked by an independent
// reader) and the numbering of image names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "still/imagefiles.h"

namespace {

// Takes an unrounded channel value to a byte: 254.916 gives 254, -0.4 gives 0, 480.888 gives 255.
// Byte inputs keep the value far inside the range of int, so the cast itself cannot overflow.
uint8_t FormulaChannel(double v) {
    const int i = static_cast<int>(v);  // truncation toward zero, then the clamp
    return static_cast<uint8_t>(i > 255 ? 255 : i < 0 ? 0 : i);
}

// The conversion written out per pixel, as the reference.
void Formula(int y, int u, int v, uint8_t* bgr) {
    // The differences are held as doubles, so nothing is rounded before FormulaChannel. The result
    // is stored blue first, red last, the byte order the tests expect from the converter. With U =
    // V = 128 both D and E are 0 and the three channels come out equal, which is grey.
    const double C = y - 16, D = u - 128, E = v - 128;
    bgr[2] = FormulaChannel(1.164 * C + 1.596 * E);
    bgr[1] = FormulaChannel(1.164 * C - 0.813 * E - 0.391 * D);
    bgr[0] = FormulaChannel(1.164 * C + 2.018 * D);
}

// Scalar is listed unconditionally, the others when this machine can run them. On a processor
// without AVX-512 the tests pass without having compared that path.
std::vector<Yuy2CodePath> Yuy2Paths() {
    std::vector<Yuy2CodePath> v{Yuy2CodePath::Scalar};
    if (Yuy2CodePathAvailable(Yuy2CodePath::Ssse3)) v.push_back(Yuy2CodePath::Ssse3);
    if (Yuy2CodePathAvailable(Yuy2CodePath::Avx2)) v.push_back(Yuy2CodePath::Avx2);
    if (Yuy2CodePathAvailable(Yuy2CodePath::Avx512)) v.push_back(Yuy2CodePath::Avx512);
    return v;
}

// Selects a path for one scope and puts Best back in the destructor, so a FAIL or ASSERT that
// leaves the test early cannot leave a forced path behind for later tests. It returns to Best, not
// to the path that was set before. It must be a named local: an unnamed temporary would end at
// once.
struct Yuy2PathGuard {
    explicit Yuy2PathGuard(Yuy2CodePath p) { SetYuy2CodePath(p); }
    ~Yuy2PathGuard() { SetYuy2CodePath(Yuy2CodePath::Best); }
};

TEST(ConvertYUY2ToRGB24, MatchesTheFormulaForAllSixteenMillionInputs) {
    // 4096 x 2048 pixels: pair k carries (U, V) = k's high bits and two luma
    // values; two frames put every luma value in both pixel positions.
    const int w = 4096, h = 2048;
    std::vector<uint8_t> src(static_cast<size_t>(w) * h * 2), dst(static_cast<size_t>(w) * h * 3);
    for (Yuy2CodePath path : Yuy2Paths()) {
        Yuy2PathGuard guard(path);
        for (int frame = 0; frame < 4; ++frame) {
            for (uint32_t k = 0; k < static_cast<uint32_t>(w) * h / 2; ++k) {
                // k runs over 22 bits: the top 8 are U, the next 8 are V, and the low 6 are the
                // upper bits of Y, with the frame number as Y's lowest two bits. For k = 16517 in
                // frame 0 this gives U = 1, V = 2 and Y = 20.
                const uint32_t u = k >> 14, v = (k >> 6) & 255, y = ((k & 63) << 2) | static_cast<uint32_t>(frame);
                uint8_t* p = &src[4 * static_cast<size_t>(k)];
                p[0] = static_cast<uint8_t>(y);
                p[1] = static_cast<uint8_t>(u);
                // The second pixel gets the complement, 235 for Y = 20. Over the four frames each
                // luma value therefore meets each (U, V) in both the first and the second position
                // of a pair.
                p[2] = static_cast<uint8_t>(y ^ 0xFF);
                p[3] = static_cast<uint8_t>(v);
            }
            ConvertYUY2ToRGB24(h, src.data(), dst.data(), w);
            for (size_t k = 0; k < static_cast<size_t>(w) * h / 2; ++k) {
                const uint8_t* p = &src[4 * k];
                uint8_t want[6];
                Formula(p[0], p[1], p[3], want);
                Formula(p[2], p[1], p[3], want + 3);
                // A pair becomes six output bytes, compared in one go. FAIL leaves the test at the
                // first mismatch; carrying on could print millions of messages.
                if (std::memcmp(want, &dst[6 * k], 6) != 0) {
                    FAIL() << "path " << static_cast<int>(path) << " Y " << int(p[0]) << "/" << int(p[2]) << " U "
                           << int(p[1]) << " V " << int(p[3]);
                }
            }
        }
    }
}

TEST(ConvertYUY2ToRGB24, KnownValues) {
    struct Case {
        uint8_t y, u, v, b, g, r;
    };
    // The expected bytes are written by hand and do not pass through Formula, so they also guard
    // against a mistake in the reference. In the third case C = 239 and E = 127: green is 278.196
    // - 103.251 = 174.945, which truncates to 174.
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},         // black
        {235, 128, 128, 254, 254, 254},  // 254.916 truncates
        {255, 128, 255, 255, 174, 255},  // red and blue clamp high
        {0, 128, 0, 0, 85, 0},           // red clamps low; green 104.064 - 18.624
        {128, 0, 128, 0, 180, 130},      // B = 130.368 - 258.3 clamps low; G = 130.368 + 50.048
    };
    for (const Case& c : cases) {
        // One pair with the same luma twice, so both pixels must come out equal; the last check
        // below compares them.
        const uint8_t src[4] = {c.y, c.u, c.y, c.v};
        uint8_t dst[6];
        ConvertYUY2ToRGB24(1, src, dst, 2);
        EXPECT_EQ(dst[0], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(dst[1], c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(dst[2], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(0, std::memcmp(dst, dst + 3, 3));
    }
}

TEST(ConvertYUY2ToRGB24, EveryWidthAndRowLayoutGivesTheSameResultOnEveryPath) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(4);
    // The widths sit on and beside 16 and 32, where code that works in blocks changes over to its
    // remainder, and include odd widths whose last pair is incomplete.
    for (int w : {1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 64, 100, 641}) {
        const int h = 3;
        std::vector<uint8_t> src(static_cast<size_t>(w) * h * 2);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want(static_cast<size_t>(w) * h * 3);
        for (int r = 0; r < h; ++r)
            for (int j = 0; j < w; ++j) {
                const uint8_t* row = &src[static_cast<size_t>(r) * w * 2];
                // Byte offset of the Y U Y V group that pixel j belongs to. For j = 3 it is 4: the
                // pixel's own luma is row[6], and it shares U in row[5] and V in row[7] with pixel
                // 2.
                const int pair = 2 * (j & ~1);
                // At width 3 the row has 6 bytes; for pixel 2 the V would be at offset 7, which
                // already belongs to the next row. The value 128 makes E zero, so V adds nothing
                // to the colour.
                const int v = pair + 3 < 2 * w ? row[pair + 3] : 128;  // odd width: the last pixel has no V
                Formula(row[2 * j], row[pair + 1], v, &want[(static_cast<size_t>(r) * w + j) * 3]);
            }
        for (Yuy2CodePath path : Yuy2Paths()) {
            Yuy2PathGuard guard(path);
            // Eight extra bytes of 0xEE follow the frame, to show a path that stores a whole block
            // at the end of the last row.
            std::vector<uint8_t> got(want.size() + 8, 0xEE);
            ConvertYUY2ToRGB24(h, src.data(), got.data(), w);
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + want.size()), want) << "width " << w;
            for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xEE) << "wrote past the frame";
            // A negative height converts the same rows.
            std::fill(got.begin(), got.end(), 0xEE);
            // The buffer was refilled first, so pixels left from the call with the positive height
            // cannot make this one pass.
            ConvertYUY2ToRGB24(-h, src.data(), got.data(), w);
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + want.size()), want) << "width " << w;
        }
    }
}

TEST(FlipPixelRows, MovesOnlyThePixelBytesOfPaddedRows) {
    // Three rows of 5 pixel bytes, 8 apart; the buffer ends after the last
    // row's pixels (13 + 8 = 21 bytes), as a frame without final padding can.
    std::vector<uint8_t> buf(21);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);
    // Stride 8, three rows, 5 pixel bytes each. Bytes 5 to 7 and 13 to 15 lie between the rows and
    // must keep their values. Swapping whole strides would need bytes 21 to 23, which this buffer
    // does not have.
    ASSERT_TRUE(FlipPixelRows(buf.data(), 8, 3, 5));
    const std::vector<uint8_t> want = {16, 17, 18, 19, 20, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4};
    EXPECT_EQ(buf, want);
}

TEST(FlipPixelRows, ReversesRowsAndLeavesTheMiddleOfAnOddHeight) {
    for (int rows : {1, 2, 5, 6}) {
        const size_t rowBytes = 7;
        std::vector<uint8_t> buf(rowBytes * rows);
        // The high hex digit is the row and the low one the column: row 2, column 3 holds 0x23. A
        // row that lands in the wrong place shows up at once.
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i / rowBytes * 16 + i % rowBytes);
        const auto before = buf;
        // Without the fourth argument the whole row length moves. One row must stay as it is, and
        // with 5 rows the third one does.
        ASSERT_TRUE(FlipPixelRows(buf.data(), rowBytes, rows));
        for (int r = 0; r < rows; ++r)
            EXPECT_EQ(0, std::memcmp(&buf[r * rowBytes], &before[(rows - 1 - r) * rowBytes], rowBytes)) << rows;
    }
}

std::vector<uint8_t> BuildBmp(const std::vector<uint8_t>& pixels, size_t stride, int w, int h) {
    BmpLayout layout;
    // EXPECT is used because this helper returns a value, and an ASSERT can only stand in a
    // function that returns void.
    EXPECT_TRUE(MakeBmpLayout(w, h, &layout));
    std::vector<uint8_t> file;
    // The emitter hands the file out in pieces. The callback appends each piece to the vector that
    // arrives through ctx, and returns true to report that it was taken.
    EXPECT_TRUE(EmitBmpFile(
        pixels.data(), stride, layout,
        [](void* ctx, const void* data, size_t n) {
            auto* f = static_cast<std::vector<uint8_t>*>(ctx);
            f->insert(f->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
            return true;
        },
        &file));
    return file;
}

// Reads four bytes, lowest first, so 36 10 0E 00 gives 921654. The top byte is cast before the
// shift because a value of 128 or more would not fit in a signed int. The caller must make sure
// that at + 3 is inside the vector.
uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
    return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

TEST(BmpLayout, SixForFortyIsTheClassicLayoutByteForByte) {
    std::vector<uint8_t> pixels(640 * 480 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 13);
    const auto file = BuildBmp(pixels, 640 * 3, 640, 480);
    // 640 x 3 = 1920 is already a multiple of 4, so no row is padded: 921600 pixel bytes and 54
    // header bytes. ASSERT, because the checks below index into the file.
    ASSERT_EQ(file.size(), 921654u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    const struct {
        size_t at;
        uint32_t value;
    } fields[] = {{2, 921654},  {6, 0},  {10, 54}, {14, 40}, {18, 640}, {22, 480},
                  {34, 921600}, {38, 0}, {42, 0},  {46, 0},  {50, 0}};
    for (const auto& f : fields) EXPECT_EQ(Le32(file, f.at), f.value) << "offset " << f.at;
    // Planes and bits per pixel are two 16-bit fields side by side, so they are read separately
    // and not with Le32.
    EXPECT_EQ(file[26] | (file[27] << 8), 1);
    EXPECT_EQ(file[28] | (file[29] << 8), 24);
    EXPECT_EQ(Le32(file, 30), 0u);
    EXPECT_EQ(0, std::memcmp(file.data() + 54, pixels.data(), pixels.size()));
}

#ifndef _WIN32
// Writes a BMP and reads it back with ImageMagick, independent of our code.
std::vector<uint8_t> ReadBackWithImageMagick(const std::vector<uint8_t>& file, int* w, int* h) {
    // A writable array, because mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/tessarin_bmp_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    const std::string bmp = std::string(path);
    // The bmp: prefix names the format, since the temporary file has no extension to tell it. If
    // the command prints nothing, w and h keep what the caller put there.
    std::string cmd = "identify -format '%w %h %m' 'bmp:" + bmp + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[128] = {0};
    if (p && std::fgets(line, sizeof(line), p)) std::sscanf(line, "%d %d", w, h);
    if (p) pclose(p);
    // Raw bytes on standard output, red first and one byte per channel, without a header. If the
    // command fails the vector stays empty and the caller's size check reports it.
    cmd = "convert 'bmp:" + bmp + "' -depth 8 rgb:- 2>/dev/null";
    p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> rgb;
    if (p) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) rgb.insert(rgb.end(), buf, buf + n);
        pclose(p);
    }
    std::remove(bmp.c_str());
    return rgb;
}

// The independent reader runs on the host, so natively only.
TEST(BmpLayout, WidthsOffTheFourByteGridArePaddedAndReadBackUnskewed) {
    // Checked first, so that a missing tool is reported by name and not as a wrong picture size.
    ASSERT_EQ(0, std::system("which identify >/dev/null 2>&1"))
        << "ImageMagick's identify is missing (scripts/install-deps.sh installs it)";
    struct Case {
        int w, h;
        bool paddedSource;
    };
    // 642 pixels take 1926 bytes and 2 of padding, 1 pixel takes 3 and 1, 7 pixels take 21 and 3.
    // 640 needs none, so there the padded and the tight row are the same length.
    const Case cases[] = {{642, 5, true}, {642, 5, false}, {1, 3, true}, {7, 2, false}, {640, 4, true}};
    // Rows that already have the file's length go out as they are, padding
    // included; tight rows get zero padding.
    for (const Case& c : cases) {
        const size_t tight = static_cast<size_t>(c.w) * 3;
        const size_t stride = c.paddedSource ? PaddedRowBytes(c.w) : tight;
        std::vector<uint8_t> pixels(stride * c.h, 0xCC);  // padding bytes of the source must not leak
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    pixels[y * stride + 3 * x + ch] = static_cast<uint8_t>((x * 7 + y * 31 + ch * 85) & 0xFF);
        const auto file = BuildBmp(pixels, stride, c.w, c.h);
        const size_t row = PaddedRowBytes(c.w);
        ASSERT_EQ(file.size(), 54 + row * c.h);
        EXPECT_EQ(Le32(file, 2), file.size());
        EXPECT_EQ(Le32(file, 34), row * c.h);
        if (!c.paddedSource) {
            for (int y = 0; y < c.h; ++y)
                for (size_t i = tight; i < row; ++i) EXPECT_EQ(file[54 + y * row + i], 0) << "padding";
        }
        int w = 0, h = 0;
        const auto rgb = ReadBackWithImageMagick(file, &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        ASSERT_EQ(rgb.size(), static_cast<size_t>(c.w) * c.h * 3);
        for (int y = 0; y < c.h; ++y)  // BMP rows are stored bottom up; the reader returns top down
            for (int x = 0; x < c.w; ++x) {
                // The source row is counted from the bottom, and red and blue change places in the
                // comparison below, because the source holds blue first and the reader returns red
                // first.
                const uint8_t* s = &pixels[(c.h - 1 - y) * stride + 3 * x];
                const uint8_t* d = &rgb[(static_cast<size_t>(y) * c.w + x) * 3];
                ASSERT_TRUE(d[0] == s[2] && d[1] == s[1] && d[2] == s[0]) << c.w << " at " << x << "," << y;
            }
    }
}
#endif

TEST(BmpLayout, RefusesEmptyAndOversizedImages) {
    BmpLayout layout;
    EXPECT_FALSE(MakeBmpLayout(0, 10, &layout));
    EXPECT_FALSE(MakeBmpLayout(10, 0, &layout));
    EXPECT_FALSE(MakeBmpLayout(-4, 10, &layout));
    // 65536 x 3 x 30000 is 5898240000 bytes, more than the 32-bit size fields of the header can
    // hold.
    EXPECT_FALSE(MakeBmpLayout(65536, 30000, &layout));
}

TEST(ImageNames, NumbersOfNames) {
    struct Case {
        const char* name;
        const char* ext;
        long long number;
    };
    // -1 marks a name that does not count for this extension, while 0 marks one that does but has
    // no digits after the prefix. Upper and lower case are treated alike, and letters directly
    // after the digits end the number, so 12ab reads as 12.
    const Case cases[] = {
        {"IMG_0007.jpg", "jpg", 7},
        {"IMG_0042.bmp", "jpg", -1},
        {"IMG_0042.bmp", "bmp", 42},
        {"IMG_abc.jpg", "jpg", 0},
        {"IMG_9999.jpg", "jpg", 9999},
        {"IMG_10000.jpg", "jpg", 10000},
        {"IMG_99999.jpg", "jpg", 99999},
        {"IMG_100000.jpg", "jpg", 100000},
        {"IMG_12ab.jpg", "jpg", 12},
        {"IMG_0001_copy.jpg", "jpg", -1},
        {"img_0003.JPG", "jpg", 3},
        {"IMG_0001.jpg.bak", "jpg", -1},
        {"IMG_.jpg", "jpg", 0},
        {".", "jpg", -1},
        {"..", "jpg", -1},
        {"PIC_0001.jpg", "jpg", -1},
        {"IMG_0001.jpeg", "jpg", -1},
        {"IMG_999999999.jpg", "jpg", kMaxImageNumber},
        // Anything longer is above the range and says so.
        {"IMG_1000000000.jpg", "jpg", kMaxImageNumber + 1},
        {"IMG_123456789012.jpg", "jpg", kMaxImageNumber + 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ImageNumberFromName(c.name, c.ext), c.number) << c.name << " " << c.ext;
}

TEST(ImageNames, NextNumberAfterTheLargest) {
    struct Case {
        std::vector<const char*> names;
        const char* ext;
        long long next;
    };
    // Normally the result is the largest number plus one, per extension, and gaps are ignored.
    // Names without a number count as 0, so numbering still starts at 1.
    const Case cases[] = {
        {{}, "jpg", 1},
        {{"IMG_0007.jpg", "IMG_0042.bmp"}, "jpg", 8},
        {{"IMG_0007.jpg", "IMG_0042.bmp"}, "bmp", 43},
        {{"IMG_9999.jpg"}, "jpg", 10000},
        {{"IMG_9999.jpg", "IMG_10000.jpg"}, "jpg", 10001},
        {{"IMG_abc.jpg"}, "jpg", 1},
        {{"IMG_abc.jpg", "IMG_0003.jpg"}, "jpg", 4},
        {{"IMG_99999.jpg", "IMG_100000.jpg"}, "jpg", 100001},
        {{"IMG_999999998.jpg"}, "jpg", kMaxImageNumber},
        // A name above the range (a copied or renamed file) is not followed.
        {{"IMG_1234567890.jpg"}, "jpg", 1},
        {{"IMG_0005.jpg", "IMG_1234567890.jpg"}, "jpg", 6},
        // With the largest number taken, the lowest free one is used.
        {{"IMG_999999999.jpg"}, "jpg", 1},
        {{"IMG_abc.jpg", "IMG_999999999.jpg"}, "jpg", 1},
        {{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0004.jpg", "IMG_999999999.jpg"}, "jpg", 3},
        {{"IMG_0001.jpg", "IMG_0001.bmp", "IMG_999999999.jpg"}, "jpg", 2},
    };
    // For the empty list data() may be null, so the count of 0 has to be enough to give 1.
    for (const Case& c : cases)
        EXPECT_EQ(NextImageNumber(c.names.data(), c.names.size(), c.ext), c.next) << c.ext << " " << c.names.size();
}

TEST(ImageNames, FormatPadsToFourDigitsAndRespectsTheLimit) {
    EXPECT_EQ(FormatImageName("C:\\Pictures", 1, "jpg"), "C:\\Pictures\\IMG_0001.jpg");
    EXPECT_EQ(FormatImageName("C:\\Pictures", 10000, "bmp"), "C:\\Pictures\\IMG_10000.bmp");
    EXPECT_EQ(FormatImageName("C:\\Pictures", 123456, "jpg"), "C:\\Pictures\\IMG_123456.jpg");
    const std::string folder(246, 'a');  // 246 + "\IMG_0001.jpg" = 259 characters and the terminator
    EXPECT_EQ(FormatImageName(folder, 1, "jpg").size(), 259u);
    // With one more character the path would be 260 long and, with its terminator, no longer fit
    // in MAX_PATH. The result is then an empty string, not a shortened name.
    EXPECT_EQ(FormatImageName(folder + "b", 1, "jpg"), "");
}

}  // namespace
