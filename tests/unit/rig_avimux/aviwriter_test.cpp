// The rig's AVI writer: files it writes are read back by ffprobe (streams,
// sizes, frame counts, audio format and duration), across OpenDML extents,
// after a simulated full disk, and at the byte offsets the application's
// frame-rate fix-up patches.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "rig/avimux/aviwriter.h"

namespace {

using avimux::AviWriter;
using avimux::AviWriterOptions;

// The process id keeps test runs that share a directory apart. Within one process the name alone
// tells files apart, so each case needs its own.
std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/rig_aviwriter_" + std::to_string(::getpid()) + "_" + name + ".avi";
}

// Stores the value little-endian, lowest byte first, whatever the byte order of the host: 40
// becomes 28 00 00 00.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Fills a BITMAPINFOHEADER byte by byte. Rows are rounded up to a multiple of four bytes, which
// matters for odd widths: 161 pixels take 483 bytes, stored as 484, so 121 rows make an image size
// of 58564. The interval counts units of 100 ns.
avimux::VideoStreamFormat Rgb24(int w, int h, int64_t interval) {
    avimux::VideoStreamFormat f;
    Put32(f.bitmapInfo + 0, 40);
    Put32(f.bitmapInfo + 4, static_cast<uint32_t>(w));
    Put32(f.bitmapInfo + 8, static_cast<uint32_t>(h));
    Put16(f.bitmapInfo + 12, 1);
    Put16(f.bitmapInfo + 14, 24);
    Put32(f.bitmapInfo + 20, static_cast<uint32_t>(((w * 3 + 3) & ~3) * h));
    f.avgTimePerFrame = interval;
    return f;
}

// Builds an 18-byte WAVEFORMATEX whose last two bytes, the size of extra data, stay zero. For
// 44100 Hz stereo the block is 4 bytes and the byte rate 176400, the same numbers the layout test
// later finds in the stream header.
avimux::AudioStreamFormat Pcm16(int rate, int channels) {
    avimux::AudioStreamFormat f;
    f.waveFormat.assign(18, 0);
    uint8_t* p = f.waveFormat.data();
    Put16(p, 1);
    Put16(p + 2, static_cast<uint16_t>(channels));
    Put32(p + 4, static_cast<uint32_t>(rate));
    Put32(p + 8, static_cast<uint32_t>(rate * channels * 2));
    Put16(p + 12, static_cast<uint16_t>(channels * 2));
    Put16(p + 14, 16);
    return f;
}

// One line per stream of `ffprobe -count_frames`, as key=value maps.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
    // Error output is merged into the pipe, so a complaint by ffprobe arrives among the lines read
    // below and can fail the test. The path sits in single quotes and must not contain one itself.
    std::string cmd =
        "ffprobe -v error -count_frames -show_entries "
        "stream=index,codec_type,codec_name,width,height,sample_rate,channels,duration,nb_frames,nb_read_frames,nb_"
        "read_packets "
        "-of compact=p=0 '" +
        path + "' 2>&1";
    std::vector<std::map<std::string, std::string>> streams;
    FILE* p = popen(cmd.c_str(), "r");
    // An empty list is enough to report the failure, since the callers assert the number of
    // streams before they index into it.
    if (!p) return streams;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::map<std::string, std::string> kv;
        std::stringstream ss(line);
        std::string field;
        // A line such as codec_type=video|width=160 is cut at the bars and then at the first
        // equals sign. Values stay strings, which is why the tests compare them with
        // std::to_string of the expected number.
        while (std::getline(ss, field, '|')) {
            while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.pop_back();
            size_t eq = field.find('=');
            if (eq != std::string::npos) kv[field.substr(0, eq)] = field.substr(eq + 1);
        }
        // A line without codec_type is not a stream but a message. It is recorded as a failure and
        // reading goes on, so later messages show up too.
        if (kv.count("codec_type"))
            streams.push_back(kv);
        else
            ADD_FAILURE() << "ffprobe said: " << line;
    }
    pclose(p);
    return streams;
}

