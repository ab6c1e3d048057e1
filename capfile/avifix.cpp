// Frame-rate fix-up of a finished AVI recording. The multiplexer puts the
// main header and the first stream's header list first and, with two
// streams, the second stream's header chunk at byte 32480; the fix-up reads
// those places only and writes nothing unless both the chunk id and the
// stream type say it is looking at a video stream header.
#include "capfile/avifix.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/trace.h"

namespace {
const long kStreamsOffset = 56;
const long kVideoHeaderOffset = 100;
const long kVideoScaleOffset = 128;
const long kAudioHeaderOffset = 32480;
const size_t kHeaderBlock = 48;  // chunk id, chunk size, first 40 bytes of the stream header

uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct StreamHeader {
    uint32_t scale = 0, rate = 0, start = 0, length = 0;
};

// Takes the four timing fields when block is a "strh" chunk of the given
// stream type.
bool ParseStreamHeader(const unsigned char* block, const char* type, StreamHeader* h) {
    if (std::memcmp(block, "strh", 4) != 0 || std::memcmp(block + 8, type, 4) != 0) return false;
    h->scale = Le32(block + 28);
    h->rate = Le32(block + 32);
    h->start = Le32(block + 36);
    h->length = Le32(block + 40);
    return true;
}

size_t ReadAt(FILE* f, long offset, void* buffer, size_t size) {
    if (std::fseek(f, offset, SEEK_SET) != 0) return 0;
    return std::fread(buffer, size, 1, f);
}
}  // namespace

uint32_t RecordingTimeMs(uint32_t startMs, uint32_t firstFrameMs, uint32_t stopMs) {
    const uint32_t whole = stopMs - startMs;
    if (firstFrameMs == 0 || firstFrameMs - startMs > whole) return whole;
    return stopMs - firstFrameMs;
}

int FixAviFrameRate(const char* path, uint32_t recordingMs, AviFixOutcome* outcome) {
    AviFixOutcome local;
    AviFixOutcome& out = outcome ? *outcome : local;
    out = AviFixOutcome();
    if (recordingMs == 0) recordingMs = 1000;
    Trace("update CaptureFile Framerate start\n");

    FILE* f = std::fopen(path, "r+b");
    if (!f) return 0;

    unsigned char streams[4];
    const size_t got = ReadAt(f, kStreamsOffset, streams, sizeof streams);
    if (got != 1) {
        Trace("Offset_Main_Stream read len not match ,[%d]!=sizeof(DWORD)", static_cast<int>(got));
        std::fclose(f);
        return 1;
    }
    const uint32_t dwStreams = Le32(streams);

    unsigned char block[kHeaderBlock];
    if (ReadAt(f, kVideoHeaderOffset, block, sizeof block) != 1) {
        Trace("read video error");
        std::fclose(f);
        return 1;
    }
    StreamHeader video;
    if (ParseStreamHeader(block, "vids", &video)) {
        Trace("Get Video Header-->Scale[%d],Rate[%d],Start[%d],Length[%d],TotalTime[%d]\n", int(video.scale),
              int(video.rate), int(video.start), int(video.length), int(recordingMs));
    }
    const double frames = double(video.start) + double(video.length);

    float timeBase = static_cast<float>(recordingMs / 1000.0);
    if (dwStreams == 2) {
        if (ReadAt(f, kAudioHeaderOffset, block, sizeof block) != 1) {
            Trace("read Audio error");
            std::fclose(f);
            return 1;
        }
        StreamHeader audio;
        if (ParseStreamHeader(block, "auds", &audio)) {
            Trace("Get Audio Header-->Scale[%d],Rate[%d],Start[%d],Length[%d]\n", int(audio.scale), int(audio.rate),
                  int(audio.start), int(audio.length));
            // The inner division is an integer one: the sample rate of PCM.
            if (audio.length != 0 && audio.scale != 0 && audio.rate != 0) {
                timeBase =
                    static_cast<float>((double(audio.start) + double(audio.length)) / double(audio.rate / audio.scale));
            }
        }
    }

    const float rate = static_cast<float>(frames / timeBase);
    out.measuredRate = rate;
    const double scale = std::trunc(double(video.rate) / double(rate));
    // No video header, no frames or no time gives no finite scale; a scale
    // past 32 bits would be a different number once cut, so neither is
    // written.
    if (!std::isfinite(scale) || scale < 1.0 || scale > 4294967295.0) {
        std::fclose(f);
        return 1;
    }
    out.newScale = static_cast<uint32_t>(scale);

    const unsigned char bytes[4] = {
        static_cast<unsigned char>(out.newScale), static_cast<unsigned char>(out.newScale >> 8),
        static_cast<unsigned char>(out.newScale >> 16), static_cast<unsigned char>(out.newScale >> 24)};
    size_t put = 0;
    if (std::fseek(f, kVideoScaleOffset, SEEK_SET) == 0) put = std::fwrite(bytes, sizeof bytes, 1, f);
    if (std::fflush(f) != 0) put = 0;
    if (put != 1) {
        Trace("Offset_video_Scale write len not match ,[%d]!=sizeof(DWORD)", static_cast<int>(put));
    } else {
        out.written = true;
    }
    Trace("update Video Scale[%d] , FrameRate[%2.3f]\n", int(out.newScale), double(rate));
    std::fclose(f);
    return 1;
}
