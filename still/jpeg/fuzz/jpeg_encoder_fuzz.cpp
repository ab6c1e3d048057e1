// Fuzz target for JpegEncoder: random sizes, qualities, capacities and
// pixels. Source and output are allocated to their exact sizes so the
// address sanitizer sees any access beyond them. Every successful encode must
// equal the plain path's stream and decode (when a decoder is linked) to the
// right size; a failure is allowed only when the capacity was too small.
//
// Built with libFuzzer (clang -fsanitize=fuzzer) this is a normal fuzz
// target; otherwise main() below drives it with a fixed random sequence.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "still/jpeg/jpeg_encoder.h"

#ifdef TESSARIN_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

[[noreturn]] void Fail(const char* what, int w, int h, int q) {
    std::fprintf(stderr, "jpeg fuzz: %s (%dx%d q%d)\n", what, w, h, q);
    std::abort();
}

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t Take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | (n ? *p : 0);
            if (n) {
                ++p;
                --n;
            }
        }
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    const int w = 1 + static_cast<int>(r.Take(2) % 300);
    const int h = 1 + static_cast<int>(r.Take(2) % 200);
    const int q = static_cast<int>(r.Take(1) % 110);
    const uint32_t capSel = r.Take(2);
    const int pathSel = static_cast<int>(r.Take(1) % 6);
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~static_cast<size_t>(3);
    const size_t srcBytes = stride * h;

    // Pixels: the remaining input repeated, or a constant when there is none.
    std::unique_ptr<uint8_t[]> src(new uint8_t[srcBytes]);
    for (size_t i = 0; i < srcBytes; ++i) src[i] = r.n ? r.p[i % r.n] : static_cast<uint8_t>(capSel);

    const size_t maxSize = JpegEncoder::MaxEncodedSize(w, h);
    // Capacities from hopelessly small to ample.
    const size_t cap = capSel % 4 == 0 ? maxSize : (capSel % 4 == 1 ? capSel % 1200 : (capSel * 7) % (maxSize + 1));

    std::vector<uint8_t> reference;
    {
        SetJpegCodePath(JpegCodePath::Reference);
        JpegEncoder enc(static_cast<uint16_t>(q));
        std::unique_ptr<uint8_t[]> out(new uint8_t[maxSize]);
        size_t n = 0;
        if (!enc.EncodeImage(src.get(), out.get(), maxSize, w, h, &n))
            Fail("plain path failed with ample room", w, h, q);
        reference.assign(out.get(), out.get() + n);
    }

    const JpegCodePath paths[] = {JpegCodePath::Portable, JpegCodePath::Sse2,   JpegCodePath::Ssse3,
                                  JpegCodePath::Avx2,     JpegCodePath::Avx512, JpegCodePath::Best};
    SetJpegCodePath(paths[pathSel]);
    JpegEncoder enc(static_cast<uint16_t>(q));
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap ? cap : 1]);
    size_t n = 0;
    const bool ok = enc.EncodeImage(src.get(), out.get(), cap, w, h, &n);
    SetJpegCodePath(JpegCodePath::Best);
    if (ok != (cap >= reference.size())) Fail("success does not follow the capacity", w, h, q);
    if (!ok) return 0;
    if (n != reference.size() || std::memcmp(out.get(), reference.data(), n) != 0) Fail("paths disagree", w, h, q);

#ifdef TESSARIN_HAVE_TURBOJPEG
    tjhandle d = tjInitDecompress();
    int dw = 0, dh = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(d, out.get(), static_cast<unsigned long>(n), &dw, &dh, &sub, &cs) != 0 || dw != w ||
        dh != h)
        Fail("header does not decode", w, h, q);
    std::vector<uint8_t> back(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(d, out.get(), static_cast<unsigned long>(n), back.data(), w, 0, h, TJPF_BGR, 0) != 0)
        Fail(tjGetErrorStr2(d), w, h, q);
    tjDestroy(d);
#endif
    return 0;
}

#ifndef TESSARIN_LIBFUZZER
// Deterministic driver: random inputs, plus inputs built to stress the
// arithmetic (extreme pixels, full quality).
int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 1500;
    std::mt19937 rng(20261215);
    std::vector<uint8_t> input;
    for (int i = 0; i < iterations; ++i) {
        input.resize(8 + rng() % 600);
        for (auto& b : input) b = static_cast<uint8_t>(rng());
        if (i % 5 == 0)
            for (size_t k = 8; k < input.size(); ++k) input[k] = (rng() & 1) ? 0xFF : 0x00;
        if (i % 7 == 0) input[4] = 100;  // quality 100
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("jpeg fuzz: %d inputs passed\n", iterations);
    return 0;
}
#endif
