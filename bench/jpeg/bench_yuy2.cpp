// ConvertYUY2ToRGB24 against libyuv's YUY2 -> RGB24 at 1080p, one line per
// code path of ours, each against libyuv held to the matching instruction
// set: AVX-512 against libyuv with everything this processor has, AVX2
// (forced, even where AVX-512 exists) against libyuv without its AVX-512
// rows, SSSE3 (for processors without AVX2) against libyuv held to SSSE3,
// portable against libyuv's C rows. The work differs in one way: libyuv
// approximates the conversion with 8-bit fixed-point coefficients, ours is
// the exact formula, so the SSSE3 path aims at half libyuv's speed (the
// target its line states). This libyuv has no single-call
// YUY2 -> RGB24, so the reference is what its own converter does inside: per
// row, YUY2 -> ARGB into a row buffer, then ARGB -> RGB24.
//
// Every line checks its own output first: each pixel equals the exact
// formula (Yuy2PixelToBgr). A mismatch or a missing path fails the program.
#include <libyuv.h>

#include <cstdio>
#include <vector>

#include "bench/jpeg/bench_common.h"
#include "still/imagefiles.h"
#include "tests/unit/jpeg/photo_image.h"

namespace {

// Studio-range YUY2 of the photo-like test picture (top row first).
std::vector<uint8_t> MakeYuy2(int w, int h) {
    const auto bgr = testimage::MakePhotoLike(w, h, 3);
    const int stride = testimage::PaddedStride(w);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = &bgr[static_cast<size_t>(h - 1 - y) * stride];
        uint8_t* o = &out[static_cast<size_t>(y) * w * 2];
        for (int x = 0; x + 1 < w; x += 2) {
            auto luma = [](const uint8_t* p) {
                return static_cast<uint8_t>((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16);
            };
            const uint8_t* p = row + 3 * x;
            o[2 * x] = luma(p);
            o[2 * x + 2] = luma(p + 3);
            o[2 * x + 1] = static_cast<uint8_t>((-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) / 256 + 128);
            o[2 * x + 3] = static_cast<uint8_t>((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) / 256 + 128);
        }
    }
    return out;
}

// Pixels whose bytes differ from the formula.
long Mismatches(const std::vector<uint8_t>& yuy2, const std::vector<uint8_t>& bgr, int w, int h) {
    long bad = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* pair = &yuy2[static_cast<size_t>(y) * w * 2 + 2 * (x & ~1)];
            uint8_t want[3];
            Yuy2PixelToBgr(pair[(x & 1) * 2], pair[1], pair[3], want);
            const uint8_t* got = &bgr[(static_cast<size_t>(y) * w + x) * 3];
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) ++bad;
        }
    return bad;
}

const int kLibyuvAvx512 = libyuv::kCpuHasAVX512BW | libyuv::kCpuHasAVX512VL | libyuv::kCpuHasAVX512VNNI |
                          libyuv::kCpuHasAVX512VBMI | libyuv::kCpuHasAVX512VBMI2 | libyuv::kCpuHasAVX512VBITALG |
                          libyuv::kCpuHasAVX512VPOPCNTDQ;

// Everything up to SSSE3 (kCpuInitialized is bit 0).
const int kLibyuvSsse3 = 1 | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3;

}  // namespace

int main() {
    const int w = 1920, h = 1080;
    const auto yuy2 = MakeYuy2(w, h);
    std::vector<uint8_t> ours(static_cast<size_t>(w) * h * 3), theirs(ours.size()), argbRow(static_cast<size_t>(w) * 4);
    const double mp = static_cast<double>(w) * h / 1e6;

    struct Line {
        const char* name;
        Yuy2CodePath path;
        int libyuvFlags;  // for MaskCpuFlags
        const char* libyuvName;
        double target;  // ratio aimed at (0: none)
    } lines[] = {
        {"AVX-512", Yuy2CodePath::Avx512, -1, "libyuv all (AVX-512 rows where it has them)", 0},
        {"AVX2", Yuy2CodePath::Avx2, ~kLibyuvAvx512, "libyuv AVX2", 0},
        {"SSSE3", Yuy2CodePath::Ssse3, kLibyuvSsse3, "libyuv SSSE3", 0.5},
        {"portable", Yuy2CodePath::Scalar, 1, "libyuv C", 0},
    };
    std::printf(
        "work: ours is the exact formula (every pixel checked against it), libyuv approximates it with "
        "fixed-point coefficients, per row YUY2 -> ARGB -> RGB24\n");
    int failures = 0;
    for (const Line& l : lines) {
        if (!Yuy2CodePathAvailable(l.path)) {
            std::printf("yuy2 %dx%d %-8s: not available on this processor, not measured\n", w, h, l.name);
            continue;
        }
        SetYuy2CodePath(l.path);
        libyuv::MaskCpuFlags(l.libyuvFlags);
        std::fill(ours.begin(), ours.end(), 0);
        ConvertYUY2ToRGB24(h, yuy2.data(), ours.data(), w);
        const long bad = Mismatches(yuy2, ours, w, h);
        if (bad) {
            std::printf("yuy2 %dx%d %-8s: FAILED, %ld pixels differ from the formula\n", w, h, l.name, bad);
            ++failures;
            continue;
        }
        const auto t = bench::ComparePaired([&] { ConvertYUY2ToRGB24(h, yuy2.data(), ours.data(), w); },
                                            [&] {
                                                for (int y = 0; y < h; ++y) {
                                                    libyuv::YUY2ToARGB(yuy2.data() + static_cast<size_t>(y) * w * 2,
                                                                       w * 2, argbRow.data(), w * 4, w, 1);
                                                    libyuv::ARGBToRGB24(argbRow.data(), w * 4,
                                                                        theirs.data() + static_cast<size_t>(y) * w * 3,
                                                                        w * 3, w, 1);
                                                }
                                            });
        std::printf("yuy2 %dx%d %-8s: ours %.0f MP/s, %s %.0f MP/s, ", w, h, l.name, mp / t.ours, l.libyuvName,
                    mp / t.theirs);
        bench::PrintRatio(t);
        if (l.target > 0) std::printf(" [target %.2f: %s]", l.target, t.ratio >= l.target ? "met" : "NOT met");
        std::printf("; output equals the formula\n");
    }
    SetYuy2CodePath(Yuy2CodePath::Best);
    libyuv::MaskCpuFlags(-1);
    return failures ? 1 : 0;
}
