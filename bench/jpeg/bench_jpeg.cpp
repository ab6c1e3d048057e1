// JpegEncoder against libjpeg-turbo (quality 85, 4:2:0, the same bottom-up
// BGR frame, default DCT as its tjbench uses) at three frame sizes. Prints
// speed and ratio, then output sizes and PSNR of both decoded back.
#include <turbojpeg.h>

#include <cstdio>
#include <vector>

#include "bench/jpeg/bench_common.h"
#include "still/jpeg/jpeg_encoder.h"
#include "tests/unit/jpeg/photo_image.h"

namespace {

double DecodedPsnr(const std::vector<uint8_t>& jpg, const std::vector<uint8_t>& src, int w, int h) {
    const int stride = testimage::PaddedStride(w);
    std::vector<uint8_t> back(static_cast<size_t>(stride) * h);
    tjhandle d = tjInitDecompress();
    const int rc = tjDecompress2(d, jpg.data(), static_cast<unsigned long>(jpg.size()), back.data(), w, stride, h,
                                 TJPF_BGR, TJFLAG_BOTTOMUP);
    tjDestroy(d);
    if (rc != 0) return -1;
    return testimage::Psnr(src.data(), stride, back.data(), stride, w, h);
}

}  // namespace

int main() {
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    tjhandle tj = tjInitCompress();
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        const int stride = testimage::PaddedStride(w);
        const auto img = testimage::MakePhotoLike(w, h, 2);

        std::vector<uint8_t> ours(JpegEncoder::MaxEncodedSize(w, h));
        size_t oursSize = 0;
        std::vector<uint8_t> theirs(tjBufSize(w, h, TJSAMP_420));
        unsigned long theirsSize = 0;

        const auto t = bench::Compare(
            [&] {
                JpegEncoder enc(85);
                enc.EncodeImage(img.data(), ours.data(), ours.size(), w, h, &oursSize);
            },
            [&] {
                unsigned char* buf = theirs.data();
                theirsSize = static_cast<unsigned long>(theirs.size());
                tjCompress2(tj, img.data(), w, stride, h, TJPF_BGR, &buf, &theirsSize, TJSAMP_420, 85,
                            TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC);
            });
        const double mp = static_cast<double>(w) * h / 1e6;
        std::printf("jpeg %dx%d: ours %.1f MP/s, libjpeg-turbo %.1f MP/s, ratio %.2f\n", w, h, mp / t.ours,
                    mp / t.theirs, t.theirs / t.ours);
        ours.resize(oursSize);
        theirs.resize(theirsSize);
        std::printf("jpeg %dx%d output: ours %zu bytes PSNR %.2f dB, libjpeg-turbo %lu bytes PSNR %.2f dB\n", w, h,
                    oursSize, DecodedPsnr(ours, img, w, h), theirsSize, DecodedPsnr(theirs, img, w, h));
    }
    tjDestroy(tj);
    return 0;
}
