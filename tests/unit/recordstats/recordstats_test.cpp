// The recording statistics exactly as the status bar shows them.
#include <gtest/gtest.h>

#include <string>

#include "graph/recordstats.h"

namespace {

// These tests pin the exact text that the two statistics formatters write, using tables of inputs
// and expected strings. Each row gets a fresh buffer, and the whole string is compared, so spacing
// and the unit words count too. Tenths of a second are cut off, not rounded: 10950 ms must read
// 10.9sec, and 99 ms must read 0.0sec.
TEST(RecordStats, RunningText) {
    struct Case {
        long frames, dropped;
        uint32_t ms;
        const char* want;
    } cases[] = {
        {300, 2, 10050, "Captured 300 frames (2 dropped) 10.0sec"},
        {327, 0, 10950, "Captured 327 frames (0 dropped) 10.9sec"},
        {0, 0, 0, "Captured 0 frames (0 dropped) 0.0sec"},
        {1, 0, 99, "Captured 1 frames (0 dropped) 0.0sec"},
    };
    for (const Case& c : cases) {
        char text[256];
        FormatRunningStats(text, sizeof text, c.frames, c.dropped, c.ms);
        EXPECT_EQ(std::string(c.want), text);
    }
}

// Rates are cut off as well: 2997 frames in 100 seconds is 29.97 but must show 29.9 fps. Dropped
// frames are reported without lowering the rate, and zero elapsed time must give zero rates.
TEST(RecordStats, FinalText) {
    struct Case {
        long frames, dropped;
        uint32_t ms;
        long frameSize;
        const char* want;
    } cases[] = {
        // 640x480 RGB24 at 30 frames a second.
        {300, 0, 10000, 921600, "Captured 300 frames in 10.0 sec (0 dropped): 30.0 fps 27.648 Meg/sec"},
        // Three digits after the point, leading zeros kept: 2,045,000 and
        // 2,005,000 bytes a second, then 29,970.
        {10, 1, 1000, 204500, "Captured 10 frames in 1.0 sec (1 dropped): 10.0 fps 2.045 Meg/sec"},
        {10, 0, 1000, 200500, "Captured 10 frames in 1.0 sec (0 dropped): 10.0 fps 2.005 Meg/sec"},
        {2997, 3, 100000, 1000, "Captured 2997 frames in 100.0 sec (3 dropped): 29.9 fps 0.029 Meg/sec"},
        {25, 0, 1234, 4000, "Captured 25 frames in 1.2 sec (0 dropped): 20.2 fps 0.081 Meg/sec"},
        {0, 0, 0, 921600, "Captured 0 frames in 0.0 sec (0 dropped): 0.0 fps 0.000 Meg/sec"},
    };
    for (const Case& c : cases) {
        char text[256];
        FormatFinalStats(text, sizeof text, c.frames, c.dropped, c.ms, c.frameSize);
        EXPECT_EQ(std::string(c.want), text);
    }
}

}  // namespace
