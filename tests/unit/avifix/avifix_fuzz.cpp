// Fuzz target for the frame-rate fix-up: any file, any recording time. The
// fix-up may only ever change the four bytes at offset 128, only when a
// video stream header sits at 100, and never the file's length.
//
// Built with libFuzzer (clang -fsanitize=fuzzer) this is a normal fuzz
// target; otherwise main() below drives it with a fixed random sequence.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capfile/avifix.h"
#include "tests/unit/avifix/avifix_case.h"

using namespace avifixcase;

namespace {

[[noreturn]] void Fail(const char* what, size_t size) {
    std::fprintf(stderr, "avifix fuzz: %s (file of %zu bytes)\n", what, size);
    std::abort();
}

const std::string& Path() {
    static const std::string path = "/tmp/tessarin_avifix_fuzz_" + std::to_string(static_cast<long>(getpid()));
    return path;
}

// The first input bytes pick a shape: a raw file, or a laid-out file whose
// headers and size come from the input (so the two-stream branch is reached
// often), with the rest of the input spread over it.
std::vector<uint8_t> FileFrom(const uint8_t* data, size_t size, uint32_t* recordingMs) {
    *recordingMs = 0;
    if (size < 5) return std::vector<uint8_t>(data, data + size);
    std::memcpy(recordingMs, data + 1, 4);
    const uint8_t mode = data[0];
    data += 5;
    size -= 5;
    if ((mode & 1) == 0) return std::vector<uint8_t>(data, data + size);

    uint32_t fields[10] = {};
    for (size_t i = 0; i < 10 && i * 4 + 4 <= size; ++i) std::memcpy(&fields[i], data + i * 4, 4);
    Header video;
    video.scale = fields[0];
    video.rate = fields[1];
    video.start = fields[2];
    video.length = fields[3];
    if (mode & 2) video.type = "auds";
    Header audio;
    audio.type = (mode & 4) ? "auds" : "vids";
    audio.scale = fields[4];
    audio.rate = fields[5];
    audio.start = fields[6];
    audio.length = fields[7];
    const size_t fileSize = 32400 + fields[8] % 300;  // around the end of the second header
    std::vector<uint8_t> f = MakeFile(fileSize, (mode & 8) ? 2 : fields[9] % 4, video, &audio);
    for (size_t i = 40; i < size && i - 40 < 64; ++i) f[148 + (i - 40)] ^= data[i];
    return f;
}

void RunOne(const uint8_t* data, size_t size) {
    uint32_t recordingMs = 0;
    const std::vector<uint8_t> before = FileFrom(data, size, &recordingMs);
    if (!WriteFile(Path(), before)) Fail("cannot write the input file", before.size());
    AviFixOutcome outcome;
    if (FixAviFrameRate(Path().c_str(), recordingMs, &outcome) != 1) Fail("could not open the file", before.size());
    const std::vector<uint8_t> after = ReadFile(Path());
    if (after.size() != before.size()) Fail("file length changed", before.size());
    const bool videoHeader =
        before.size() >= 148 && std::memcmp(&before[100], "strh", 4) == 0 && std::memcmp(&before[108], "vids", 4) == 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] == before[i]) continue;
        if (i < 128 || i >= 132) Fail("a byte outside the video scale changed", before.size());
        if (!videoHeader) Fail("a file without a video header was changed", before.size());
    }
    if (outcome.written) {
        if (!videoHeader) Fail("written without a video header", before.size());
        if (outcome.newScale == 0) Fail("a zero scale was written", before.size());
        if (Get32(after, 128) != outcome.newScale) Fail("the written scale is not the reported one", before.size());
    }
}

}  // namespace

#ifdef TESSARIN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::mt19937 rng(20261215);
    std::vector<uint8_t> input;
    for (int r = 0; r < runs; ++r) {
        input.resize(rng() % 400);
        for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
        // Now and then a plausible header, so the arithmetic runs on real values.
        if (input.size() > 45 && (rng() & 1)) {
            input[0] |= 1;
            uint32_t rate = 10000000, length = rng() % 100000;
            std::memcpy(&input[5 + 4], &rate, 4);
            std::memcpy(&input[5 + 12], &length, 4);
            input[0] &= static_cast<uint8_t>(~2);
        }
        RunOne(input.data(), input.size());
    }
    std::remove(Path().c_str());
    std::printf("avifix fuzz: %d runs, no fault\n", runs);
    return 0;
}
#endif
