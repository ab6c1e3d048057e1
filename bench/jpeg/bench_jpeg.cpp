// JpegEncoder against libjpeg-turbo (quality 85, 4:2:0, its default DCT as
// tjbench uses) at three frame sizes, one line per measurement, each naming
// the code path of ours it ran and checking its own output first.
//
// - whole encode: the same bottom-up BGR frame into each encoder. Not the
//   same work: ours takes each 2x2 group's chroma from its top-left pixel
//   (as it must, byte for byte), libjpeg-turbo averages the group. Our bytes
//   must equal the reference path's; libjpeg-turbo's stream must decode.
// - same work: both encoders from one set of Y/Cb/Cr planes (ours through
//   EncodePlanes, libjpeg-turbo through its planar entry), sizes and PSNR of
//   both decoded back against the BGR frame.
// - colour stage: BGR to those planes, each encoder's own way.
// Ratios are libjpeg-turbo's time over ours in paired rounds (median, p10 -
// p90). Any failed check makes the program exit non-zero.
#include <turbojpeg.h>

#include <cstdio>
#include <vector>

#include "bench/jpeg/bench_common.h"
#include "still/jpeg/jpeg_encoder.h"
#include "tests/unit/jpeg/photo_image.h"

namespace {

int g_failures = 0;

void Fail(const char* what, int w, int h, const char* path) {
    std::printf("jpeg %dx%d %s: FAILED, %s\n", w, h, path, what);
    ++g_failures;
}

// PSNR of a stream decoded back against the BGR frame; -1 when it does not decode.
double DecodedPsnr(const std::vector<uint8_t>& jpg, const std::vector<uint8_t>& src, int w, int h) {
    const int stride = testimage::PaddedStride(w);
    std::vector<uint8_t> back(static_cast<size_t>(stride) * h);
    tjhandle d = tjInitDecompress();
    int sw = 0, sh = 0, ss = 0, cs = 0;
    int rc = tjDecompressHeader3(d, jpg.data(), static_cast<unsigned long>(jpg.size()), &sw, &sh, &ss, &cs);
    if (rc == 0 && (sw != w || sh != h || ss != TJSAMP_420)) rc = -1;
    if (rc == 0)
        rc = tjDecompress2(d, jpg.data(), static_cast<unsigned long>(jpg.size()), back.data(), w, stride, h, TJPF_BGR,
                           TJFLAG_BOTTOMUP);
    tjDestroy(d);
    if (rc != 0) return -1;
    return testimage::Psnr(src.data(), stride, back.data(), stride, w, h);
}

struct Path {
    const char* name;
    JpegCodePath path;
};
const Path kPaths[] = {
    {"AVX-512", JpegCodePath::Avx512}, {"AVX2", JpegCodePath::Avx2}, {"portable", JpegCodePath::Portable}};

struct Planes {
    int w, h, cw, ch;
    std::vector<uint8_t> y, cb, cr;
    Planes(int width, int height)
        : w(width),
          h(height),
          cw((width + 1) / 2),
          ch((height + 1) / 2),
          y(static_cast<size_t>(width) * height),
          cb(static_cast<size_t>(cw) * ch),
          cr(cb.size()) {}
};

std::vector<uint8_t> EncodeOurs(const std::vector<uint8_t>& img, int w, int h) {
    JpegEncoder enc(85);
    std::vector<uint8_t> out(JpegEncoder::MaxEncodedSize(w, h));
    size_t n = 0;
    if (!enc.EncodeImage(img.data(), out.data(), out.size(), w, h, &n)) return {};
    out.resize(n);
    return out;
}

}  // namespace

