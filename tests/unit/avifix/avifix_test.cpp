// Frame-rate fix-up on crafted capture files: the measured rate, which time
// base wins, and that nothing but the video scale ever changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capfile/avifix.h"
#include "tests/unit/avifix/avifix_case.h"

using namespace avifixcase;

namespace {

// Crafted files go to disk, FixAviFrameRate runs on them, and the bytes read back are compared
// with those written. Cases builds the table from Video and Audio headers and CraftedFiles walks
// it; two smaller tests cover the reported rate and a file that cannot be opened. The expected
// scale is rate * seconds / frames, cut to an integer, with the seconds taken from a usable sound
// header or else from the recording time.
std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
#ifdef _WIN32
    if (!dir) dir = std::getenv("TEMP");
#endif
    std::string base = dir ? dir : "/tmp";
    return base + "/tessarin_avifix_" + name + "_" + std::to_string(static_cast<long>(std::rand()));
}

// expectScale counts only when expectWrite is true; the cases that expect no write leave it 0.
struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t recordingMs;
    bool expectWrite;
    uint32_t expectScale;
};

// Large enough for MakeFile to place the second header, which needs 32528 bytes.
const size_t kTwoStreamSize = 33000;

// The default scale is already the one expected at 30 frames per second, so in those cases
// outcome.written, not the bytes, shows that a write took place.
Header Video(uint32_t start, uint32_t length, uint32_t rate = 10000000, uint32_t scale = 333333) {
    Header h;
    h.scale = scale;
    h.rate = rate;
    h.start = start;
    h.length = length;
    return h;
}

Header Audio(uint32_t scale, uint32_t rate, uint32_t start, uint32_t length, const char* type = "auds") {
    Header h;
    h.type = type;
    h.scale = scale;
    h.rate = rate;
    h.start = start;
    h.length = length;
    return h;
}

std::vector<Case> Cases() {
    // With 250 frames these 10 s give 10000000 * 10 / 250 = 400000. The 12345 ms passed along with
    // them would give 493800, so the result shows which time base was used.
    const Header pcm = Audio(4, 176400, 0, 441000);  // 10 s of 44.1 kHz stereo
    const Header notAudio = Audio(4, 176400, 0, 441000, "txts");
    const Header zeroLength = Audio(4, 176400, 0, 0);
    const Header zeroScale = Audio(0, 176400, 0, 441000);
    const Header zeroRate = Audio(4, 0, 0, 441000);
    // The recording time is no fallback here: its 10 s would give 333333, but the case expects no
    // write.
    const Header midi = Audio(8, 4, 0, 100);  // rate / scale is 0 as an integer: no finite time base
    // The wrong-tag headers are otherwise valid 30 fps video, so the tag alone must stop the
    // fix-up.
    Header wrongId = Video(0, 300);
    wrongId.id = "strf";
    Header wrongType = Video(0, 300);
    wrongType.type = "auds";
    // 300 frames in 10 s give 10000000 * 10 / 300 = 333333. VideoStartCounts reaches the same 300
    // as start 50 plus length 250; the length alone would give 400000.
    std::vector<Case> c = {
        {"VideoOnly30fps", MakeFile(4096, 1, Video(0, 300), nullptr), 10000, true, 333333},
        {"VideoWithPcmAudioFollowsTheSound", MakeFile(kTwoStreamSize, 2, Video(0, 250), &pcm), 12345, true, 400000},
        {"VideoStartCounts", MakeFile(4096, 1, Video(50, 250), nullptr), 10000, true, 333333},
        {"SecondHeaderNotAudioUsesRecordingTime", MakeFile(kTwoStreamSize, 2, Video(0, 300), &notAudio), 10000, true,
         333333},
        {"AudioLengthZeroUsesRecordingTime", MakeFile(kTwoStreamSize, 2, Video(0, 300), &zeroLength), 10000, true,
         333333},
        {"AudioScaleZeroUsesRecordingTime", MakeFile(kTwoStreamSize, 2, Video(0, 300), &zeroScale), 10000, true,
         333333},
        {"AudioRateZeroUsesRecordingTime", MakeFile(kTwoStreamSize, 2, Video(0, 300), &zeroRate), 10000, true, 333333},
        {"AudioRateBelowScaleWritesNothing", MakeFile(kTwoStreamSize, 2, Video(0, 300), &midi), 10000, false, 0},
        {"RecordingTimeZeroCountsAsOneSecond", MakeFile(4096, 1, Video(0, 30), nullptr), 0, true, 333333},
        {"ThreeStreamsReadOnlyTheFirst", MakeFile(kTwoStreamSize, 3, Video(0, 300), &pcm), 10000, true, 333333},
        {"TwoStreamsButFileEndsBeforeTheSecond", MakeFile(4096, 2, Video(0, 300), nullptr), 10000, false, 0},
        {"WrongChunkIdWritesNothing", MakeFile(4096, 1, wrongId, nullptr), 10000, false, 0},
        {"WrongStreamTypeWritesNothing", MakeFile(4096, 1, wrongType, nullptr), 10000, false, 0},
        {"NoFramesWritesNothing", MakeFile(4096, 1, Video(0, 0), nullptr), 10000, false, 0},
        {"VideoRateZeroWritesNothing", MakeFile(4096, 1, Video(0, 300, 0), nullptr), 10000, false, 0},
        // 1 frame in 4,000,000 s: 4e13 would be cut to another number in 32 bits.
        {"ScalePast32BitsIsNotWritten", MakeFile(4096, 1, Video(0, 1), nullptr), 4000000000u, false, 0},
        {"ShorterThanTheVideoHeader", MakeFile(147, 1, Video(0, 300), nullptr), 10000, false, 0},
        {"ShorterThanTheStreamCount", MakeFile(40, 1, Video(0, 300), nullptr), 10000, false, 0},
        {"EmptyFile", {}, 10000, false, 0},
    };
    return c;
}

