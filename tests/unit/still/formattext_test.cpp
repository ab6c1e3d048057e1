// The format list texts and what is read back from them when an entry is
// chosen, and the bound of the per-format frame interval record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "still/formattext.h"

namespace {

// Turns a refusal into a text no real entry has, so that one string comparison covers both
// outcomes. An entry takes 17 characters and a terminator, well within the buffer.
std::string Preview(int w, int h, PreviewKind k) {
    char buf[32];
    if (!FormatPreviewEntry(buf, sizeof buf, w, h, k)) return "<none>";
    return buf;
}

TEST(FormatText, PreviewEntriesPadSizesToFourColumnsAndReadBack) {
    struct Case {
        int w, h;
        PreviewKind k;
        const char* text;
    } cases[] = {
        {640, 480, PreviewKind::Jpg, " 640 x  480 - JPG"}, {1280, 720, PreviewKind::Yuv, "1280 x  720 - YUV"},
        {320, 240, PreviewKind::Rgb, " 320 x  240 - RGB"}, {9999, 9999, PreviewKind::Rgb, "9999 x 9999 - RGB"},
        {1, 2, PreviewKind::Yuv, "   1 x    2 - YUV"},
    };
    // Each entry goes both ways: the sizes must give the text, and the text must give back the
    // same sizes and kind. 9999 is the largest number that fits the four columns.
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, Preview(c.w, c.h, c.k));
        int w = 0, h = 0;
        PreviewKind k = PreviewKind::None;
        ASSERT_TRUE(ParsePreviewEntry(c.text, &w, &h, &k)) << c.text;
        EXPECT_EQ(c.w, w);
        EXPECT_EQ(c.h, h);
        EXPECT_EQ(c.k, k);
    }
}

TEST(FormatText, SizesThatDoNotFitTheLayoutGetNoEntry) {
    EXPECT_EQ("<none>", Preview(10000, 480, PreviewKind::Rgb));
    EXPECT_EQ("<none>", Preview(640, 12345, PreviewKind::Rgb));
    EXPECT_EQ("<none>", Preview(0, 480, PreviewKind::Rgb));
    EXPECT_EQ("<none>", Preview(640, -480, PreviewKind::Rgb));
    EXPECT_EQ("<none>", Preview(640, 480, PreviewKind::None));
    // Eight bytes cannot hold the 18 an entry needs with its terminator, so the call must refuse
    // instead of leaving a shortened text that looks like an entry.
    char tiny[8];
    EXPECT_FALSE(FormatPreviewEntry(tiny, sizeof tiny, 640, 480, PreviewKind::Rgb));
}

TEST(FormatText, TextsOfAnotherLayoutAreRefusedNotMisread) {
    const char* refused[] = {
        "10000 x 480 - RGB",    // five-digit width shifts everything
        "12345 x  480 - RGB",   // as printed with %4d
        " 640 x 12345 - RGB",   // five-digit height
        " 640 x  480 - NV1",    // unknown kind
        " 640 x  480 - RGB24",  // trailing text
        " 640 x  480 - RG",     // cut short
        " 640 x  4 0 - RGB",    // space inside a field
        "    x  480 - RGB",     // empty width
        "   0 x  480 - RGB",    // zero size
        " 640 *  480 - RGB",    // wrong separator
        "-640 x  480 - RGB",    // sign
        "",
        nullptr,
    };
    for (const char* text : refused) {
        // No accepted text yields -7, so finding it unchanged afterwards shows that a refused text
        // leaves the caller's sizes alone.
        int w = -7, h = -7;
        PreviewKind k = PreviewKind::Rgb;
        EXPECT_FALSE(ParsePreviewEntry(text, &w, &h, &k)) << (text ? text : "(null)");
        EXPECT_EQ(-7, w);
        EXPECT_EQ(-7, h);
    }
}

