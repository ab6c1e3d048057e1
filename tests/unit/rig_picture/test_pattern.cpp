/*
 * Checks the picture code of the rig by round trips: a frame with a number drawn into it is
 * rendered as RGB24, optionally changed or encoded, and the number or the pixels are then compared
 * with what went in. Rendering and reading must agree on stride and row order, and one test makes
 * sure that a wrong row order is refused. Block JPEGs are judged by the external djpeg program, so
 * encoder and checker share no code. The second half runs frames through the project's JPEG
 * encoder and the rig's decoder, and feeds that decoder damaged data and wrong sizes.
 */
#include "rig/picture/testpattern.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Also used by the JPEG tests further down: the unnamed namespaces of one source file are the same
// namespace.
struct Size {
    int w, h;
};

// The buffer is sized by stride, not by width times three, so it has room for padded rows.
// Rendering is expected to depend on the frame and the row order alone, which lets tests compare
// whole buffers.
std::vector<uint8_t> Render(const rigpic::Frame& f, bool bottomUp) {
    std::vector<uint8_t> buf(static_cast<size_t>(rigpic::Rgb24Stride(f.width)) * f.height);
    rigpic::RenderRgb24(f, buf.data(), rigpic::Rgb24Stride(f.width), bottomUp);
    return buf;
}

TEST(TestPattern, FrameNumberReadsBackInEverySizeAndRowOrder) {
    const Size sizes[] = {{320, 240}, {640, 480}, {1280, 720}};
    // Covers both ends of the 32-bit range: with 0 no bit of the number is set, with 0xFFFFFFFF
    // each one is.
    const uint32_t numbers[] = {0, 1, 29, 123456, 0xFFFFFFFFu};
    for (Size s : sizes)
        for (bool bottomUp : {false, true})
            for (uint32_t n : numbers) {
                rigpic::Frame f{s.w, s.h, n, "RGB24 640x480", {}};
                auto buf = Render(f, bottomUp);
                uint32_t got = 0;
                ASSERT_TRUE(rigpic::ReadFrameNumber(buf.data(), s.w, s.h, rigpic::Rgb24Stride(s.w), bottomUp, &got))
                    << s.w << "x" << s.h << " bottomUp=" << bottomUp << " n=" << n;
                EXPECT_EQ(n, got);
            }
}

TEST(TestPattern, ReadingTheWrongRowOrderFailsTheCheck) {
    rigpic::Frame f{640, 480, 77, "YUY2", {}};
    auto buf = Render(f, true);
    uint32_t got = 0;
    // The read has to report failure here; returning true with some other number would let a
    // flipped picture pass for a valid frame.
    EXPECT_FALSE(rigpic::ReadFrameNumber(buf.data(), 640, 480, rigpic::Rgb24Stride(640), false, &got));
}

TEST(TestPattern, PictureMovesAndZoomChangesItButKeepsTheNumber) {
    rigpic::Frame f{640, 480, 10, "RGB24 640x480", {}};
    auto a = Render(f, false);
    f.number = 11;
    auto b = Render(f, false);
    EXPECT_NE(a, b);
    f.zoom = {200, 160, 120};
    auto z = Render(f, false);
    EXPECT_NE(b, z);
    uint32_t got = 0;
    ASSERT_TRUE(rigpic::ReadFrameNumber(z.data(), 640, 480, rigpic::Rgb24Stride(640), false, &got));
    EXPECT_EQ(11u, got);
    // Out-of-range zoom values show the whole frame.
    f.zoom = {50, 0, 0};
    // The zoom is the one thing that differs from the frame behind b, so equality byte by byte
    // shows that it was ignored.
    EXPECT_EQ(b, Render(f, false));
}

TEST(TestPattern, BlockJpegDecodesWithAnIndependentDecoder) {
    rigpic::Frame f{320, 240, 42, "MJPG 320x240", {}};
    auto buf = Render(f, false);
    auto jpg = rigpic::EncodeBlockJpeg(buf.data(), 320, 240, rigpic::Rgb24Stride(320));
    std::string path = ::testing::TempDir() + "rig_block.jpg";
    std::string ppm = ::testing::TempDir() + "rig_block.ppm";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()), jpg.size());
    std::string cmd = "djpeg -pnm -outfile " + ppm + " " + path + " 2>&1";
    // The test needs djpeg on the search path; if it is missing or rejects the file, the exit
    // status is not zero and the test stops here.
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    in >> magic >> w >> h >> maxv;
    // Exactly one whitespace byte separates the PPM header from the samples. Left unread, it would
    // shift each sample by one and mix up the colours.
    in.get();
    EXPECT_EQ("P6", magic);
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), rgb.size());
    // Mean colours survive: compare the decoded picture with the source.
    long diff = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The source holds blue, green, red and the PPM red, green, blue, so red at c = 0
                // is read from offset 2. Source rows are a stride apart, whereas PPM rows follow
                // one another without padding.
                int src = buf[static_cast<size_t>(y) * rigpic::Rgb24Stride(w) + 3 * x + (2 - c)];
                diff += std::abs(src - rgb[(static_cast<size_t>(y) * w + x) * 3 + c]);
            }
    EXPECT_LT(diff / (w * h * 3), 40) << "mean absolute difference too large";
    std::remove(path.c_str());
    std::remove(ppm.c_str());
}

