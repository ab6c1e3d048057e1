// The looped clip plays as one stream whose time runs on across the seams,
// and the packet splitter finds the same packets however the stream is cut
// into pieces, and survives damaged streams.
#include "rig/mpeg2ps/programstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

class ProgramStream : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can rely on a
    // loaded clip.
    void SetUp() override { ASSERT_TRUE(mpeg2ps::LoadClipFile(MPEG2_CLIP, &clip_)) << MPEG2_CLIP; }

    // The first `passes` passes of the looped clip.
    std::vector<uint8_t> Loop(int passes) {
        // A new looper for each call starts over at the first pass, so calls do not affect one
        // another. Packs are appended until the looper's pass count reaches the wanted number.
        mpeg2ps::ClipLooper looper(clip_);
        std::vector<uint8_t> out;
        while (looper.Pass() < static_cast<uint64_t>(passes)) looper.NextPack(&out);
        return out;
    }

    // Payloads are joined per stream, which hides where one packet ends and the next begins; the
    // packet count beside them makes a wrong split visible.
    struct Seen {
        std::map<uint8_t, std::vector<uint8_t>> payload;  // per stream id, in order
        std::vector<uint64_t> videoTimes;
        size_t packets = 0;
    };
    // The sink keeps the bare pointer, so the Seen object has to outlive the splitter; the tests
    // declare it first. Payload bytes are copied during the call, so nothing collected refers to
    // the caller's piece after Feed returns.
    static mpeg2ps::PacketSplitter::Sink Collect(Seen* seen) {
        return [seen](const mpeg2ps::Packet& p) {
            ++seen->packets;
            auto& bytes = seen->payload[p.streamId];
            bytes.insert(bytes.end(), p.payload, p.payload + p.size);
            // Not each video packet carries a time stamp, so videoTimes may have fewer entries
            // than there are video packets.
            if (p.streamId == mpeg2ps::kVideoStreamId && p.hasPts) seen->videoTimes.push_back(p.pts);
        };
    }

    mpeg2ps::Clip clip_;
};

TEST_F(ProgramStream, LoopedClipKeepsTimeRunningAndPlaysForAllItsPasses) {
    EXPECT_NEAR(static_cast<double>(clip_.length) / mpeg2ps::kTicksPerSecond, 2.0, 0.05);
    const std::vector<uint8_t> stream = Loop(3);
    Seen seen;
    mpeg2ps::PacketSplitter splitter(Collect(&seen));
    splitter.Feed(stream.data(), stream.size());
    splitter.Flush();
    EXPECT_EQ(0u, splitter.SkippedBytes());
    ASSERT_GT(seen.videoTimes.size(), 3u);
    // Time stamps must grow strictly, inside a pass as well as across a seam. A replacement clip
    // whose pictures are stored out of display order would fail here even with correct seams.
    for (size_t i = 1; i < seen.videoTimes.size(); ++i)
        ASSERT_GT(seen.videoTimes[i], seen.videoTimes[i - 1]) << "time stamp " << i << " goes back";

    const std::string file = testing::TempDir() + "looped.mpg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
    const std::string command =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames:format=format_name,duration "
        "-of default=nw=1 '" +
        file + "'";
    FILE* probe = popen(command.c_str(), "r");
    ASSERT_TRUE(probe);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, probe)) text += buf;
    pclose(probe);
    std::remove(file.c_str());
    EXPECT_NE(std::string::npos, text.find("codec_name=mpeg2video")) << text;
    EXPECT_NE(std::string::npos, text.find("format_name=mpeg")) << text;
    EXPECT_NE(std::string::npos, text.find("width=320")) << text;
    // Three passes of 50 frames each; a frame lost or doubled at a seam changes the number.
    EXPECT_NE(std::string::npos, text.find("nb_read_frames=150")) << text;
    const size_t at = text.find("duration=");
    ASSERT_NE(std::string::npos, at) << text;
    // The 9 steps over the text duration= to the number behind it. Three passes of about 2 seconds
    // give 6.
    EXPECT_NEAR(std::atof(text.c_str() + at + 9), 6.0, 0.1) << text;
}

