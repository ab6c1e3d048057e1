/*
 * Reads, retimes and cuts up MPEG-2 program streams by walking from start code to start code,
 * taking pack headers and length-prefixed packets as units. LoadClip indexes the packs of a whole
 * clip and works out its duration; ClipLooper then copies out one pack at a time and, from the
 * second pass on, has ShiftTimes rewrite the stamps in the copy, so the clip itself stays
 * unchanged. PacketSplitter works separately on a live stream: Parse consumes what is complete,
 * and Feed keeps the remainder for the next call.
 */
#include "rig/mpeg2ps/programstream.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace mpeg2ps {

namespace {

// Clock references and time stamps are 33 bits wide, so sums are cut to this mask when written and
// wrap after about 26.5 hours at 90 kHz.
constexpr uint64_t kTimeMask = (uint64_t(1) << 33) - 1;

bool StartCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Stream ids whose packets carry the MPEG-2 PES header with time stamps.
bool IsTimedStream(uint8_t id) { return id == 0xBD || (id >= 0xC0 && id <= 0xEF); }

// Bytes of a pack header at p (size bytes available): 0 when it is no pack
// header, more than size when it does not fit.
size_t PackHeaderSize(const uint8_t* p, size_t size) {
    // Too few bytes to tell the kind of pack: answering 14, more than is there, makes the caller
    // treat the header as unfinished rather than as wrong.
    if (size < 5) return 14;
    if ((p[4] & 0xC0) == 0x40) {
        if (size < 14) return 14;
        // The low three bits of byte 13 count the stuffing bytes after the fixed part: 0xFB gives
        // 3, so the header is 17 bytes long.
        return 14 + (p[13] & 7);
    }
    if ((p[4] & 0xF0) == 0x20) return 12;  // MPEG-1 pack
    return 0;
}

// Collects the 33-bit base, which is split 3, 2, 8, 5, 2, 8 and 5 bits around marker bits. The 27
// MHz extension after it is not read.
uint64_t ReadScr(const uint8_t* p) {
    return (uint64_t((p[4] >> 3) & 7) << 30) | (uint64_t(p[4] & 3) << 28) | (uint64_t(p[5]) << 20) |
           (uint64_t(p[6] >> 3) << 15) | (uint64_t(p[6] & 3) << 13) | (uint64_t(p[7]) << 5) | (p[8] >> 3);
}

// Overwrites only the base in an existing MPEG-2 header. The masks 0xC4 and 0x07 keep the pack
// type bits, the marker bits and the start of the extension; the marker in byte 6 is set outright.
void WriteScr(uint8_t* p, uint64_t scr) {
    scr &= kTimeMask;
    p[4] = static_cast<uint8_t>((p[4] & 0xC4) | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3));
    p[5] = static_cast<uint8_t>(scr >> 20);
    p[6] = static_cast<uint8_t>((((scr >> 15) & 0x1F) << 3) | 0x04 | ((scr >> 13) & 3));
    p[7] = static_cast<uint8_t>(scr >> 5);
    p[8] = static_cast<uint8_t>((p[8] & 0x07) | ((scr & 0x1F) << 3));
}

// The inverse of ReadTimeStamp, keeping the four prefix bits of the first byte. For 90000 the last
// four bytes become 00 05 BF 21, which read back as 65536 + 24448 + 16 = 90000.
void WriteTimeStamp(uint8_t* p, uint64_t ts) {
    ts &= kTimeMask;
    p[0] = static_cast<uint8_t>((p[0] & 0xF1) | ((ts >> 29) & 0x0E));
    p[1] = static_cast<uint8_t>(ts >> 22);
    p[2] = static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(ts >> 7);
    p[4] = static_cast<uint8_t>(((ts << 1) & 0xFE) | 1);
}

// Where the time stamps of a PES packet at p (whole packet of `total`
// bytes) are: offsets of PTS and DTS, 0 when absent.
void TimeStampsOf(const uint8_t* p, size_t total, size_t* pts, size_t* dts) {
    *pts = *dts = 0;
    if (total < 9 || !IsTimedStream(p[3]) || (p[6] & 0xC0) != 0x80) return;
    const uint8_t flags = p[7] >> 6;
    const size_t header = p[8];
    // The optional header has to lie inside the packet. Together with the length checks below,
    // this keeps the five bytes at each returned offset within `total`.
    if (9 + header > total) return;
    if ((flags & 2) && header >= 5) *pts = 9;
    if (flags == 3 && header >= 10) *dts = 14;
}

}  // namespace

