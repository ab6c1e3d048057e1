/*
 * Decodes a sequential Huffman JPEG held in memory into 24-bit BGR rows. Decoder does the work in
 * a fixed order: Header reads the segments up to the start of scan, filling the tables and the
 * frame layout; Scan turns the entropy-coded bits into one sample plane per component; Output
 * converts the planes to pixels. The steps share the read position and the tables, so Scan is only
 * valid after Header has succeeded, and Output after Scan. JpegSize stops after the first step.
 */
#include "rig/picture/jpegdecode.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace rigpic {

namespace {

// Maps a coefficient's place in the stream to its row * 8 + column place in the block: the third
// one (index 2) goes to 8, which is row 1, column 0.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One canonical code table as filled by Dht. A code of a given length is found by its distance
// from the first code of that length, so no tree is needed.
struct Huffman {
    bool present = false;
    // Canonical decoding: for each length, the first code and its index.
    int maxCode[18];
    // Index in values of the first symbol for each code length.
    int valPtr[17];
    int minCode[17];
    uint8_t values[256];
};

struct Component {
    int id = 0, h = 1, v = 1, tq = 0, td = 0, ta = 0;
    // Running DC value: each block codes only its difference from the block before it in the same
    // component.
    int pred = 0;
    std::vector<uint8_t> plane;  // width in blocks * 8 per row
    int bw = 0, bh = 0;          // blocks across and down
};

class Decoder {
public:
    // Keeps the pointer without copying, so the data must outlive the decoder.
    Decoder(const uint8_t* d, size_t n) : d_(d), n_(n) {}

    bool Header() {
        if (n_ < 4 || d_[0] != 0xFF || d_[1] != 0xD8) return false;
        pos_ = 2;
        for (;;) {
            if (pos_ + 4 > n_) return false;
            if (d_[pos_] != 0xFF) return false;
            uint8_t m = d_[pos_ + 1];
            if (m == 0xFF) {
                ++pos_;
                continue;
            }
            // The length counts its own two bytes but not the marker. A table segment of length 67
            // therefore has 65 bytes of body, and the next marker is 69 bytes after this one.
            size_t len = (static_cast<size_t>(d_[pos_ + 2]) << 8) | d_[pos_ + 3];
            size_t body = pos_ + 4;
            if (len < 2 || pos_ + 2 + len > n_) return false;
            size_t end = pos_ + 2 + len;
            switch (m) {
                case 0xDB:
                    if (!Dqt(body, end)) return false;
                    break;
                case 0xC4:
                    if (!Dht(body, end)) return false;
                    break;
                case 0xC0:
                case 0xC1:
                    if (!Sof(body, end)) return false;
                    break;
                case 0xC2:
                case 0xC3:
                case 0xC5:
                case 0xC6:
                case 0xC7:
                case 0xC9:
                case 0xCA:
                case 0xCB:
                case 0xCD:
                case 0xCE:
                case 0xCF:
                    return false;  // progressive, lossless, arithmetic: not taken
                case 0xDD:
                    if (len < 4) return false;
                    // Number of MCUs between restart markers; 0 means there are none.
                    restart_ = (d_[body] << 8) | d_[body + 1];
                    break;
                case 0xDA:
                    if (!Sos(body, end)) return false;
                    // Leaves the position on the first entropy-coded byte, where Bit starts
                    // reading.
                    pos_ = end;
                    return frame_;
                default:
                    break;
            }
            pos_ = end;
        }
    }

    bool Scan() {
        int mcuW = 8 * hmax_, mcuH = 8 * vmax_;
        // Rounds up to whole MCUs. With 2x2 luma and a width of 100, an MCU is 16 pixels wide, so
        // there are 7 across and the luma plane is 14 blocks, or 112 samples, wide. Every block
        // can then be stored in full, and Output leaves out the surplus.
        int mcusX = (width_ + mcuW - 1) / mcuW, mcusY = (height_ + mcuH - 1) / mcuH;
        for (int c = 0; c < ncomp_; ++c) {
            Component& k = comp_[c];
            k.bw = mcusX * k.h;
            k.bh = mcusY * k.v;
            k.plane.assign(static_cast<size_t>(k.bw) * 8 * k.bh * 8, 0);
        }
        int todo = restart_;
        for (int my = 0; my < mcusY; ++my) {
            for (int mx = 0; mx < mcusX; ++mx) {
                // Tested before an MCU rather than after it, so no marker is demanded behind the
                // last one.
                if (restart_ && todo == 0) {
                    if (!Restart()) return false;
                    todo = restart_;
                }
                // Each MCU holds the blocks of all components in turn, a component's own blocks
                // going row by row. The bits carry no block addresses, so this order must match
                // the stream.
                for (int c = 0; c < ncomp_; ++c) {
                    Component& k = comp_[c];
                    for (int by = 0; by < k.v; ++by)
                        for (int bx = 0; bx < k.h; ++bx)
                            if (!Block(k, (my * k.v + by), (mx * k.h + bx))) return false;
                }
                if (restart_) --todo;
            }
        }
        return true;
    }