// Bytes of all audio packets ffprobe reads (it splits big PCM chunks).
uint64_t AudioBytes(const std::string& path) {
    // Prints one packet size per line. Summing them gives a figure that does not depend on how
    // ffprobe divides the chunks into packets.
    std::string cmd = "ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 '" + path + "'";
    uint64_t total = 0;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[64];
    while (std::fgets(line, sizeof line, p)) total += std::strtoull(line, nullptr, 10);
    pclose(p);
    return total;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads a little-endian value without a bounds check, so the caller has to know that the file
// reaches past off + 3. The top byte is widened before its shift because shifting it as an int
// could run into the sign bit.
uint32_t At32(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<uint32_t>(b[off]) | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
std::string Fourcc(const std::vector<uint8_t>& b, size_t off) {
    return std::string(b.begin() + off, b.begin() + off + 4);
}

// Looks at each byte offset, not just at chunk starts, so the letters would also count inside
// stream data. The recordings here rule that out: a frame is one repeated byte and the audio is
// silence.
int CountFourcc(const std::vector<uint8_t>& b, const char* id) {
    int n = 0;
    // Adding 4 on the left avoids the wrap-around that size() - 4 would give for a file shorter
    // than four bytes.
    for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], id, 4) == 0) ++n;
    return n;
}

// A disk of a fixed size: writes past it store what fits and fail with ENOSPC.
class SmallDisk : public avimux::AviOutput {
public:
    SmallDisk(const std::string& path, uint64_t capacity) : file_(path), capacity_(capacity) {}
    int32_t WriteAt(uint64_t offset, const void* data, size_t size) override {
        // A write that ends exactly at the capacity still succeeds. With 1500000 bytes of room,
        // 57600 bytes written at 1480000 leave the first 20000 on the disk and return -ENOSPC, as
        // a real disk can stop in the middle of a chunk.
        if (offset + size <= capacity_) return file_.WriteAt(offset, data, size);
        if (offset < capacity_) file_.WriteAt(offset, data, static_cast<size_t>(capacity_ - offset));
        return -ENOSPC;
    }
    // Passed on without a capacity check, so a writer can still cut off a partly stored chunk
    // after the disk is full.
    int32_t Truncate(uint64_t size) override { return file_.Truncate(size); }

private:
    avimux::StdioOutput file_;
    uint64_t capacity_;
};

// The cases below fill this by position, so the order of the fields is part of their meaning: a
// field added in the middle would shift the values after it.
struct Recording {
    int width = 160, height = 120;
    int64_t interval = 333333;  // 30 fps
    int frames = 90;
    int audioRate = 0, audioChannels = 0;  // 0: no audio stream
    uint64_t extentLimit = 1000ull * 1000 * 1000;
};

// Writes frames and (when asked) 100-ms audio buffers in capture order:
// video is stream 0 and audio stream 1, as the application connects them.
// Returns the writer's Close result.
int32_t Record(avimux::AviOutput* out, const Recording& r, uint64_t* videoChunks, uint64_t* audioChunks) {
    AviWriterOptions o;
    o.extentLimit = r.extentLimit;
    AviWriter w(out, o);
    int v = w.AddVideoStream(Rgb24(r.width, r.height, r.interval));
    int a = r.audioRate ? w.AddAudioStream(Pcm16(r.audioRate, r.audioChannels)) : -1;
    EXPECT_EQ(0, v);
    if (r.audioRate) {
        EXPECT_EQ(1, a);
    }
    // On this path the two counters are not written, so callers set them to zero beforehand. The
    // error reaches them through Close.
    if (w.Start() != 0) return w.Close();
    std::vector<uint8_t> frame(static_cast<size_t>(((r.width * 3 + 3) & ~3) * r.height));
    // Holds a tenth of a second: 44100 Hz stereo gives 4410 blocks of 4 bytes, 17640 bytes. The
    // rate should be a multiple of 10, or the division drops samples and the audio falls behind
    // the clock kept in audioTime.
    std::vector<uint8_t> audio(r.audioRate ? static_cast<size_t>(r.audioRate / 10 * r.audioChannels * 2) : 0);
    double frameSeconds = r.interval / 1e7, audioTime = 0;
    for (int i = 0; i < r.frames; ++i) {
        std::memset(frame.data(), i & 0xff, frame.size());
        // A failed write ends the recording but not the function: the counters are still taken and
        // Close still runs, which is what the full-disk test looks at.
        if (w.WriteChunk(v, frame.data(), frame.size(), true) != 0) break;
        // Audio buffers as the microphone hands them out alongside.
        bool failed = false;
        // Adds buffers until the audio has caught up with the end of the frame just written. At 30
        // fps the first buffer follows frame 0 and the next follows frame 3, whose end at 0.133 s
        // passes 0.1 s. The small margin keeps rounding in the repeated 0.1 steps from adding a
        // buffer when both times meet, as at 0.2 s with 25 fps.
        while (a >= 0 && audioTime < (i + 1) * frameSeconds - 1e-9) {
            if (w.WriteChunk(a, audio.data(), audio.size(), true) != 0) failed = true;
            audioTime += 0.1;
            if (failed) break;
        }
        if (failed) break;
    }
    *videoChunks = w.ChunksOf(v);
    *audioChunks = a >= 0 ? w.ChunksOf(a) : 0;
    return w.Close();
}

