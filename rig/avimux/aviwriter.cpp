/*
 * Writes an AVI file with OpenDML indexes, split into extents that are each a RIFF with its own
 * movi list. Streams are added first, Start reserves a header area of fixed size, WriteChunk
 * appends data, and Close writes the last indexes and rewrites the headers with the final counts.
 * Closing an extent writes an index for each stream that has chunks in it and notes its place in
 * that stream's super index, which lives in the header. end_ marks the end of the last whole
 * piece, and error_ keeps the first failure, after which no more chunks are taken.
 */
#include "rig/avimux/aviwriter.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace avimux {

namespace {

constexpr uint32_t kAvifHasIndex = 0x10, kAvifIsInterleaved = 0x100, kAvifTrustCkType = 0x800;
constexpr uint32_t kIdx1KeyFrame = 0x10;
constexpr uint32_t kDmlhSize = 248;
constexpr uint32_t kSuperIndexBytes = 24 + 16 * AviWriter::kSuperIndexEntries;
constexpr uint64_t kMoviAlign = 2048;
constexpr int32_t kTooLarge = kErrorFileTooLarge;

// Little-endian byte building.
class Bytes {
public:
    void Fourcc(const char* id) { v_.insert(v_.end(), id, id + 4); }
    void U8(uint8_t x) { v_.push_back(x); }
    void U16(uint16_t x) {
        U8(static_cast<uint8_t>(x));
        U8(static_cast<uint8_t>(x >> 8));
    }
    void U32(uint32_t x) {
        U16(static_cast<uint16_t>(x));
        U16(static_cast<uint16_t>(x >> 16));
    }
    void U64(uint64_t x) {
        U32(static_cast<uint32_t>(x));
        U32(static_cast<uint32_t>(x >> 32));
    }
    void Raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        v_.insert(v_.end(), b, b + n);
    }
    void Zeros(size_t n) { v_.insert(v_.end(), n, 0); }
    // Pads with a JUNK chunk so the next byte lands at `offset` (relative to
    // where this buffer starts in the file, `base`).
    void JunkTo(uint64_t base, uint64_t offset) {
        // The offset must lie at least 8 bytes ahead, the length of the JUNK header itself; any
        // closer and the unsigned subtraction below wraps to a huge size.
        uint64_t here = base + v_.size();
        Fourcc("JUNK");
        U32(static_cast<uint32_t>(offset - here - 8));
        Zeros(static_cast<size_t>(offset - here - 8));
    }
    void PatchU32(size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i) v_[at + i] = static_cast<uint8_t>(x >> (8 * i));
    }
    size_t Size() const { return v_.size(); }
    const uint8_t* Data() const { return v_.data(); }

private:
    std::vector<uint8_t> v_;
};

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Clamp32(uint64_t x) { return x > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(x); }

}  // namespace

StdioOutput::StdioOutput(const std::string& path) { file_ = std::fopen(path.c_str(), "w+b"); }

StdioOutput::~StdioOutput() {
    if (file_) std::fclose(file_);
}

int32_t StdioOutput::WriteAt(uint64_t offset, const void* data, size_t size) {
    if (!file_) return -EBADF;
#ifdef _WIN32
    if (_fseeki64(file_, static_cast<long long>(offset), SEEK_SET) != 0) return -errno;
#else
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return -errno;
#endif
    // A short write may leave errno at zero, and -0 would read as success, so -EIO stands in.
    if (size && std::fwrite(data, 1, size, file_) != size) return errno ? -errno : -EIO;
    return 0;
}

int32_t StdioOutput::Truncate(uint64_t size) {
    if (!file_) return -EBADF;
    // Bytes still in the stdio buffer must reach the file before the cut, or a later flush could
    // write them past the new end.
    std::fflush(file_);
#ifdef _WIN32
    return _chsize_s(_fileno(file_), static_cast<long long>(size)) == 0 ? 0 : -EIO;
#else
    return ftruncate(fileno(file_), static_cast<off_t>(size)) == 0 ? 0 : -errno;
#endif
}

