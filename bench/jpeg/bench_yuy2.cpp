// ConvertYUY2ToRGB24 against libyuv's YUY2 -> RGB24 at 1080p. This libyuv
// has no single-call YUY2 -> RGB24, so the reference is what its own
// converter does inside: per row, YUY2 -> ARGB into a row buffer, then
// ARGB -> RGB24.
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

}  // namespace

int main() {
    const int w = 1920, h = 1080;
    const auto yuy2 = MakeYuy2(w, h);
    std::vector<uint8_t> ours(static_cast<size_t>(w) * h * 3), theirs(ours.size()), argbRow(static_cast<size_t>(w) * 4);
    const auto t = bench::Compare(
        [&] { ConvertYUY2ToRGB24(h, yuy2.data(), ours.data(), w); },
        [&] {
            for (int y = 0; y < h; ++y) {
                libyuv::YUY2ToARGB(yuy2.data() + static_cast<size_t>(y) * w * 2, w * 2, argbRow.data(), w * 4, w, 1);
                libyuv::ARGBToRGB24(argbRow.data(), w * 4, theirs.data() + static_cast<size_t>(y) * w * 3, w * 3, w, 1);
            }
        });
    const double mp = static_cast<double>(w) * h / 1e6;
    std::printf("yuy2 %dx%d: ours %.1f MP/s, libyuv %.1f MP/s, ratio %.2f\n", w, h, mp / t.ours, mp / t.theirs,
                t.theirs / t.ours);
    return 0;
}
