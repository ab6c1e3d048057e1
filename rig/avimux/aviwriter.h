// A Windows-free AVI file writer: RIFF AVI with an OpenDML super index per
// stream, AVIX extents past the first gigabyte, and the compatibility index
// (idx1) over the first extent. The header area has a fixed layout: the main
// header's stream count at byte 56, stream n's "strh" chunk at byte
// 100 + 32380 * n (so a second stream's header starts at byte 32480), because
// the application's frame-rate fix-up patches the finished file at those
// offsets.
//
// Close finishes the file whatever happened before: after a failed write it
// cuts the file back to the last whole chunk, rewrites the headers in place
// (no new space needed, so this works on a full disk) and then adds the
// indexes if there is room, so the file plays up to its last whole chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace avimux {

// Where the bytes go. Error codes are the output's own (an HRESULT on
// Windows, -errno natively); 0 means success.
class AviOutput {
public:
    virtual ~AviOutput() = default;
    virtual int32_t WriteAt(uint64_t offset, const void* data, size_t size) = 0;
    // Cuts the file to `size` bytes.
    virtual int32_t Truncate(uint64_t size) = 0;
};

// An output on a stdio file, for native tools and tests.
class StdioOutput : public AviOutput {
public:
    explicit StdioOutput(const std::string& path);
    ~StdioOutput() override;
    bool IsOpen() const { return file_ != nullptr; }
    int32_t WriteAt(uint64_t offset, const void* data, size_t size) override;
    int32_t Truncate(uint64_t size) override;

private:
    std::FILE* file_ = nullptr;
};

struct VideoStreamFormat {
    uint8_t bitmapInfo[40] = {};       // BITMAPINFOHEADER, little-endian, as written to strf
    int64_t avgTimePerFrame = 333333;  // 100-ns units
};

struct AudioStreamFormat {
    std::vector<uint8_t> waveFormat;  // WAVEFORMATEX (at least 16 bytes), as written to strf
};

struct AviWriterOptions {
    // A RIFF extent (the first RIFF AVI or an AVIX) is closed once its size
    // would pass this many bytes. Smaller values are for tests.
    uint64_t extentLimit = 1000ull * 1000 * 1000;
    bool compatibilityIndex = true;  // write idx1 over the first extent
};

class AviWriter {
public:
    static constexpr uint32_t kMaxStreams = 2;
    static constexpr uint32_t kStreamListSize = 32380;  // each strl LIST, header included
    static constexpr uint32_t kSuperIndexEntries = 1000;
    static constexpr uint64_t kFirstStreamHeader = 100;

    AviWriter(AviOutput* out, const AviWriterOptions& options);
    ~AviWriter();
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Streams are numbered in the order they are added (at most two), before
    // Start.
    int AddVideoStream(const VideoStreamFormat& format);
    int AddAudioStream(const AudioStreamFormat& format);

    // Writes the header area and opens the first movi list.
    int32_t Start();
    // Appends one chunk of a stream; fails (and keeps failing) after any
    // write failure, with that first error.
    int32_t WriteChunk(int stream, const void* data, size_t size, bool keyFrame);
    // Finishes the file; returns the first error of the whole writing, 0
    // when everything was written. Later calls do nothing.
    int32_t Close();

    int32_t Error() const { return error_; }
    bool Started() const { return started_; }
    bool Closed() const { return closed_; }
    uint32_t StreamCount() const { return static_cast<uint32_t>(streams_.size()); }
    uint64_t ChunksOf(int stream) const { return streams_[stream].chunks; }
    uint64_t ExtentCount() const { return extents_.size(); }

private:
    struct IndexEntry {
        uint64_t offset;  // of the chunk's data
        uint32_t size;
        bool key;
    };
    struct SuperEntry {
        uint64_t offset;  // of the ix## chunk
        uint32_t size;    // of the ix## chunk, header included
        uint32_t duration;
    };
    struct Stream {
        bool video = false;
        std::vector<uint8_t> format;
        int64_t avgTimePerFrame = 0;
        uint32_t blockAlign = 1, avgBytesPerSec = 0;
        uint64_t chunks = 0, length = 0;  // length: frames, or audio blocks
        uint32_t maxChunk = 0;
        std::vector<IndexEntry> extentIndex;  // chunks of the open extent
        std::vector<SuperEntry> super;
        char id[4];
    };
    struct Extent {
        uint64_t riffStart, moviStart;  // offsets of "RIFF" and of the movi "LIST"
    };
    struct Idx1Entry {
        char id[4];
        uint32_t flags, offset, size;
    };

    // Writes through the output, keeping the first error.
    int32_t Put(uint64_t offset, const void* data, size_t size);
    int32_t OpenExtent();
    // Writes the open extent's standard indexes (and idx1 for the first
    // extent) and its sizes; after a failed index write it goes on with the
    // sizes only.
    int32_t CloseExtent();
    int32_t WriteHeaders(bool hasIndex);
    uint64_t HeaderAreaSize() const;

    AviOutput* out_;
    AviWriterOptions options_;
    std::vector<Stream> streams_;
    std::vector<Extent> extents_;
    std::vector<Idx1Entry> idx1_;
    uint64_t end_ = 0;  // end of the last whole chunk written
    uint64_t firstExtentFrames_ = 0;
    bool idx1Written_ = false;
    bool started_ = false, closed_ = false;
    int32_t error_ = 0;
};

// The errors of the writer itself: every super index slot is taken; a call
// out of order (no streams, a stream that does not exist, not started).
constexpr int32_t kErrorFileTooLarge = -27;
constexpr int32_t kErrorBadCall = -22;

}  // namespace avimux