// One pair of pixels becomes four bytes: luma, U, luma, V. White and black map to 235 and 16, the
// ends of the video luma range, and 128 is the neutral chroma of a grey pair.
TEST(TestPattern, Yuy2KeepsLumaOfWhiteAndBlack) {
    std::vector<uint8_t> bgr = {255, 255, 255, 0, 0, 0};
    std::vector<uint8_t> out(4);
    rigpic::ConvertToYuy2(bgr.data(), 2, 1, 6, out.data());
    EXPECT_EQ(235, out[0]);
    EXPECT_EQ(16, out[2]);
    EXPECT_EQ(128, out[1]);
    EXPECT_EQ(128, out[3]);
}

}  // namespace

#include "rig/picture/jpegdecode.h"
#include "still/jpeg/jpeg_encoder.h"

namespace {

// The decoder of the MJPEG stand-in against the project's encoder: the
// frame code survives, and the picture stays close to the source.
TEST(JpegDecode, DecodesTheProjectEncodersFramesInEverySize) {
    // 100x75 is not a multiple of the 8-pixel JPEG block in either direction, so it exercises the
    // partly filled blocks at the right and bottom edges.
    const Size sizes[] = {{320, 240}, {640, 480}, {1280, 720}, {100, 75}};
    for (Size s : sizes) {
        rigpic::Frame f{s.w, s.h, 4242, "MJPG", {}};
        int stride = rigpic::Rgb24Stride(s.w);
        std::vector<uint8_t> src(static_cast<size_t>(stride) * s.h);
        // The frame is rendered, decoded and read back bottom-up. The three flags belong together:
        // changing one alone compares rows from opposite ends of the picture.
        rigpic::RenderRgb24(f, src.data(), stride, true);
        JpegEncoder enc(85);
        // The buffer has the encoder's upper bound for this size; the real length comes back in n,
        // and only that many bytes go to the decoder.
        std::vector<uint8_t> jpg(JpegEncoder::MaxEncodedSize(s.w, s.h));
        size_t n = 0;
        ASSERT_TRUE(enc.EncodeImage(src.data(), jpg.data(), jpg.size(), s.w, s.h, &n));
        int w = 0, h = 0;
        ASSERT_TRUE(rigpic::JpegSize(jpg.data(), n, &w, &h));
        EXPECT_EQ(s.w, w);
        EXPECT_EQ(s.h, h);
        std::vector<uint8_t> out(src.size());
        ASSERT_TRUE(rigpic::DecodeJpeg(jpg.data(), n, out.data(), stride, true, s.w, s.h)) << s.w;
        // The largest possible sum, 255 * 1280 * 720 * 3 or about 705 million, still fits a long
        // of 32 bits, as on Windows.
        long diff = 0;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w * 3; ++x)
                diff += std::abs(src[static_cast<size_t>(y) * stride + x] - out[static_cast<size_t>(y) * stride + x]);
        EXPECT_LT(diff / (s.w * s.h * 3), 12) << s.w << "x" << s.h;
        uint32_t number = 0;
        // The smallest picture is checked for size and closeness alone; the number is read back
        // from a width of 320 up.
        if (s.w >= 320) {
            ASSERT_TRUE(rigpic::ReadFrameNumber(out.data(), s.w, s.h, stride, true, &number));
            EXPECT_EQ(4242u, number);
        }
    }
}

TEST(JpegDecode, RefusesDamagedOrForeignData) {
    std::vector<uint8_t> junk = {0xFF, 0xD8, 0xFF, 0xC2, 0, 11, 8, 0, 16, 0, 16, 1, 1, 0x11, 0};
    int w, h;
    EXPECT_FALSE(rigpic::JpegSize(junk.data(), junk.size(), &w, &h));  // progressive
    EXPECT_FALSE(rigpic::JpegSize(junk.data(), 3, &w, &h));
    // A truncated scan of a real frame fails instead of reading past the end.
    rigpic::Frame f{320, 240, 1, "X", {}};
    std::vector<uint8_t> src(static_cast<size_t>(rigpic::Rgb24Stride(320)) * 240);
    rigpic::RenderRgb24(f, src.data(), rigpic::Rgb24Stride(320), true);
    JpegEncoder enc(85);
    std::vector<uint8_t> jpg(JpegEncoder::MaxEncodedSize(320, 240));
    size_t n = 0;
    ASSERT_TRUE(enc.EncodeImage(src.data(), jpg.data(), jpg.size(), 320, 240, &n));
    std::vector<uint8_t> out(src.size());
    // Half of the data still has intact headers, so the failure has to come from the picture data
    // running out.
    EXPECT_FALSE(rigpic::DecodeJpeg(jpg.data(), n / 2, out.data(), rigpic::Rgb24Stride(320), true, 320, 240));
    // The data is whole but the size asked for is not the picture's. The output holds just
    // 320x240, so the decoder must refuse before writing rows for 640x480.
    EXPECT_FALSE(rigpic::DecodeJpeg(jpg.data(), n, out.data(), rigpic::Rgb24Stride(320), true, 640, 480));
}

}  // namespace