AviWriter::AviWriter(AviOutput* out, const AviWriterOptions& options) : out_(out), options_(options) {}

// Close may still write indexes and headers through out_, so the output must outlive the writer.
AviWriter::~AviWriter() { Close(); }

int AviWriter::AddVideoStream(const VideoStreamFormat& format) {
    if (started_ || streams_.size() >= kMaxStreams) return -1;
    Stream s;
    s.video = true;
    s.format.assign(format.bitmapInfo, format.bitmapInfo + sizeof format.bitmapInfo);
    // Times are in 100 ns units, so the default of 333333 gives about 30 frames per second. A
    // positive value also keeps WriteHeaders from dividing by zero.
    s.avgTimePerFrame = format.avgTimePerFrame > 0 ? format.avgTimePerFrame : 333333;
    streams_.push_back(s);
    return static_cast<int>(streams_.size() - 1);
}

int AviWriter::AddAudioStream(const AudioStreamFormat& format) {
    if (started_ || streams_.size() >= kMaxStreams || format.waveFormat.size() < 16) return -1;
    // The stream list has room for a format block of a few kilobytes.
    if (format.waveFormat.size() > 4096) return -1;
    Stream s;
    s.format = format.waveFormat;
    s.blockAlign = ReadU16(&s.format[12]);
    s.avgBytesPerSec = ReadU32(&s.format[8]);
    // Chunk sizes are divided by this to count audio blocks, so it must not stay zero.
    if (s.blockAlign == 0) s.blockAlign = 1;
    streams_.push_back(s);
    return static_cast<int>(streams_.size() - 1);
}

// Depends on the number of streams alone, and none can be added after Start, so the headers
// rewritten by Close fill exactly the area that Start reserved.
uint64_t AviWriter::HeaderAreaSize() const {
    // RIFF + hdrl LIST + avih, the stream lists, the odml list, then JUNK up
    // to an aligned movi list.
    uint64_t end = 88 + static_cast<uint64_t>(streams_.size()) * kStreamListSize + 12 + 8 + kDmlhSize;
    // The extra 8 bytes hold the JUNK header even when no padding follows it: an end of 2040 gives
    // 2048, but 2041 gives 4096.
    return (end + 8 + kMoviAlign - 1) / kMoviAlign * kMoviAlign;
}

int32_t AviWriter::Put(uint64_t offset, const void* data, size_t size) {
    int32_t r = out_->WriteAt(offset, data, size);
    // The first failure stays in error_, while r reports this write alone. CloseExtent relies on
    // the difference to tell whether its own index went out after an earlier error.
    if (r != 0 && error_ == 0) error_ = r;
    return r;
}

int32_t AviWriter::Start() {
    if (started_ || closed_) return error_;
    if (streams_.empty()) return kErrorBadCall;
    for (size_t i = 0; i < streams_.size(); ++i) {
        Stream& s = streams_[i];
        s.id[0] = '0';
        s.id[1] = static_cast<char>('0' + i);
        s.id[2] = s.video ? 'd' : 'w';
        s.id[3] = s.video ? 'c' : 'b';
    }
    started_ = true;
    Bytes riff;
    riff.Fourcc("RIFF");
    riff.U32(0);
    riff.Fourcc("AVI ");
    if (Put(0, riff.Data(), riff.Size()) != 0) return error_;
    if (WriteHeaders(false) != 0) return error_;
    // Added once the headers are out; while there is no extent, Close has nothing to finish and
    // returns early.
    extents_.push_back({0, HeaderAreaSize()});
    Bytes movi;
    movi.Fourcc("LIST");
    movi.U32(4);
    movi.Fourcc("movi");
    if (Put(extents_[0].moviStart, movi.Data(), movi.Size()) != 0) return error_;
    end_ = extents_[0].moviStart + 12;
    return 0;
}