    void Output(uint8_t* dst, int stride, bool bottomUp) const {
        for (int y = 0; y < height_; ++y) {
            // Padding bytes between the pixels and the stride are not touched.
            uint8_t* row = dst + static_cast<size_t>(bottomUp ? height_ - 1 - y : y) * stride;
            for (int x = 0; x < width_; ++x) {
                int Y = Sample(0, x, y);
                if (ncomp_ == 1) {
                    row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uint8_t>(Y);
                    continue;
                }
                int cb = Sample(1, x, y) - 128, cr = Sample(2, x, y) - 128;
                // Full-range YCbCr to RGB in 8-bit fixed point: 454/256 is about 1.773, 359/256
                // about 1.402, and 128 rounds. Neutral chroma, stored as 128, gives equal blue,
                // green and red.
                row[3 * x] = Clamp(Y + ((454 * cb + 128) >> 8));
                row[3 * x + 1] = Clamp(Y - ((88 * cb + 183 * cr + 128) >> 8));
                row[3 * x + 2] = Clamp(Y + ((359 * cr + 128) >> 8));
            }
        }
    }

    int width_ = 0, height_ = 0;

private:
    static uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

    int Sample(int c, int x, int y) const {
        const Component& k = comp_[c];
        // Scales picture coordinates down to the component's own grid by repeating samples: with
        // chroma at half width, x = 4 and x = 5 both read column 2.
        int sx = x * k.h / hmax_, sy = y * k.v / vmax_;
        return k.plane[static_cast<size_t>(sy) * k.bw * 8 + sx];
    }

    bool Dqt(size_t p, size_t end) {
        while (p < end) {
            // The high half of the byte selects 8-bit or 16-bit entries, the low half the table.
            // One segment may hold several tables, hence the outer loop.
            int pq = d_[p] >> 4, tq = d_[p] & 15;
            if (tq > 3 || pq > 1) return false;
            ++p;
            for (int i = 0; i < 64; ++i) {
                if (p + (pq ? 2 : 1) > end) return false;
                // Stored in block order rather than stream order, so Block must index it through
                // kZigzag as well.
                q_[tq][kZigzag[i]] = pq ? ((d_[p] << 8) | d_[p + 1]) : d_[p];
                p += pq ? 2 : 1;
            }
        }
        return true;
    }

    // Builds each table from the sixteen counts of codes per length, followed by the symbols in
    // code order.
    bool Dht(size_t p, size_t end) {
        while (p < end) {
            if (p + 17 > end) return false;
            int tc = d_[p] >> 4, th = d_[p] & 15;
            if (tc > 1 || th > 3) return false;
            Huffman& h = huff_[tc][th];
            int counts[17] = {0}, total = 0;
            for (int i = 1; i <= 16; ++i) total += counts[i] = d_[p + i];
            p += 17;
            // Checked before the copy, as values has room for 256 symbols and the counts could add
            // up to more.
            if (total > 256 || p + total > end) return false;
            memcpy(h.values, d_ + p, total);
            p += total;
            int code = 0, k = 0;
            for (int len = 1; len <= 16; ++len) {
                h.valPtr[len] = k;
                h.minCode[len] = code;
                code += counts[len];
                k += counts[len];
                // With no codes of this length, -1 makes DecodeSymbol go on to the next one.
                h.maxCode[len] = counts[len] ? code - 1 : -1;
                // Codes of the next length continue from here with a zero bit added. One code of
                // length 2 and three of length 3 give 00, then 010, 011 and 100.
                code <<= 1;
            }
            h.maxCode[17] = 0x7FFFFFFF;
            h.present = true;
        }
        return true;
    }