uint64_t ReadTimeStamp(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | (p[4] >> 1);
}

// Edits the bytes in place without changing any length. It stops at the first unit that does not
// fit or is neither pack nor packet, leaving the rest as it was.
void ShiftTimes(uint8_t* data, size_t size, uint64_t offset) {
    size_t pos = 0;
    while (pos + 6 <= size) {
        uint8_t* p = data + pos;
        if (!StartCodeAt(p)) {
            ++pos;
            continue;
        }
        if (p[3] == 0xBA) {
            const size_t header = PackHeaderSize(p, size - pos);
            if (header == 0 || pos + header > size) return;
            // A 12-byte MPEG-1 header lays out its clock differently, so it is stepped over
            // untouched.
            if (header >= 14) WriteScr(p, ReadScr(p) + offset);
            pos += header;
        } else if (p[3] >= 0xBB) {
            const size_t total = 6 + ((size_t(p[4]) << 8) | p[5]);
            if (pos + total > size) return;
            size_t pts, dts;
            TimeStampsOf(p, total, &pts, &dts);
            if (pts) WriteTimeStamp(p + pts, ReadTimeStamp(p + pts) + offset);
            if (dts) WriteTimeStamp(p + dts, ReadTimeStamp(p + dts) + offset);
            pos += total;
        } else {
            return;
        }
    }
}

bool LoadClip(std::vector<uint8_t> bytes, Clip* clip) {
    *clip = Clip();
    clip->bytes = std::move(bytes);
    const std::vector<uint8_t>& b = clip->bytes;
    std::vector<uint64_t> videoTimes;
    size_t pos = 0;
    size_t end = b.size();
    while (pos + 6 <= b.size()) {
        const uint8_t* p = b.data() + pos;
        if (!StartCodeAt(p)) break;
        if (p[3] == 0xB9) {
            end = pos;  // the end code is left out, so passes join into one stream
            break;
        }
        if (p[3] == 0xBA) {
            const size_t header = PackHeaderSize(p, b.size() - pos);
            // Less than 14 covers both a false pack header and an MPEG-1 one; either ends the clip
            // here.
            if (header < 14 || pos + header > b.size()) break;
            if (clip->packs.empty()) clip->firstScr = ReadScr(p);
            clip->packs.push_back(pos);
            pos += header;
        } else if (p[3] >= 0xBB) {
            const size_t total = 6 + ((size_t(p[4]) << 8) | p[5]);
            if (pos + total > b.size()) break;
            size_t pts, dts;
            TimeStampsOf(p, total, &pts, &dts);
            if (p[3] == kVideoStreamId && pts) videoTimes.push_back(ReadTimeStamp(p + pts));
            pos += total;
        } else {
            break;
        }
    }
    // When the walk stopped early, the cut or unreadable tail is dropped, so the last pack ends on
    // a whole unit.
    if (pos < end) end = pos;
    clip->bytes.resize(end);
    if (clip->packs.empty() || videoTimes.size() < 2) return false;
    // Packets come in decoding order, so with reordered frames the stamps are not ascending.
    // Stored as 0, 10800, 3600, 7200, they sort to a span of 10800 with a smallest gap of 3600,
    // giving a length of 14400.
    std::sort(videoTimes.begin(), videoTimes.end());
    uint64_t frame = 0;
    for (size_t i = 1; i < videoTimes.size(); ++i) {
        const uint64_t d = videoTimes[i] - videoTimes[i - 1];
        // Equal stamps are passed over. If all are equal, the frame and length stay 0 and the clip
        // is refused.
        if (d > 0 && (frame == 0 || d < frame)) frame = d;
    }
    clip->length = videoTimes.back() - videoTimes.front() + frame;
    return clip->length > 0;
}

bool LoadClipFile(const std::string& path, Clip* clip) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return LoadClip(std::move(bytes), clip);
}

// Needs a clip that LoadClip accepted, since it indexes packs without checking. The result is not
// cut to 33 bits, so it keeps rising after the stamps in the stream have wrapped.
uint64_t ClipLooper::NextTime() const {
    const uint64_t scr = ReadScr(clip_.bytes.data() + clip_.packs[index_]);
    return (scr - clip_.firstScr) + pass_ * clip_.length;
}