int32_t AviWriter::WriteHeaders(bool hasIndex) {
    const uint64_t moviStart = HeaderAreaSize();
    const Stream* video = nullptr;
    uint64_t maxChunk = 0, bytesPerSec = 0;
    for (const Stream& s : streams_) {
        if (s.video && !video) video = &s;
        if (s.maxChunk > maxChunk) maxChunk = s.maxChunk;
        // The video rate is estimated from the largest chunk: 100000 bytes at 333333 per frame
        // gives 3000003 bytes per second.
        if (s.video)
            bytesPerSec += static_cast<uint64_t>(s.maxChunk) * 10000000ull / static_cast<uint64_t>(s.avgTimePerFrame);
        else
            bytesPerSec += s.avgBytesPerSec;
    }
    int32_t width = video ? static_cast<int32_t>(ReadU32(&video->format[4])) : 0;
    int32_t height = video ? static_cast<int32_t>(ReadU32(&video->format[8])) : 0;
    // A negative height marks a top-down bitmap. The header fields take the magnitude; the format
    // block keeps its sign.
    if (height < 0) height = -height;

    Bytes h;  // from byte 12 to the movi list
    h.Fourcc("LIST");
    h.U32(0);  // patched below
    h.Fourcc("hdrl");
    h.Fourcc("avih");
    h.U32(56);
    h.U32(video ? Clamp32(static_cast<uint64_t>(video->avgTimePerFrame) / 10) : 0);
    h.U32(Clamp32(bytesPerSec));
    h.U32(0);
    h.U32((hasIndex ? kAvifHasIndex : 0) | kAvifIsInterleaved | kAvifTrustCkType);
    // Counts the first extent's frames; the total over all extents goes into dmlh below.
    h.U32(Clamp32(firstExtentFrames_));
    h.U32(0);
    h.U32(static_cast<uint32_t>(streams_.size()));
    h.U32(Clamp32(maxChunk + 8));
    h.U32(static_cast<uint32_t>(width));
    h.U32(static_cast<uint32_t>(height));
    h.Zeros(16);
    for (size_t i = 0; i < streams_.size(); ++i) {
        const Stream& s = streams_[i];
        const uint64_t listStart = 88 + i * kStreamListSize;
        h.Fourcc("LIST");
        h.U32(kStreamListSize - 8);
        h.Fourcc("strl");
        h.Fourcc("strh");
        h.U32(56);
        h.Fourcc(s.video ? "vids" : "auds");
        h.U32(s.video ? ReadU32(&s.format[16]) : 0);  // handler: the video's compression
        h.U32(0);                                     // flags
        h.U16(0);                                     // priority
        h.U16(0);                                     // language
        h.U32(0);                                     // initial frames
        // Scale, then rate. For video 10000000 / 333333 is about 30 frames per second; for audio,
        // byte rate over block align gives blocks per second.
        if (s.video) {
            h.U32(Clamp32(static_cast<uint64_t>(s.avgTimePerFrame)));
            h.U32(10000000);
        } else {
            h.U32(s.blockAlign);
            h.U32(s.avgBytesPerSec);
        }
        h.U32(0);  // start
        h.U32(Clamp32(s.length));
        h.U32(s.maxChunk);
        h.U32(0xFFFFFFFFu);  // quality
        h.U32(s.video ? 0 : s.blockAlign);
        h.U16(0);
        h.U16(0);
        h.U16(static_cast<uint16_t>(s.video ? width : 0));
        h.U16(static_cast<uint16_t>(s.video ? height : 0));
        h.Fourcc("strf");
        h.U32(static_cast<uint32_t>(s.format.size()));
        h.Raw(s.format.data(), s.format.size());
        if (s.format.size() & 1) h.U8(0);
        h.Fourcc("indx");
        h.U32(kSuperIndexBytes);
        h.U16(4);  // longs per entry
        h.U8(0);   // sub type
        h.U8(0);   // AVI_INDEX_OF_INDEXES
        h.U32(static_cast<uint32_t>(s.super.size()));
        h.Fourcc(s.id);
        h.Zeros(12);
        for (const SuperEntry& e : s.super) {
            h.U64(e.offset);
            h.U32(e.size);
            h.U32(e.duration);
        }
        // Unused entries are zeroed so the index keeps its full size. WriteChunk stops before the
        // table can overflow, which keeps this subtraction from wrapping.
        h.Zeros(16 * (kSuperIndexEntries - s.super.size()));
        h.JunkTo(12, listStart + kStreamListSize);
    }
    h.Fourcc("LIST");
    h.U32(4 + 8 + kDmlhSize);
    h.Fourcc("odml");
    h.Fourcc("dmlh");
    h.U32(kDmlhSize);
    h.U32(Clamp32(video ? video->chunks : 0));
    h.Zeros(kDmlhSize - 4);
    h.PatchU32(4, static_cast<uint32_t>(h.Size() - 8));  // hdrl ends before the JUNK
    h.JunkTo(12, moviStart);
    return Put(12, h.Data(), h.Size());
}