// minExtents is a lower bound, because the exact number of extents depends on where the writer
// decides to split.
struct Case {
    const char* name;
    Recording rec;
    int minExtents;
};

class AviWriterFiles : public ::testing::TestWithParam<Case> {};

TEST_P(AviWriterFiles, FfprobeReadsEveryFrameAndTheFormats) {
    const Case& c = GetParam();
    std::string path = TempPath(c.name);
    uint64_t vc = 0, ac = 0;
    {
        // The inner block destroys the output before ffprobe and ReadFile open the path, so they
        // see the finished file. The layout and full-disk tests use the same scoping.
        avimux::StdioOutput out(path);
        ASSERT_TRUE(out.IsOpen());
        ASSERT_EQ(0, Record(&out, c.rec, &vc, &ac));
    }
    EXPECT_EQ(static_cast<uint64_t>(c.rec.frames), vc);
    auto streams = Probe(path);
    ASSERT_EQ(c.rec.audioRate ? 2u : 1u, streams.size());
    EXPECT_EQ("video", streams[0]["codec_type"]);
    EXPECT_EQ("rawvideo", streams[0]["codec_name"]);
    EXPECT_EQ(std::to_string(c.rec.width), streams[0]["width"]);
    EXPECT_EQ(std::to_string(c.rec.height), streams[0]["height"]);
    EXPECT_EQ(std::to_string(c.rec.frames), streams[0]["nb_read_frames"]);
    // The interval is in 100 ns units: 90 frames of 333333 make 2.999997 seconds, hence a
    // tolerance instead of equality.
    EXPECT_NEAR(c.rec.frames * c.rec.interval / 1e7, std::atof(streams[0]["duration"].c_str()), 0.01);
    if (c.rec.audioRate) {
        EXPECT_EQ("audio", streams[1]["codec_type"]);
        EXPECT_EQ("pcm_s16le", streams[1]["codec_name"]);
        EXPECT_EQ(std::to_string(c.rec.audioRate), streams[1]["sample_rate"]);
        EXPECT_EQ(std::to_string(c.rec.audioChannels), streams[1]["channels"]);
        // The expected size comes from the chunks the writer counted: 90 frames at 30 fps go with
        // 30 buffers, and 30 * 4410 * 2 * 2 is 529200 bytes.
        EXPECT_EQ(ac * (c.rec.audioRate / 10) * c.rec.audioChannels * 2, AudioBytes(path));
        // ffprobe gives PCM no stream duration; its sample count is the header's.
        EXPECT_NEAR(ac * 0.1, std::atof(streams[1]["nb_frames"].c_str()) / c.rec.audioRate, 0.001);
    }
    auto bytes = ReadFile(path);
    // The first extent is a RIFF of type AVI and the later ones are of type AVIX, so the number of
    // extents is one more than the count. ManyExtents writes over 7 MB in extents of about 300 KB,
    // which clears its minimum of 15 with room to spare.
    EXPECT_GE(CountFourcc(bytes, "AVIX") + 1, c.minExtents);
    // The old-style index belongs to the first extent alone, however many extents follow.
    EXPECT_EQ(1, CountFourcc(bytes, "idx1"));
    if (!std::getenv("RIG_KEEP_FILES")) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Recordings, AviWriterFiles,
                         ::testing::Values(Case{"VideoOnly", {160, 120, 333333, 90, 0, 0, 1000000000ull}, 1},
                                           Case{"VideoAndStereo", {320, 240, 333333, 90, 44100, 2, 1000000000ull}, 1},
                                           Case{"OddSizeMono48k", {161, 121, 400000, 50, 48000, 1, 1000000000ull}, 1},
                                           // Extents of ~300 KB: each holds a few frames.
                                           Case{"ManyExtents", {160, 120, 333333, 120, 44100, 2, 300000ull}, 15}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The frame-rate fix-up reads and patches these offsets.
TEST(AviWriterLayout, HeadersSitAtTheOffsetsTheFixUpPatches) {
    for (bool audio : {false, true}) {
        std::string path = TempPath(audio ? "layout2" : "layout1");
        Recording r;
        r.frames = 30;
        r.interval = 400000;
        if (audio) r.audioRate = 44100, r.audioChannels = 2;
        uint64_t vc = 0, ac = 0;
        {
            avimux::StdioOutput out(path);
            ASSERT_EQ(0, Record(&out, r, &vc, &ac));
        }
        auto b = ReadFile(path);
        // Stops the test before At32 and Fourcc index a short file; the stream header fields below
        // end before this size.
        ASSERT_GT(b.size(), 32600u);
        EXPECT_EQ(audio ? 2u : 1u, At32(b, 56));
        EXPECT_EQ("strh", Fourcc(b, 100));
        EXPECT_EQ("vids", Fourcc(b, 108));
        // Scale and rate of the video stream header: 10000000 / 400000 is 25 frames per second.
        // The start at 136 is zero and the length at 140 counts frames.
        EXPECT_EQ(400000u, At32(b, 128));
        EXPECT_EQ(10000000u, At32(b, 132));
        EXPECT_EQ(0u, At32(b, 136));
        EXPECT_EQ(30u, At32(b, 140));
        EXPECT_EQ(40000u, At32(b, 32));  // microseconds per frame
        if (audio) {
            EXPECT_EQ("strh", Fourcc(b, 32480));
            EXPECT_EQ("auds", Fourcc(b, 32488));
            // For PCM the scale is the block size and the rate the byte rate, so 176400 / 4 gives
            // 44100 blocks per second. The length is in blocks too: 30 frames of 40 ms go with 12
            // buffers, or 52920 blocks.
            EXPECT_EQ(4u, At32(b, 32508));
            EXPECT_EQ(176400u, At32(b, 32512));
            EXPECT_EQ(0u, At32(b, 32516));
            EXPECT_EQ(ac * 4410u, At32(b, 32520));  // blocks
        } else {
            EXPECT_NE("strh", Fourcc(b, 32480));
        }
        // odml total frames follows the stream lists.
        size_t dmlh = audio ? 32468 + 32380 + 12 : 32468 + 12;
        EXPECT_EQ("dmlh", Fourcc(b, dmlh));
        EXPECT_EQ(30u, At32(b, dmlh + 8));
        std::remove(path.c_str());
    }
}

// A disk that fills up part-way: Close reports the error and still leaves a
// file that plays up to its last whole chunk, within the disk's size, also
// when the disk fills up in a later extent.
TEST(AviWriterFailure, FullDiskLeavesAPlayableFileUpToTheLastWholeChunk) {
    struct Full {
        const char* name;
        uint64_t capacity, extentLimit;
    };
    // A frame takes 57600 bytes, so fewer than 27 of the 200 fit into 1500000. The same capacity
    // fills up in the only extent in the first case and after several extents in the second; 20000
    // bytes end before the first stream list does.
    for (const Full& f : {Full{"full_first", 1500000, 1000000000ull}, Full{"full_later", 1500000, 300000ull},
                          Full{"full_in_headers", 20000, 1000000000ull}}) {
        SCOPED_TRACE(f.name);
        std::string path = TempPath(f.name);
        Recording r;
        r.frames = 200;
        r.audioRate = 44100;
        r.audioChannels = 2;
        r.extentLimit = f.extentLimit;
        uint64_t vc = 0, ac = 0;
        int32_t result;
        {
            SmallDisk disk(path, f.capacity);
            result = Record(&disk, r, &vc, &ac);
        }
        EXPECT_EQ(-ENOSPC, result);
        auto bytes = ReadFile(path);
        EXPECT_LE(bytes.size(), f.capacity);
        if (f.capacity < 65536) {  // not even the headers fit: nothing to play
            EXPECT_EQ(0u, vc);
            std::remove(path.c_str());
            continue;
        }
        // Both bounds matter: no frame at all would make the checks below empty, and all 200 would
        // mean that the disk never filled.
        ASSERT_GT(vc, 0u);
        ASSERT_LT(vc, 200u);
        auto streams = Probe(path);
        ASSERT_EQ(2u, streams.size());
        EXPECT_EQ(std::to_string(vc), streams[0]["nb_read_frames"]);
        EXPECT_EQ(ac * 4410 * 4, AudioBytes(path));
        // The frame count in the header has to match what was really stored, so Close must still
        // bring the headers up to date after the failed write.
        EXPECT_EQ(vc, At32(bytes, 140));
        std::remove(path.c_str());
    }
}

}  // namespace