uint64_t ClipLooper::NextPack(std::vector<uint8_t>* out) {
    const size_t start = clip_.packs[index_];
    const size_t end = index_ + 1 < clip_.packs.size() ? clip_.packs[index_ + 1] : clip_.bytes.size();
    const uint64_t time = NextTime();
    const size_t at = out->size();
    out->insert(out->end(), clip_.bytes.begin() + start, clip_.bytes.begin() + end);
    // The address is taken after the insert, which may have moved the buffer. The first pass goes
    // out unshifted and so keeps the clip's own clock, while the returned time starts from 0.
    if (pass_) ShiftTimes(out->data() + at, end - start, pass_ * clip_.length);
    if (++index_ == clip_.packs.size()) {
        index_ = 0;
        ++pass_;
    }
    return time;
}

// The answer -1 makes Parse wait for more input. While flushing no more will come, so the end of
// the data counts as a start code.
int PacketSplitter::StartCodeFollows(const uint8_t* buf, size_t size, size_t at) const {
    if (at + 3 > size) return flushing_ ? 1 : -1;
    return StartCodeAt(buf + at) ? 1 : 0;
}

// Stops before anything it cannot decide yet, and the caller must offer those bytes again with
// more behind them. Up to three trailing bytes are also left, as they may begin a start code.
size_t PacketSplitter::Parse(const uint8_t* buf, size_t size) {
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t* p = buf + pos;
        if (!StartCodeAt(p)) {
            ++pos;
            ++skipped_;
            continue;
        }
        const uint8_t id = p[3];
        if (id == 0xBA) {
            const size_t header = PackHeaderSize(p, size - pos);
            if (header == 0) {
                ++pos;
                ++skipped_;
                continue;
            }
            if (pos + header > size) return pos;
            const int next = StartCodeFollows(buf, size, pos + header);
            if (next < 0) return pos;
            if (next == 0) {  // a pack header in name only
                ++pos;
                ++skipped_;
                continue;
            }
            pos += header;
        } else if (id == 0xB9) {
            pos += 4;
        } else if (id >= 0xBB) {
            if (pos + 6 > size) return pos;
            const size_t total = 6 + ((size_t(p[4]) << 8) | p[5]);
            // The length field allows 65541 bytes in all, so a false start code can hold back that
            // much before it is found out.
            if (pos + total > size) return pos;
            // A real packet is followed by the next start code; a cut one or
            // a start code inside garbage is not, and is skipped byte by
            // byte so nothing after it is lost.
            const int next = StartCodeFollows(buf, size, pos + total);
            if (next < 0) return pos;
            if (next == 0) {
                ++pos;
                ++skipped_;
                continue;
            }
            if (IsTimedStream(id) && total >= 9 && (p[6] & 0xC0) == 0x80 && 9 + size_t(p[8]) <= total) {
                Packet packet;
                packet.streamId = id;
                // The payload points into the buffer being parsed, so the sink has to copy
                // whatever it needs after it returns.
                packet.payload = p + 9 + p[8];
                packet.size = total - 9 - p[8];
                size_t pts, dts;
                TimeStampsOf(p, total, &pts, &dts);
                if (pts) {
                    packet.hasPts = true;
                    packet.pts = ReadTimeStamp(p + pts);
                }
                sink_(packet);
            } else if (IsTimedStream(id)) {
                // Other ids, such as system headers and padding, are passed over without being
                // counted as skipped.
                skipped_ += total;  // a header this splitter does not read
            }
            pos += total;
        } else {
            ++pos;  // an elementary stream start code outside any packet
            ++skipped_;
        }
    }
    return pos;
}

void PacketSplitter::Feed(const uint8_t* data, size_t size) {
    if (!data || size == 0) return;
    if (held_.empty()) {
        // With nothing held back, the caller's bytes are parsed where they are and only the
        // unfinished tail is copied.
        const size_t used = Parse(data, size);
        held_.assign(data + used, data + size);
        return;
    }
    held_.insert(held_.end(), data, data + size);
    const size_t used = Parse(held_.data(), held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(used));
}

void PacketSplitter::Flush() {
    flushing_ = true;
    const size_t used = Parse(held_.data(), held_.size());
    flushing_ = false;
    // Whatever is still undecided is given up and counted, so the skipped total includes the
    // dropped tail.
    skipped_ += held_.size() - used;
    held_.clear();
}

}  // namespace mpeg2ps
