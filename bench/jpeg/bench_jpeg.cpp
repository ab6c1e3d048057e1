// JpegEncoder against libjpeg-turbo (quality 85, 4:2:0, its default DCT as
// tjbench uses) at three frame sizes, one line per measurement, each naming
// the code path of ours it ran and checking its own output first.
//
// - whole encode: the same bottom-up BGR frame into each encoder. Both
//   average each 2x2 group for chroma; the work still differs in the
//   details: ours rounds each group's mean once and uses the fast (AAN)
//   DCT, libjpeg-turbo rounds each pixel's chroma and then the group's
//   mean, and uses its accurate integer DCT. Our bytes must equal the
//   reference path's; libjpeg-turbo's stream must decode.
// - same work: both encoders from one set of Y/Cb/Cr planes (ours through
//   EncodePlanes, libjpeg-turbo through its planar entry), sizes and PSNR of
//   both decoded back against the BGR frame. Only the DCTs differ.
// - colour stage: BGR to those planes, each encoder's own way.
//
// Our vector paths are measured against libjpeg-turbo's own best SIMD
// (AVX2 on x86-64), and our SSSE3 and SSE2 paths, for processors without
// AVX2, against libjpeg-turbo held to SSE2 (JSIMD_FORCESSE2=1). That
// variable is read once per process, so the program runs itself a second
// time with it set for those lines. Ratios are libjpeg-turbo's time over
// ours in paired rounds (median, p10 - p90), each line with its target.
// Any failed check makes the program exit non-zero; a ratio below its
// target is reported, not failed (the machine may be shared).
#include <turbojpeg.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    double target;  // ratio aimed at on the whole encode (0: none)
};
// Against libjpeg-turbo's own best SIMD.
const Path kBestPaths[] = {
    {"AVX-512", JpegCodePath::Avx512, 1.0}, {"AVX2", JpegCodePath::Avx2, 1.0}, {"portable", JpegCodePath::Portable, 0}};
// Against libjpeg-turbo held to SSE2.
const Path kSsePaths[] = {{"SSSE3", JpegCodePath::Ssse3, 1.0}, {"SSE2", JpegCodePath::Sse2, 0}};

void PrintTarget(const bench::Paired& t, double target) {
    if (target > 0) std::printf(" [target %.2f: %s]", target, t.ratio >= target ? "met" : "NOT met");
}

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

// The lines of one set of our paths against the libjpeg-turbo this process
// runs (its SIMD level is fixed for the process).
void RunLines(const Path* paths, size_t nPaths, const char* theirName) {
    std::printf(
        "work: both average each 2x2 group for chroma; ours rounds the group's mean once and uses the fast AAN "
        "DCT, libjpeg-turbo rounds each pixel's chroma before averaging and uses its accurate integer DCT; from "
        "planes only the DCTs differ\n");
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    tjhandle tj = tjInitCompress();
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

        // Whole encode from BGR.
        for (size_t i = 0; i < nPaths; ++i) {
            const Path& p = paths[i];
            if (!JpegCodePathAvailable(p.path)) {
                std::printf("jpeg %dx%d whole encode %-8s: not available on this processor, not measured\n", w, h,
                            p.name);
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
            std::printf("jpeg %dx%d whole encode %-8s: ours %.1f MP/s, %s %.1f MP/s, ", w, h, p.name, mp / t.ours,
                        theirName, mp / t.theirs);
            bench::PrintRatio(t);
            PrintTarget(t, p.target);
            std::printf("; bytes equal the reference path's\n");
        }
        const double oursPsnr = DecodedPsnr(reference, img, w, h);
        if (oursPsnr < 0) Fail("our stream does not decode", w, h, "whole");
        const double growth = 100.0 * (static_cast<double>(reference.size()) / theirsJpg.size() - 1);
        std::printf(
            "jpeg %dx%d whole encode output: ours %zu bytes PSNR %.2f dB, libjpeg-turbo %lu bytes PSNR %.2f dB "
            "(both decode; ours %+.2f %% bytes, %+.2f dB)\n",
            w, h, reference.size(), oursPsnr, static_cast<unsigned long>(theirsJpg.size()), theirsPsnr, growth,
            oursPsnr - theirsPsnr);

        // Same work: one set of planes (our colour stage's) into both encoders.
        for (size_t i = 0; i < nPaths; ++i) {
            const Path& p = paths[i];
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
            std::printf("jpeg %dx%d same work, from Y/Cb/Cr planes %-8s: ours %.1f MP/s, %s %.1f MP/s, ", w, h, p.name,
                        mp / t.ours, theirName, mp / t.theirs);
            bench::PrintRatio(t);
            PrintTarget(t, p.target);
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
                "jpeg %dx%d colour stage BGR -> planes %-8s: ours (2x2 mean, rounded once) %.1f MP/s, %s "
                "(2x2 mean of rounded pixels) %.1f MP/s, ",
                w, h, p.name, mp / c.ours, theirName, mp / c.theirs);
            bench::PrintRatio(c);
            std::printf("\n");
        }
    }
    SetJpegCodePath(JpegCodePath::Best);
    tjDestroy(tj);
}

const char kSseMode[] = "--against-sse2";

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::strcmp(argv[1], kSseMode) == 0) {
        const char* forced = std::getenv("JSIMD_FORCESSE2");
        if (!forced || std::strcmp(forced, "1") != 0) {
            std::printf("jpeg: %s needs JSIMD_FORCESSE2=1 in the environment\n", kSseMode);
            return 1;
        }
        std::printf("libjpeg-turbo: held to SSE2 (JSIMD_FORCESSE2=1), default DCT, quality 85, 4:2:0\n");
        RunLines(kSsePaths, sizeof kSsePaths / sizeof kSsePaths[0], "libjpeg-turbo SSE2");
        if (g_failures) std::printf("jpeg: %d check(s) FAILED\n", g_failures);
        return g_failures ? 1 : 0;
    }

    std::printf("libjpeg-turbo: its own best SIMD (AVX2 on x86-64), default DCT, quality 85, 4:2:0\n");
    RunLines(kBestPaths, sizeof kBestPaths / sizeof kBestPaths[0], "libjpeg-turbo");

    // The SSE lines in a process of their own, where libjpeg-turbo reads the
    // variable at its first encode.
    int childStatus = -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("JSIMD_FORCESSE2", "1", 1);
        execl("/proc/self/exe", argv[0], kSseMode, static_cast<char*>(nullptr));
        std::perror("jpeg: cannot run the SSE2 comparison");
        _exit(127);
    }
    if (pid < 0 || waitpid(pid, &childStatus, 0) != pid || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
        std::printf("jpeg: the comparison against libjpeg-turbo held to SSE2 FAILED\n");
        ++g_failures;
    }
    if (g_failures) std::printf("jpeg: %d check(s) FAILED\n", g_failures);
    return g_failures ? 1 : 0;
}