int32_t AviWriter::OpenExtent() {
    Extent e{end_, end_ + 12};
    Bytes b;
    b.Fourcc("RIFF");
    b.U32(0);
    b.Fourcc("AVIX");
    b.Fourcc("LIST");
    b.U32(4);
    b.Fourcc("movi");
    if (Put(e.riffStart, b.Data(), b.Size()) != 0) return error_;
    extents_.push_back(e);
    end_ = e.moviStart + 12;
    return 0;
}

// The stream indexes belong inside the movi list, so end_ moves past them before the list size is
// patched; idx1 comes after the list and counts towards the RIFF size alone. Both sizes are
// patched even when an index failed, so that they match what was kept.
int32_t AviWriter::CloseExtent() {
    const Extent& x = extents_.back();
    const bool first = extents_.size() == 1;
    bool room = true;  // a failed index write leaves the rest out
    for (Stream& s : streams_) {
        if (s.extentIndex.empty() || !room) continue;
        Bytes ix;
        char id[4] = {'i', 'x', s.id[0], s.id[1]};
        ix.Fourcc(id);
        ix.U32(static_cast<uint32_t>(24 + 8 * s.extentIndex.size()));
        ix.U16(2);
        ix.U8(0);
        ix.U8(1);  // AVI_INDEX_OF_CHUNKS
        ix.U32(static_cast<uint32_t>(s.extentIndex.size()));
        ix.Fourcc(s.id);
        ix.U64(x.moviStart);
        ix.U32(0);
        uint64_t duration = 0;
        for (const IndexEntry& e : s.extentIndex) {
            // Offsets count from the base written above, the start of the movi list, and point at
            // the data rather than the chunk header. The top bit of the size marks a chunk that is
            // not a key frame.
            ix.U32(static_cast<uint32_t>(e.offset - x.moviStart));
            ix.U32(e.size | (e.key ? 0 : 0x80000000u));
            duration += s.video ? 1 : e.size / s.blockAlign;
        }
        if (Put(end_, ix.Data(), ix.Size()) != 0) {
            room = false;
            // end_ has not moved yet, so this cuts off the partial index and keeps the chunks
            // before it.
            out_->Truncate(end_);
            continue;
        }
        s.super.push_back({end_, static_cast<uint32_t>(ix.Size()), Clamp32(duration)});
        end_ += ix.Size();
    }
    for (Stream& s : streams_) s.extentIndex.clear();
    Bytes size;
    size.U32(static_cast<uint32_t>(end_ - x.moviStart - 8));
    Put(x.moviStart + 4, size.Data(), 4);
    if (first && options_.compatibilityIndex && room) {
        Bytes idx;
        idx.Fourcc("idx1");
        idx.U32(static_cast<uint32_t>(16 * idx1_.size()));
        for (const Idx1Entry& e : idx1_) {
            idx.Fourcc(e.id);
            idx.U32(e.flags);
            idx.U32(e.offset);
            idx.U32(e.size);
        }
        if (Put(end_, idx.Data(), idx.Size()) == 0) {
            end_ += idx.Size();
            idx1Written_ = true;
        } else {
            out_->Truncate(end_);
        }
    }
    if (first) idx1_.clear();
    Bytes riff;
    riff.U32(static_cast<uint32_t>(end_ - x.riffStart - 8));
    Put(x.riffStart + 4, riff.Data(), 4);
    return error_;
}

