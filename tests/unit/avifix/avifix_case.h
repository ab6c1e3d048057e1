// Builds capture files laid out as the multiplexer writes them: dwStreams at
// 56, the first stream's "strh" chunk at 100, a second one at 32480.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace avifixcase {

// MakeFile lays a stream count and up to two stream headers over a patterned buffer, storing
// numbers low byte first whatever the host. WriteFile and ReadFile move such buffers to and from
// disk, and Get32 reads single fields back for comparison.
struct Header {
    const char* id = "strh";
    const char* type = "vids";
    uint32_t scale = 0, rate = 0, start = 0, length = 0;
};

inline void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

// With at = 100 the type lands at 108, the scale at 128, the rate at 132 and the length at 140.
// The caller must make sure that 44 bytes exist from at on.
inline void PutHeader(std::vector<uint8_t>& f, size_t at, const Header& h) {
    std::memcpy(&f[at], h.id, 4);
    Put32(f, at + 4, 56);
    std::memcpy(&f[at + 8], h.type, 4);
    Put32(f, at + 28, h.scale);
    Put32(f, at + 32, h.rate);
    Put32(f, at + 36, h.start);
    Put32(f, at + 40, h.length);
}

// A file of size bytes (a pattern elsewhere, so a stray write shows).
inline std::vector<uint8_t> MakeFile(size_t size, uint32_t streams, const Header& video, const Header* audio) {
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7 + 3);
    if (size >= 60) Put32(f, 56, streams);
    // A header goes in if 48 bytes from its start fit: 100 + 48 = 148, and 32480 + 48 = 32528 for
    // the second.
    if (size >= 148) PutHeader(f, 100, video);
    if (audio && size >= 32528) PutHeader(f, 32480, *audio);
    return f;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Writing one item of the full size turns a short write into 0. An empty file skips the call,
    // which would return 0 as well.
    const bool ok = data.empty() || std::fwrite(data.data(), data.size(), 1, f) == 1;
    // fclose stands first so that the file is closed after a failed write too.
    return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

}  // namespace avifixcase
