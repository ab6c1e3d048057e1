// Digital zoom steps, the centred window and the scrolling text's offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/zoommath.h"

namespace {

TEST(Zoom, StepsClampAndCentreTheWindow) {
    struct Case {
        bool readOk;
        uint32_t read;
        int direction;
        int want;
        uint32_t origin;
    } cases[] = {
        {true, 400, 2, 400, (180u << 16) | 240u},  // at the top stays at the top
        {true, 100, 1, 100, 0u},                   // at the bottom stays at the bottom
        {true, 50, 2, 101, (2u << 16) | 3u},       // an out-of-range value counts as 100
        {true, 500, 1, 100, 0u},
        {false, 300, 2, 101, (2u << 16) | 3u},  // a failed read starts from 100
        {true, 201, 1, 200, (120u << 16) | 160u},
        {true, 150, 7, 150, (80u << 16) | 107u},  // an unknown direction keeps the value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.read) + " dir " + std::to_string(c.direction));
        const int z = StepZoomValue(c.direction, ZoomFromRegister(c.readOk, c.read));
        EXPECT_EQ(c.want, z);
        EXPECT_EQ(c.origin, ZoomWindowOrigin(z));
    }
}

// Raising the factor magnifies the picture: that step says "Zoom In".
TEST(Zoom, OverlayLabelSaysZoomInWhileMagnifying) {
    char text[32];
    FormatZoomLabel(text, sizeof text, 150, 1);
    EXPECT_STREQ("Zoom Out: 1.50", text);
    FormatZoomLabel(text, sizeof text, 405, 2);
    EXPECT_STREQ("Zoom In: 4.00", text);
    FormatZoomLabel(text, sizeof text, 101, 2);
    EXPECT_STREQ("Zoom In: 1.01", text);
}

// Runs ticks with the pane overflowing at the offsets in full.
std::vector<int> Ticks(int mode, int ticks, int textLength, int fullAt) {
    std::vector<int> offsets;
    int offset = 0, forward = 1;
    for (int i = 0; i < ticks; ++i) {
        bool measure = false;
        offset = NextScrollOffset(mode, offset, offset >= fullAt, textLength, &forward, &measure);
        offsets.push_back(offset);
    }
    return offsets;
}

TEST(ScrollingText, Modes) {
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0, 1, 2, 3, 0}), Ticks(2, 8, 10, 3));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 2, 1, 0, 1, 2, 3, 2}), Ticks(3, 10, 10, 3));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Ticks(4, 3, 10, 3));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Ticks(0, 3, 10, 3));
    // 700 characters never move: the blanks would not fit.
    EXPECT_EQ((std::vector<int>{0, 0, 0}), Ticks(2, 3, 700, 1000));
    EXPECT_EQ((std::vector<int>{1, 0, 1}), Ticks(2, 3, 698, 1000));
}

TEST(ScrollingText, RestartModeMeasuresWhenStartingOver) {
    int forward = 1;
    bool measure = false;
    EXPECT_EQ(1, NextScrollOffset(1, 0, false, 5, &forward, &measure));
    EXPECT_TRUE(measure);
    EXPECT_EQ(2, NextScrollOffset(1, 1, false, 5, &forward, &measure));
    EXPECT_FALSE(measure);
    EXPECT_EQ(0, NextScrollOffset(1, 9, true, 5, &forward, &measure));
    EXPECT_FALSE(measure);
}

}  // namespace