int32_t AviWriter::WriteChunk(int stream, const void* data, size_t size, bool keyFrame) {
    if (!started_ || closed_ || error_ || stream < 0 || stream >= static_cast<int>(streams_.size()))
        return error_ ? error_ : kErrorBadCall;
    Stream& s = streams_[stream];
    // Chunks are padded to an even length, but the size field leaves the pad out: 5 bytes of data
    // take 8 + 5 + 1 = 14.
    const uint64_t total = 8 + size + (size & 1);
    // What the open extent needs to close after this chunk: its standard
    // indexes and, for the first one, the compatibility index.
    uint64_t indexBytes = 0, chunksInExtent = 0;
    // An eleventh video chunk beside 20 audio chunks needs 32 + 88 and 32 + 160 bytes of standard
    // indexes and 8 + 16 * 31 of idx1, 816 in all.
    for (const Stream& t : streams_) {
        uint64_t n = t.extentIndex.size() + (&t == &s ? 1 : 0);
        if (n) indexBytes += 32 + 8 * n;
        chunksInExtent += t.extentIndex.size();
    }
    if (extents_.size() == 1 && options_.compatibilityIndex) indexBytes += 8 + 16 * (idx1_.size() + 1);
    // An extent without chunks is not closed, so a chunk that exceeds the limit by itself is still
    // written and leaves no empty extent behind.
    if (chunksInExtent > 0 && end_ + total + indexBytes - extents_.back().riffStart > options_.extentLimit) {
        // Each stream needs two free entries: one for the extent closing now and one for the
        // extent about to open, which must be indexed at its own end.
        for (const Stream& t : streams_)
            if (t.super.size() + 2 > kSuperIndexEntries) return error_ = kTooLarge;
        if (CloseExtent() != 0 || OpenExtent() != 0) return error_;
    }
    const uint64_t at = end_;
    Bytes head;
    head.Fourcc(s.id);
    head.U32(static_cast<uint32_t>(size));
    if (Put(at, head.Data(), head.Size()) != 0) return error_;
    if (size && Put(at + 8, data, size) != 0) return error_;
    if (size & 1) {
        uint8_t pad = 0;
        if (Put(at + 8 + size, &pad, 1) != 0) return error_;
    }
    // Moved after every part is written, so a chunk that failed halfway lies beyond end_ and Close
    // can cut it off.
    end_ = at + total;
    s.extentIndex.push_back({at + 8, static_cast<uint32_t>(size), keyFrame});
    if (extents_.size() == 1) {
        Idx1Entry e;
        std::memcpy(e.id, s.id, 4);
        e.flags = keyFrame ? kIdx1KeyFrame : 0;
        // Counted from the movi fourcc, 8 bytes into the list: the first chunk, at moviStart + 12,
        // gets offset 4.
        e.offset = static_cast<uint32_t>(at - (extents_[0].moviStart + 8));
        e.size = static_cast<uint32_t>(size);
        idx1_.push_back(e);
        if (s.video) ++firstExtentFrames_;
    }
    ++s.chunks;
    s.length += s.video ? 1 : size / s.blockAlign;
    if (size > s.maxChunk) s.maxChunk = static_cast<uint32_t>(size);
    return 0;
}

int32_t AviWriter::Close() {
    if (closed_) return error_;
    // Set before any work, so a second call, such as the destructor's, returns the stored result
    // without writing again.
    closed_ = true;
    if (!started_ || extents_.empty()) return error_;
    // A half-written chunk goes; what stays is whole.
    if (error_) out_->Truncate(end_);
    // Must come before WriteHeaders: it adds the last super index entries and sets idx1Written_,
    // and the final headers carry both.
    CloseExtent();
    WriteHeaders(idx1Written_);
    return error_;
}

}  // namespace avimux