int main() {
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    tjhandle tj = tjInitCompress();
    std::printf("libjpeg-turbo: its own best SIMD (AVX2 on x86-64), default DCT, quality 85, 4:2:0\n");
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        const int stride = testimage::PaddedStride(w);
        const double mp = static_cast<double>(w) * h / 1e6;
        const auto img = testimage::MakePhotoLike(w, h, 2);

        SetJpegCodePath(JpegCodePath::Reference);
        const std::vector<uint8_t> reference = EncodeOurs(img, w, h);
        if (reference.empty()) Fail("the reference path does not encode", w, h, "reference");

        std::vector<uint8_t> ours(JpegEncoder::MaxEncodedSize(w, h));
        size_t oursSize = 0;
        std::vector<uint8_t> theirs(tjBufSize(w, h, TJSAMP_420));
        unsigned long theirsSize = 0;
        auto encodeTheirs = [&] {
            unsigned char* buf = theirs.data();
            theirsSize = static_cast<unsigned long>(theirs.size());
            return tjCompress2(tj, img.data(), w, stride, h, TJPF_BGR, &buf, &theirsSize, TJSAMP_420, 85,
                               TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) == 0;
        };
        if (!encodeTheirs()) Fail("libjpeg-turbo does not encode", w, h, "whole");
        const std::vector<uint8_t> theirsJpg(theirs.begin(), theirs.begin() + theirsSize);
        const double theirsPsnr = DecodedPsnr(theirsJpg, img, w, h);
        if (theirsPsnr < 0) Fail("libjpeg-turbo's stream does not decode", w, h, "whole");

        // Whole encode from BGR, every path of ours.
        for (const Path& p : kPaths) {
            if (!JpegCodePathAvailable(p.path)) {
                std::printf("jpeg %dx%d whole encode %-8s: not available on this processor, skipped\n", w, h, p.name);
                continue;
            }
            SetJpegCodePath(p.path);
            const std::vector<uint8_t> mine = EncodeOurs(img, w, h);
            if (mine.empty() || mine != reference) {
                Fail("bytes differ from the reference path's", w, h, p.name);
                continue;
            }
            JpegEncoder enc(85);
            const auto t = bench::ComparePaired(
                [&] { enc.EncodeImage(img.data(), ours.data(), ours.size(), w, h, &oursSize); }, encodeTheirs);
            std::printf("jpeg %dx%d whole encode %-8s: ours %.1f MP/s, libjpeg-turbo %.1f MP/s, ", w, h, p.name,
                        mp / t.ours, mp / t.theirs);
            bench::PrintRatio(t);
            std::printf("; bytes equal the reference path's\n");
        }
        const double oursPsnr = DecodedPsnr(reference, img, w, h);
        if (oursPsnr < 0) Fail("our stream does not decode", w, h, "whole");
        std::printf(
            "jpeg %dx%d whole encode output: ours %zu bytes PSNR %.2f dB, libjpeg-turbo %lu bytes PSNR %.2f dB "
            "(decodes)\n",
            w, h, reference.size(), oursPsnr, static_cast<unsigned long>(theirsJpg.size()), theirsPsnr);

        // Same work: one set of planes (our colour stage's) into both encoders.
        for (const Path& p : kPaths) {
            if (p.path == JpegCodePath::Portable || !JpegCodePathAvailable(p.path)) continue;
            SetJpegCodePath(p.path);
            Planes planes(w, h);
            if (!JpegEncoder::ConvertToPlanes(img.data(), w, h, planes.y.data(), w, planes.cb.data(), planes.cr.data(),
                                              planes.cw)) {
                Fail("our colour stage refuses the frame", w, h, p.name);
                continue;
            }
            JpegEncoder enc(85);
            auto encodePlanesOurs = [&] {
                return enc.EncodePlanes(planes.y.data(), w, planes.cb.data(), planes.cr.data(), planes.cw, ours.data(),
                                        ours.size(), w, h, &oursSize);
            };
            const unsigned char* src[3] = {planes.y.data(), planes.cb.data(), planes.cr.data()};
            const int strides[3] = {w, planes.cw, planes.cw};
            auto encodePlanesTheirs = [&] {
                unsigned char* buf = theirs.data();
                theirsSize = static_cast<unsigned long>(theirs.size());
                return tjCompressFromYUVPlanes(tj, src, w, strides, h, TJSAMP_420, &buf, &theirsSize, 85,
                                               TJFLAG_NOREALLOC) == 0;
            };
            if (!encodePlanesOurs() || !encodePlanesTheirs()) {
                Fail("a planar encode fails", w, h, p.name);
                continue;
            }
            const std::vector<uint8_t> mine(ours.begin(), ours.begin() + oursSize);
            const std::vector<uint8_t> other(theirs.begin(), theirs.begin() + theirsSize);
            // Our planar stream is the whole-frame stream wherever edge
            // repetition agrees (each side odd or a multiple of 16).
            const bool comparable = (w % 16 == 0 || w % 2 == 1) && (h % 16 == 0 || h % 2 == 1);
            if (comparable && mine != reference) {
                Fail("planar bytes differ from the reference path's whole-frame bytes", w, h, p.name);
                continue;
            }
            const double minePsnr = DecodedPsnr(mine, img, w, h), otherPsnr = DecodedPsnr(other, img, w, h);
            if (minePsnr < 0 || otherPsnr < 0) {
                Fail("a planar stream does not decode", w, h, p.name);
                continue;
            }
            const auto t = bench::ComparePaired(encodePlanesOurs, encodePlanesTheirs);
            std::printf("jpeg %dx%d same work, from Y/Cb/Cr planes %-8s: ours %.1f MP/s, libjpeg-turbo %.1f MP/s, ", w,
                        h, p.name, mp / t.ours, mp / t.theirs);
            bench::PrintRatio(t);
            std::printf("; ours %zu bytes PSNR %.2f dB, libjpeg-turbo %zu bytes PSNR %.2f dB%s; %s\n", mine.size(),
                        minePsnr, other.size(), otherPsnr, mine == other ? " (the same bytes)" : "",
                        comparable ? "our bytes equal the reference path's"
                                   : "both decode (edge rows repeat the plane, not the frame: no byte check)");

            // The colour stage of each on its own.
            Planes theirPlanes(w, h);
            unsigned char* dst[3] = {theirPlanes.y.data(), theirPlanes.cb.data(), theirPlanes.cr.data()};
            int dstStrides[3] = {w, planes.cw, planes.cw};
            const auto c = bench::ComparePaired(
                [&] {
                    JpegEncoder::ConvertToPlanes(img.data(), w, h, planes.y.data(), w, planes.cb.data(),
                                                 planes.cr.data(), planes.cw);
                },
                [&] {
                    tjEncodeYUVPlanes(tj, img.data(), w, stride, h, TJPF_BGR, dst, dstStrides, TJSAMP_420,
                                      TJFLAG_BOTTOMUP);
                });
            std::printf(
                "jpeg %dx%d colour stage BGR -> planes %-8s: ours (top-left chroma) %.1f MP/s, libjpeg-turbo "
                "(2x2 average) %.1f MP/s, ",
                w, h, p.name, mp / c.ours, mp / c.theirs);
            bench::PrintRatio(c);
            std::printf("\n");
        }
    }
    SetJpegCodePath(JpegCodePath::Best);
    tjDestroy(tj);
    if (g_failures) std::printf("jpeg: %d check(s) FAILED\n", g_failures);
    return g_failures ? 1 : 0;
}