// The rate is 10000000 divided by the interval, rounded down: 333333 gives 30.00003 and so 30,
// while 333334 gives 29.99994 and so 29. Zero and negative intervals print as 0 instead of being
// divided by. Rates are padded to two columns, and three digits simply take more room.
TEST(FormatText, FrameRatesTruncate) {
    struct Case {
        long long interval;
        const char* text;
    } cases[] = {{333333, "30 fps"},  {333334, "29 fps"},  {666666, "15 fps"}, {400000, "25 fps"}, {1000000, "10 fps"},
                 {2000000, " 5 fps"}, {100000, "100 fps"}, {0, " 0 fps"},      {-5, " 0 fps"}};
    for (const Case& c : cases) {
        char buf[32];
        FormatFrameRate(buf, sizeof buf, c.interval);
        EXPECT_STREQ(c.text, buf) << c.interval;
    }
}

// Unlike preview entries, these are not padded and keep a negative height as it is. The list text
// is the default style; the menu text adds the file type, which is .JPG for MJPG and .BMP for the
// other two kinds.
TEST(FormatText, StillEntriesInTheListAndInTheMenu) {
    const struct Case {
        int width, height;
        PreviewKind kind;
        const char* list;
        const char* menu;
    } cases[] = {{640, 480, PreviewKind::Rgb, "640 x 480 - RGB24", "640 x 480 - (.BMP)RGB24"},
                 {1280, 720, PreviewKind::Yuv, "1280 x 720 - YUY2", "1280 x 720 - (.BMP)YUY2"},
                 {1280, 720, PreviewKind::Jpg, "1280 x 720 - MJPG", "1280 x 720 - (.JPG)MJPG"},
                 {640, -480, PreviewKind::Rgb, "640 x -480 - RGB24", "640 x -480 - (.BMP)RGB24"}};
    for (const Case& c : cases) {
        char buf[64];
        FormatStillEntry(buf, sizeof buf, c.width, c.height, c.kind);
        EXPECT_STREQ(c.list, buf);
        FormatStillEntry(buf, sizeof buf, c.width, c.height, c.kind, StillTextStyle::Menu);
        EXPECT_STREQ(c.menu, buf);
    }
}

TEST(FrameIntervals, ARecordKeepsTenAndNeverWritesPastItself) {
    // The record sits on the heap on its own, so a write past it is caught
    // by the address sanitizer; the guard after the last kept interval in a
    // two-record table shows the neighbour untouched.
    std::vector<int64_t> device;
    // Each interval is different, so a value that is skipped, repeated or out of order shows up in
    // the comparison below.
    for (int i = 0; i < 25; ++i) device.push_back(333333 + i);
    std::unique_ptr<FrameRateRecord[]> table(new FrameRateRecord[2]());
    table[1].count = 77;
    table[1].intervals[0] = 42;
    // The first intervals of the device are kept and the surplus is dropped; the stored count is
    // the number kept, not the 25 offered.
    StoreFrameIntervals(&table[0], static_cast<long>(device.size()), device.data());
    EXPECT_EQ(kMaxFrameIntervals, table[0].count);
    for (int i = 0; i < kMaxFrameIntervals; ++i) EXPECT_EQ(device[i], table[0].intervals[i]);
    EXPECT_EQ(77, table[1].count);
    EXPECT_EQ(42, table[1].intervals[0]);
}

TEST(FrameIntervals, KeepsOnlyRatesAndTheDevicesOrder) {
    FrameRateRecord r;
    const int64_t mixed[] = {666666, 0, 333333, -1, 1000000};
    StoreFrameIntervals(&r, 5, mixed);
    // Zero and negative intervals are left out and the rest close up: the entries at positions 0,
    // 2 and 4 of the input land at 0, 1 and 2.
    ASSERT_EQ(3, r.count);
    EXPECT_EQ(666666, r.intervals[0]);
    EXPECT_EQ(333333, r.intervals[1]);
    EXPECT_EQ(1000000, r.intervals[2]);
    // The record still holds three intervals from the call before, so a count of 0 shows that an
    // unusable length clears it. The null pointer below must give the same result although its
    // length says 4.
    StoreFrameIntervals(&r, -3, mixed);
    EXPECT_EQ(0, r.count);
    StoreFrameIntervals(&r, 4, nullptr);
    EXPECT_EQ(0, r.count);
}

}  // namespace
