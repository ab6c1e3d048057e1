// MPEG-2 program streams for the rig, Windows-free.
//
// ClipLooper plays a short program stream over and over as one endless
// stream: each pass adds the clip's length to every pack's clock reference
// and every packet's time stamps, so time runs on across the seams.
// PacketSplitter takes a program stream in pieces of any size and hands out
// the payload of each PES packet; a packet counts only when the next start
// code follows it, so cut packets and garbage are skipped without losing
// what comes after them or reading outside what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mpeg2ps {

constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;

// 33-bit time stamps at 90 kHz.
constexpr uint64_t kTicksPerSecond = 90000;

struct Clip {
    std::vector<uint8_t> bytes;
    std::vector<size_t> packs;  // where each pack header starts
    uint64_t firstScr = 0;      // clock reference of the first pack
    uint64_t length = 0;        // how far time moves in one pass (90 kHz)
};

// Splits the bytes into packs and measures one pass: the span of the video
// time stamps plus one frame. False when there is no pack or no timed video.
bool LoadClip(std::vector<uint8_t> bytes, Clip* clip);
bool LoadClipFile(const std::string& path, Clip* clip);

class ClipLooper {
public:
    explicit ClipLooper(const Clip& clip) : clip_(clip) {}
    // Appends the next pack to out and gives its clock reference (90 kHz,
    // from 0 at the start of the first pass).
    uint64_t NextPack(std::vector<uint8_t>* out);
    // Clock reference of the pack NextPack gives next.
    uint64_t NextTime() const;
    uint64_t Pass() const { return pass_; }

private:
    const Clip& clip_;
    size_t index_ = 0;
    uint64_t pass_ = 0;
};

// Adds offset to the clock reference of a pack header and to the time
// stamps of every PES packet in the bytes [data, data + size) (one pack).
void ShiftTimes(uint8_t* data, size_t size, uint64_t offset);

struct Packet {
    uint8_t streamId = 0;
    const uint8_t* payload = nullptr;
    size_t size = 0;
    bool hasPts = false;
    uint64_t pts = 0;
};

class PacketSplitter {
public:
    using Sink = std::function<void(const Packet&)>;
    explicit PacketSplitter(Sink sink) : sink_(std::move(sink)) {}
    // Takes the next piece of the stream; whole packets in it (and in what
    // was held back before) are handed out, an unfinished one is kept.
    void Feed(const uint8_t* data, size_t size);
    // The stream ends: a last packet that waited for the start code after it
    // is handed out; an unfinished one is dropped.
    void Flush();
    // Forgets a held-back piece (a new stream starts).
    void Reset() { held_.clear(); }
    uint64_t SkippedBytes() const { return skipped_; }

private:
    // Parses from the start of buf; returns how many bytes were used up.
    size_t Parse(const uint8_t* buf, size_t size);
    // Whether a start code begins at `at`: 1 yes, 0 no, -1 not known yet.
    int StartCodeFollows(const uint8_t* buf, size_t size, size_t at) const;

    Sink sink_;
    std::vector<uint8_t> held_;
    uint64_t skipped_ = 0;
    bool flushing_ = false;
};

// Reads the 33-bit time stamp of five PES header bytes.
uint64_t ReadTimeStamp(const uint8_t* p);

}  // namespace mpeg2ps