    bool Sof(size_t p, size_t end) {
        if (end - p < 6 || d_[p] != 8) return false;
        height_ = (d_[p + 1] << 8) | d_[p + 2];
        width_ = (d_[p + 3] << 8) | d_[p + 4];
        ncomp_ = d_[p + 5];
        if (width_ <= 0 || height_ <= 0 || (ncomp_ != 1 && ncomp_ != 3) || end - p < 6u + 3u * ncomp_) return false;
        hmax_ = vmax_ = 1;
        for (int c = 0; c < ncomp_; ++c) {
            Component& k = comp_[c];
            k.id = d_[p + 6 + 3 * c];
            k.h = d_[p + 7 + 3 * c] >> 4;
            k.v = d_[p + 7 + 3 * c] & 15;
            k.tq = d_[p + 8 + 3 * c];
            if (k.h < 1 || k.h > 2 || k.v < 1 || k.v > 2 || k.tq > 3) return false;
            // Only the first component may be sampled more densely than 1x1, so both chroma planes
            // have one block per MCU.
            if (c > 0 && (k.h != 1 || k.v != 1)) return false;
            if (k.h > hmax_) hmax_ = k.h;
            if (k.v > vmax_) vmax_ = k.v;
        }
        frame_ = true;
        return true;
    }

    bool Sos(size_t p, size_t end) {
        if (!frame_ || end - p < 1) return false;
        int ns = d_[p];
        if (ns != ncomp_ || end - p < 1u + 2u * ns + 3u) return false;
        for (int i = 0; i < ns; ++i) {
            int id = d_[p + 1 + 2 * i];
            if (comp_[i].id != id) return false;  // interleaved in frame order only
            comp_[i].td = d_[p + 2 + 2 * i] >> 4;
            comp_[i].ta = d_[p + 2 + 2 * i] & 15;
            // Both tables must have been defined before the scan header; Block uses them without
            // checking.
            if (comp_[i].td > 3 || comp_[i].ta > 3 || !huff_[0][comp_[i].td].present || !huff_[1][comp_[i].ta].present)
                return false;
        }
        return true;
    }

    // Entropy-coded bits, skipping stuffed zero bytes; stops at a marker.
    int Bit() {
        if (nbits_ == 0) {
            if (pos_ >= n_) return -1;
            uint8_t b = d_[pos_];
            if (b == 0xFF) {
                if (pos_ + 1 >= n_) return -1;
                uint8_t next = d_[pos_ + 1];
                if (next == 0x00) {
                    pos_ += 2;
                } else {
                    // The position stays on the marker, so Restart can find it, and a block that
                    // wants more bits fails.
                    return -1;  // a marker inside the data
                }
            } else {
                ++pos_;
            }
            acc_ = b;
            nbits_ = 8;
        }
        --nbits_;
        return (acc_ >> nbits_) & 1;
    }

    // Reads n bits, highest first. Zero bits give 0, and -1 can only mean that the data ran out,
    // since no real value is negative.
    int Bits(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            int b = Bit();
            if (b < 0) return -1;
            v = (v << 1) | b;
        }
        return v;
    }

    // Lengthens the code bit by bit until it falls within the range for its length. In the table
    // with 00, 010, 011 and 100, the bits 011 exceed the limit at length 2, then match at length 3
    // as values[1 + 3 - 2].
    int DecodeSymbol(const Huffman& h) {
        int code = 0;
        for (int len = 1; len <= 16; ++len) {
            int b = Bit();
            if (b < 0) return -1;
            code = (code << 1) | b;
            if (h.maxCode[len] >= 0 && code <= h.maxCode[len]) return h.values[h.valPtr[len] + code - h.minCode[len]];
        }
        return -1;
    }

    // Turns s magnitude bits into a signed value, the lower half being the negative one. For s =
    // 3, 5 stays 5, while 2 becomes 2 - 8 + 1 = -5. It needs s to be at least 1, so callers handle
    // 0 themselves.
    static int Extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

    bool Restart() {
        // The bits left in the current byte are padding before the marker and must not leak into
        // the next interval.
        nbits_ = 0;
        while (pos_ + 1 < n_ && !(d_[pos_] == 0xFF && d_[pos_ + 1] >= 0xD0 && d_[pos_ + 1] <= 0xD7)) ++pos_;
        if (pos_ + 1 >= n_) return false;
        pos_ += 2;
        // DC prediction starts again from 0 after each marker; carrying it over would shift the
        // brightness or colour of everything that follows.
        for (int c = 0; c < ncomp_; ++c) comp_[c].pred = 0;
        return true;
    }