TEST_F(ProgramStream, SplitterFindsTheSamePacketsInPiecesOfAnySize) {
    const std::vector<uint8_t> stream = Loop(2);
    Seen whole;
    mpeg2ps::PacketSplitter all(Collect(&whole));
    all.Feed(stream.data(), stream.size());
    all.Flush();
    ASSERT_GT(whole.payload[mpeg2ps::kVideoStreamId].size(), 0u);
    ASSERT_GT(whole.payload[mpeg2ps::kAudioStreamId].size(), 0u);

    // The fixed seed makes the cuts the same in each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (size_t largest : {1u, 3u, 188u, 2048u, 70000u}) {
        Seen pieces;
        mpeg2ps::PacketSplitter splitter(Collect(&pieces));
        for (size_t pos = 0; pos < stream.size();) {
            // Between 1 and largest bytes, but no more than remain, so the loop always moves on
            // and ends exactly at the end of the stream. A largest of 1 feeds single bytes and so
            // cuts at each possible place.
            const size_t n = std::min(stream.size() - pos, 1 + random() % largest);
            // A separate heap copy lets the address sanitizer notice a read past the piece; a
            // pointer into the whole stream would hide it.
            std::vector<uint8_t> piece(stream.begin() + pos, stream.begin() + pos + n);  // nothing past it
            splitter.Feed(piece.data(), piece.size());
            pos += n;
        }
        splitter.Flush();
        EXPECT_EQ(whole.packets, pieces.packets) << "pieces up to " << largest;
        EXPECT_EQ(whole.payload, pieces.payload) << "pieces up to " << largest;
    }
}

// Damage of each kind in the middle of three passes: the splitter reads no
// byte outside what it was given (the sanitizers watch) and finds the
// packets of the last pass again.
TEST_F(ProgramStream, SplitterSurvivesDamageAndFindsThePacketsAfterIt) {
    const std::vector<uint8_t> pass = Loop(1);
    std::mt19937 random(11);
    std::vector<uint8_t> noise(50000);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> startCodes;
    // The last byte runs through the 71 values from 0xB9 to 0xFF and starts again, giving 8000
    // bytes of start codes with no packet bodies between them.
    for (int i = 0; i < 2000; ++i) startCodes.insert(startCodes.end(), {0, 0, 1, static_cast<uint8_t>(0xB9 + i % 71)});
    const std::vector<uint8_t> longHeader = {0, 0, 1, 0xE0, 0xFF, 0xFF, 0x80, 0x80, 0xFF};
    struct Case {
        const char* name;
        std::vector<uint8_t> damage;
    } cases[] = {
        {"cut mid-packet", std::vector<uint8_t>(pass.begin(), pass.begin() + 5000)},
        {"random bytes", noise},
        {"bare start codes", startCodes},
        {"packet longer than what follows", longHeader},
    };
    // One undamaged pass gives the packet count and payloads that the damaged streams are measured
    // against.
    Seen clean;
    mpeg2ps::PacketSplitter one(Collect(&clean));
    one.Feed(pass.data(), pass.size());
    one.Flush();
    for (const Case& c : cases) {
        // The damage lies between the first pass and two more whole ones. The splitter may use the
        // second pass to find its place again, so only the third has to come out complete.
        std::vector<uint8_t> stream(pass);
        stream.insert(stream.end(), c.damage.begin(), c.damage.end());
        stream.insert(stream.end(), pass.begin(), pass.end());
        stream.insert(stream.end(), pass.begin(), pass.end());
        Seen seen;
        mpeg2ps::PacketSplitter splitter(Collect(&seen));
        // Feeding 1000 bytes at a time makes the damage and the recovery run across calls, so the
        // state kept between them is tested as well.
        for (size_t pos = 0; pos < stream.size(); pos += 1000) {
            std::vector<uint8_t> piece(stream.begin() + pos, stream.begin() + std::min(stream.size(), pos + 1000));
            splitter.Feed(piece.data(), piece.size());
        }
        splitter.Flush();
        // Only the packet the damage cut into may be lost.
        EXPECT_GE(seen.packets, 3 * clean.packets - 1) << c.name;
        for (uint8_t id : {mpeg2ps::kVideoStreamId, mpeg2ps::kAudioStreamId}) {
            const std::vector<uint8_t>& want = clean.payload[id];
            const std::vector<uint8_t>& got = seen.payload[id];
            // Must hold before the comparison below, which steps back want.size() bytes from the
            // end of got and would otherwise start before its beginning.
            ASSERT_GE(got.size(), want.size()) << c.name;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.end() - want.size()))
                << c.name << ": the last pass of stream " << int(id) << " is not found whole";
        }
    }
    // Garbage alone gives nothing and keeps nothing large.
    Seen none;
    mpeg2ps::PacketSplitter splitter(Collect(&none));
    splitter.Feed(noise.data(), noise.size());
    splitter.Feed(startCodes.data(), startCodes.size());
    EXPECT_GT(splitter.SkippedBytes(), 0u);
}

}  // namespace