TEST(AviFrameRateFix, CraftedFiles) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath(c.name);
        ASSERT_TRUE(WriteFile(path, c.file));
        AviFixOutcome outcome;
        EXPECT_EQ(FixAviFrameRate(path.c_str(), c.recordingMs, &outcome), 1);
        const std::vector<uint8_t> after = ReadFile(path);
        // Removed before the ASSERT lines, which leave the test at once and would otherwise leave
        // the file behind.
        std::remove(path.c_str());
        // Must hold before the loop, which indexes both buffers by the size of after.
        ASSERT_EQ(after.size(), c.file.size());
        EXPECT_EQ(outcome.written, c.expectWrite);
        for (size_t i = 0; i < after.size(); ++i) {
            // Bytes 128 to 131 are the video scale. They are passed over only where a write is
            // expected; elsewhere they must match as well.
            if (c.expectWrite && i >= 128 && i < 132) continue;
            ASSERT_EQ(after[i], c.file[i]) << "byte " << i << " changed";
        }
        if (c.expectWrite) {
            EXPECT_EQ(Get32(after, 128), c.expectScale);
            EXPECT_EQ(outcome.newScale, c.expectScale);
            // The main header's frame period, the rate and the length stay.
            EXPECT_EQ(Get32(after, 132), Get32(c.file, 132));
            // 140 is the video header's length field, 100 + 40.
            EXPECT_EQ(Get32(after, 140), Get32(c.file, 140));
            EXPECT_EQ(Get32(after, 32), Get32(c.file, 32));
        }
    }
}

TEST(AviFrameRateFix, MeasuredRateIsReported) {
    const Header pcm = Audio(4, 176400, 0, 441000);
    const std::string path = TempPath("rate");
    ASSERT_TRUE(WriteFile(path, MakeFile(kTwoStreamSize, 2, Video(0, 250), &pcm)));
    AviFixOutcome outcome;
    // 250 frames in 999 ms would be about 250 per second; 25 shows that the 10 s of sound decide.
    EXPECT_EQ(FixAviFrameRate(path.c_str(), 999, &outcome), 1);
    std::remove(path.c_str());
    EXPECT_FLOAT_EQ(outcome.measuredRate, 25.0f);
}

TEST(AviFrameRateFix, FileThatCannotBeOpenedReturnsZero) {
    // The directory in this path is not created, so opening the file for the fix-up has to fail.
    const std::string missing = TempPath("missing") + "/none.avi";
    EXPECT_EQ(FixAviFrameRate(missing.c_str(), 10000), 0);
}

}  // namespace