    // Decodes one block into its place in the component's plane. The unlisted coefficients stay 0
    // from the initial clearing.
    bool Block(Component& k, int brow, int bcol) {
        int coef[64] = {0};
        int s = DecodeSymbol(huff_[0][k.td]);
        if (s < 0 || s > 11) return false;
        int diff = 0;
        if (s) {
            int v = Bits(s);
            if (v < 0) return false;
            diff = Extend(v, s);
        }
        k.pred += diff;
        coef[0] = k.pred * q_[k.tq][0];
        for (int i = 1; i < 64;) {
            int rs = DecodeSymbol(huff_[1][k.ta]);
            if (rs < 0) return false;
            int r = rs >> 4, sz = rs & 15;
            if (sz == 0) {
                if (r == 15) {
                    // A run of 15 with size 0 stands for sixteen zero coefficients, whereas any
                    // other symbol of size 0 ends the block.
                    i += 16;
                    continue;
                }
                break;  // end of block
            }
            // The run skips zeros before the next coefficient: 0x32 skips three and then reads a
            // 2-bit value. The check after it keeps the kZigzag index within 63.
            i += r;
            if (i > 63) return false;
            int v = Bits(sz);
            if (v < 0) return false;
            coef[kZigzag[i]] = Extend(v, sz) * q_[k.tq][kZigzag[i]];
            ++i;
        }
        Idct(coef, &k.plane[static_cast<size_t>(brow) * 8 * k.bw * 8 + static_cast<size_t>(bcol) * 8], k.bw * 8);
        return true;
    }

    // Separable inverse transform: columns first into tmp, then rows, which takes 16 products per
    // sample instead of 64.
    static void Idct(const int* in, uint8_t* out, int stride) {
        static float table[8][8];
        static bool ready = false;
        if (!ready) {
            for (int x = 0; x < 8; ++x)
                for (int u = 0; u < 8; ++u)
                    table[x][u] = static_cast<float>((u == 0 ? std::sqrt(0.5) : 1.0) *
                                                     std::cos((2 * x + 1) * u * 3.14159265358979 / 16.0));
            ready = true;
        }
        float tmp[64];
        for (int y = 0; y < 8; ++y)
            for (int u = 0; u < 8; ++u) {
                float s = 0;
                for (int v = 0; v < 8; ++v) s += table[y][v] * static_cast<float>(in[v * 8 + u]);
                tmp[y * 8 + u] = s;
            }
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                float s = 0;
                for (int u = 0; u < 8; ++u) s += table[x][u] * tmp[y * 8 + u];
                // Adds back the level shift of 128 and clamps. A block with only a DC of 80 gives
                // 80 * 0.5 / 4 = 10, so every sample becomes 138.
                int v = static_cast<int>(std::lround(s / 4.0f + 128.0f));
                out[y * stride + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    }

    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
    int q_[4][64] = {};
    Huffman huff_[2][4];
    Component comp_[3];
    int ncomp_ = 0, hmax_ = 1, vmax_ = 1, restart_ = 0;
    bool frame_ = false;
    uint8_t acc_ = 0;
    int nbits_ = 0;
};

}  // namespace

// Header runs through to the scan header, so data whose Huffman tables are absent is refused too,
// even if its size could be read. Either output pointer may be null.
bool JpegSize(const uint8_t* data, size_t size, int* width, int* height) {
    if (!data) return false;
    Decoder d(data, size);
    if (!d.Header()) return false;
    if (width) *width = d.width_;
    if (height) *height = d.height_;
    return true;
}

bool DecodeJpeg(const uint8_t* data, size_t size, uint8_t* dst, int stride, bool bottomUp, int width, int height) {
    if (!data || !dst) return false;
    Decoder d(data, size);
    // The caller sized dst for the given dimensions, so a picture of any other size is refused
    // before a pixel is written.
    if (!d.Header() || d.width_ != width || d.height_ != height) return false;
    // The whole scan is decoded into the planes first, so damage found here returns before Output
    // touches dst.
    if (!d.Scan()) return false;
    d.Output(dst, stride, bottomUp);
    return true;
}

}  // namespace rigpic
