/*
 * Draws a test picture that is a pure function of the Frame passed in, reads its number back, and
 * converts the picture to YUY2, NV12 or a coarse JPEG. RenderRgb24 paints the scene through a
 * Canvas, applies zoom and row order, and lays the code strip over the result last, so the strip
 * is neither scaled nor covered. ReadFrameNumber mirrors DrawStrip: cell layout, StripHeight and
 * CheckBits are shared between them and have to change together. The converters and the JPEG
 * writer work on any top-down B, G, R rows and keep no state between calls.
 */
#include "rig/picture/testpattern.h"

#include <algorithm>
#include <cstring>

namespace rigpic {

namespace {

// 5 x 7 glyphs, one byte per row, bit 4 is the leftmost column.
struct Glyph {
    char c;
    uint8_t rows[7];
};

const Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
};

// Linear search of the table. Characters without a glyph, such as the space in "RGB24 640x480",
// give null, which Canvas::Text turns into a blank cell.
const uint8_t* GlyphRows(char c) {
    for (const auto& g : kGlyphs)
        if (g.c == c) return g.rows;
    return nullptr;
}

// A view of B, G, R rows that belong to the caller. The stride is in bytes and may exceed 3 * w;
// the padding is not written.
struct Canvas {
    uint8_t* p;
    int w, h, stride;
    // Paints the half-open rectangle from x0, y0 up to but not including x1, y1, cut to the canvas
    // first. Callers rely on the cut: centred text on a narrow picture starts at a negative x, and
    // an inverted or outside rectangle paints nothing.
    void Fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, w);
        y1 = std::min(y1, h);
        for (int y = y0; y < y1; ++y) {
            uint8_t* row = p + static_cast<size_t>(y) * stride;
            for (int x = x0; x < x1; ++x) {
                row[3 * x] = b;
                row[3 * x + 1] = g;
                row[3 * x + 2] = r;
            }
        }
    }
    void Text(const std::string& s, int x, int y, int scale, uint8_t r, uint8_t g, uint8_t b) {
        for (char c : s) {
            const uint8_t* rows = GlyphRows(c);
            if (rows) {
                // Each set bit becomes a square of scale x scale pixels. The top row of '1' is
                // 0x04, which matches 0x10 >> gx only at gx = 2, the middle column.
                for (int gy = 0; gy < 7; ++gy)
                    for (int gx = 0; gx < 5; ++gx)
                        if (rows[gy] & (0x10 >> gx))
                            Fill(x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale, r, g, b);
            }
            // Five glyph columns and one empty column. The step is also taken for an unknown
            // character, so the widths RenderScene computes from the character count hold.
            x += 6 * scale;
        }
    }
};

// Eight colour bars that move one bar width every 16 frames.
const uint8_t kBars[8][3] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                             {192, 0, 192},   {192, 0, 0},   {0, 0, 192},   {64, 64, 64}};

// Paints back to front: bars, then the square, then the two text plates, each covering what is
// below it. The canvas needs a width of at least 1, since the shift is taken modulo that width.
void RenderScene(const Frame& f, Canvas& c) {
    // At least one pixel, because the bar lookup divides by it and a picture under 8 pixels wide
    // would give 0.
    int barW = std::max(1, c.w / 8);
    // At 640 pixels a bar is 80 wide, so frame 1 shifts by 5 pixels and frame 16 by 80, one whole
    // bar. The product is unsigned, so large frame numbers wrap instead of overflowing a signed
    // int.
    int shift = static_cast<int>((f.number * static_cast<uint32_t>(barW)) / 16 % static_cast<uint32_t>(c.w));
    for (int x = 0; x < c.w; ++x) {
        // The sum x + shift can reach nearly twice the width, so the bar index passes 7 and has to
        // be folded back into the table.
        const uint8_t* bar = kBars[((x + shift) / barW) % 8];
        c.p[3 * x] = bar[2];
        c.p[3 * x + 1] = bar[1];
        c.p[3 * x + 2] = bar[0];
    }
    // The bars are the same in every row, so only row 0 is computed and the rest are copies. This
    // has to come before anything else is drawn into row 0.
    for (int y = 1; y < c.h; ++y)
        std::memcpy(c.p + static_cast<size_t>(y) * c.stride, c.p, static_cast<size_t>(c.w) * 3);

    // A square bouncing diagonally, so motion shows even between bars.
    int box = c.h / 8;
    // The distance the square can travel on each axis, held at 1 or more so that the modulo below
    // never divides by zero.
    int spanX = std::max(1, c.w - box), spanY = std::max(1, c.h - box);
    // A position runs over twice the span and its second half is mirrored, which gives a bounce
    // without stored state. At 640 x 480 the box is 60 and the spans are 580 and 420: frame 100
    // gives 700 and 500, mirrored to 460 and 340.
    int px = static_cast<int>((f.number * 7u) % (2u * spanX)), py = static_cast<int>((f.number * 5u) % (2u * spanY));
    if (px >= spanX) px = 2 * spanX - px;
    if (py >= spanY) py = 2 * spanY - py;
    c.Fill(px, py, px + box, py + box, 255, 255, 255);

    // Frame number and format in large digits on a dark plate.
    int scale = std::max(2, c.h / 40);
    char num[16];
    // The modulo keeps the text at exactly six digits, which the plate width below assumes. Only
    // the code strip carries the full 32-bit number.
    snprintf(num, sizeof num, "%06u", static_cast<unsigned>(f.number % 1000000u));
    // Six characters of six columns each. At 480 rows the scale is 12, so the text is 432 wide and
    // starts at x = 104 on a 640 pixel picture.
    int textW = 6 * scale * 6;
    int x0 = (c.w - textW) / 2, y0 = c.h / 3;
    c.Fill(x0 - scale, y0 - scale, x0 + textW + scale, y0 + 8 * scale, 0, 0, 0);
    c.Text(num, x0, y0, scale, 255, 255, 255);
    // The label uses half the digit size. At 640 x 480 that is 6, so a 13-character label is 468
    // pixels wide and starts at x = 86, y = 280.
    int small = std::max(1, scale / 2);
    int labelW = 6 * small * static_cast<int>(f.label.size());
    int lx = (c.w - labelW) / 2, ly = y0 + 10 * scale;
    c.Fill(lx - small, ly - small, lx + labelW + small, ly + 8 * small, 0, 0, 0);
    c.Text(f.label, lx, ly, small, 255, 255, 0);
}

// Code strip: 40 cells over the width of the top rows, a white and a black
// marker, 32 bits of the frame number (most significant first, white = 1)
// and 6 check bits.
constexpr int kCells = 40;

// XORs the number's 6-bit groups together, so flipping any single number bit flips exactly one
// check bit. The final XOR makes the check bits of 0 come out as 101010 instead of all black.
uint32_t CheckBits(uint32_t n) {
    return ((n ^ (n >> 6) ^ (n >> 12) ^ (n >> 18) ^ (n >> 24) ^ (n >> 30)) ^ 0x2A) & 0x3F;
}

// Used for drawing and for reading, since the reader samples halfway down this height: 16 rows at
// height 480, and 4 rows for anything below 150.
int StripHeight(int h) { return std::max(4, h / 30); }

// Cells are w / 40 wide, 16 pixels at 640. The remainder columns on the right are not painted
// here, so callers blacken the strip first.
void DrawStrip(uint32_t number, Canvas& c) {
    int cw = c.w / kCells, sh = c.h;  // the canvas is the strip
    auto cell = [&](int i, bool white) {
        uint8_t v = white ? 255 : 0;
        c.Fill(i * cw, 0, (i + 1) * cw, sh, v, v, v);
    };
    cell(0, true);
    cell(1, false);
    // Number bits take cells 2 to 33 and the check bits below take cells 34 to 39, which fills the
    // 40.
    for (int b = 0; b < 32; ++b) cell(2 + b, (number >> (31 - b)) & 1);
    uint32_t check = CheckBits(number);
    for (int b = 0; b < 6; ++b) cell(34 + b, (check >> (5 - b)) & 1);
}

}  // namespace

// A top-down picture without zoom is drawn straight into dst. The other cases go through a scratch
// scene, because the zoom must read unscaled pixels while it writes and a bottom-up picture needs
// its rows reversed.
void RenderRgb24(const Frame& f, uint8_t* dst, int stride, bool bottomUp) {
    const int w = f.width, h = f.height;
    std::vector<uint8_t> scene;
    Canvas out{dst, w, h, stride};
    // A value of 100, or one outside the register range, leaves the picture unscaled.
    bool zoomed = f.zoom.value > 100 && f.zoom.value <= 400;
    if (bottomUp || zoomed) {
        scene.resize(static_cast<size_t>(w) * 3 * h);
        Canvas sc{scene.data(), w, h, w * 3};
        RenderScene(f, sc);
        // Visible window of the zoom, scaled from the 640 x 480 register frame.
        int vw = w, vh = h, vx = 0, vy = 0;
        if (zoomed) {
            // The window shrinks as the value grows: 200 at width 640 shows 320 source columns.
            // The lower bound of 1 keeps the window from vanishing on tiny pictures.
            vw = std::max(1, w * 100 / f.zoom.value);
            vh = std::max(1, h * 100 / f.zoom.value);
            // The corner is rescaled from register units, then held so the window stays inside the
            // scene. With zoom 200, x = 160 becomes 80 at width 320, and x = 400 at width 640 is
            // pulled back to 320.
            vx = std::clamp(f.zoom.x * w / 640, 0, w - vw);
            vy = std::clamp(f.zoom.y * h / 480, 0, h - vh);
        }
        for (int y = 0; y < h; ++y) {
            // Nearest-neighbour pick. Since y < h, the scaled offset stays below vh and the source
            // row stays inside the window; without zoom this is simply y.
            int sy = vy + y * vh / h;
            const uint8_t* src = scene.data() + static_cast<size_t>(sy) * w * 3;
            uint8_t* row = dst + static_cast<size_t>(bottomUp ? h - 1 - y : y) * stride;
            if (!zoomed) {
                std::memcpy(row, src, static_cast<size_t>(w) * 3);
                continue;
            }
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = src + 3 * (vx + x * vw / w);
                row[3 * x] = s[0];
                row[3 * x + 1] = s[1];
                row[3 * x + 2] = s[2];
            }
        }
        if (bottomUp) {
            // Strip at the top of the picture, which is the last stored row.
            std::vector<uint8_t> strip(static_cast<size_t>(w) * 3 * StripHeight(h));
            Canvas st{strip.data(), w, StripHeight(h), w * 3};
            // Clears the remainder columns that DrawStrip leaves alone when the width is not a
            // multiple of 40.
            st.Fill(0, 0, w, st.h, 0, 0, 0);
            DrawStrip(f.number, st);
            for (int y = 0; y < st.h; ++y)
                std::memcpy(dst + static_cast<size_t>(h - 1 - y) * stride,
                            strip.data() + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
            // The drawing code at the end writes to the first stored rows, which here are the
            // bottom of the picture.
            return;
        }
    } else {
        RenderScene(f, out);
    }
    // Reached by both top-down paths, drawn directly or zoomed. The first stored rows are the top
    // of the picture, so the strip can be drawn in place.
    Canvas st{dst, w, StripHeight(h), stride};
    st.Fill(0, 0, w, st.h, 0, 0, 0);
    DrawStrip(f.number, st);
}

// Samples one pixel in the middle of each cell and writes *number only after the markers and check
// bits agree; on false it is left as it was.
bool ReadFrameNumber(const uint8_t* rgb, int width, int height, int stride, bool bottomUp, uint32_t* number) {
    // Below 40 pixels a cell would have no width. A height of 8 already holds the minimum strip of
    // 4 rows.
    if (!rgb || width < kCells || height < 8 || !number) return false;
    int cw = width / kCells, sh = StripHeight(height);
    // Halfway down the strip, away from its lower edge, where a lossy conversion may mix in the
    // scene.
    int y = sh / 2;
    const uint8_t* row = rgb + static_cast<size_t>(bottomUp ? height - 1 - y : y) * stride;
    auto bit = [&](int i) {
        const uint8_t* p = row + 3 * (i * cw + cw / 2);
        // A rough brightness with green counted twice. Comparing with the middle of the range
        // tolerates values that conversion has moved away from 0 and 255, and blue and red weigh
        // the same, so their order does not matter.
        return (p[0] + 2 * p[1] + p[2]) / 4 > 128;
    };
    // An evenly white picture fails on the second marker and an evenly dark one on the first.
    if (!bit(0) || bit(1)) return false;
    uint32_t n = 0;
    for (int b = 0; b < 32; ++b) n = (n << 1) | (bit(2 + b) ? 1u : 0u);
    uint32_t check = 0;
    for (int b = 0; b < 6; ++b) check = (check << 1) | (bit(34 + b) ? 1u : 0u);
    if (check != CheckBits(n)) return false;
    *number = n;
    return true;
}

namespace {
inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Fixed-point video-range luma: black gives 16, and white gives (56100 + 128) >> 8 = 219, plus 16
// = 235.
inline uint8_t Y(int r, int g, int b) { return Clamp8(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
// The weights here and in V sum to zero, so any grey gives 128. Negative sums rely on the right
// shift keeping the sign.
inline uint8_t U(int r, int g, int b) { return Clamp8(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
inline uint8_t V(int r, int g, int b) { return Clamp8(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }
}  // namespace

// Writes packed rows of width * 2 bytes without padding. Two neighbouring pixels keep their own
// luma and share one U and one V, so the width is expected to be even.
void ConvertToYuy2(const uint8_t* bgr, int width, int height, int stride, uint8_t* dst) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = bgr + static_cast<size_t>(y) * stride;
        uint8_t* d = dst + static_cast<size_t>(y) * width * 2;
        for (int x = 0; x + 1 < width; x += 2, s += 6, d += 4) {
            int b0 = s[0], g0 = s[1], r0 = s[2], b1 = s[3], g1 = s[4], r1 = s[5];
            int r = (r0 + r1) / 2, g = (g0 + g1) / 2, b = (b0 + b1) / 2;
            d[0] = Y(r0, g0, b0);
            d[1] = U(r, g, b);
            d[2] = Y(r1, g1, b1);
            d[3] = V(r, g, b);
        }
    }
}

// Writes width * height luma bytes, then rows of interleaved U and V at half the vertical
// resolution: 460800 bytes in all for 640 x 480.
void ConvertToNv12(const uint8_t* bgr, int width, int height, int stride, uint8_t* dst) {
    uint8_t* uv = dst + static_cast<size_t>(width) * height;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = bgr + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x)
            dst[static_cast<size_t>(y) * width + x] = Y(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
        // Chroma is taken from the top-left pixel of each 2 x 2 group, not averaged. Two pixels
        // yield two chroma bytes, so x serves as the index on both sides.
        if (y % 2 == 0) {
            uint8_t* d = uv + static_cast<size_t>(y / 2) * width;
            for (int x = 0; x + 1 < width; x += 2) {
                int r = s[3 * x + 2], g = s[3 * x + 1], b = s[3 * x];
                d[x] = U(r, g, b);
                d[x + 1] = V(r, g, b);
            }
        }
    }
}

namespace {

// Appends bits to the caller's vector, highest bit first. Bits reach the vector in whole bytes, so
// Flush has to run before anything else is appended.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void Put(uint32_t code, int len) {
        for (int i = len - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>((acc_ << 1) | ((code >> i) & 1));
            if (++n_ == 8) Emit();
        }
    }
    void Flush() {
        while (n_ != 0) Put(1, 1);  // pad with ones
    }

private:
    void Emit() {
        out_.push_back(acc_);
        // In JPEG scan data a 0xFF byte must be followed by 0, or a decoder would take it for the
        // start of a marker.
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        n_ = 0;
    }
    std::vector<uint8_t>& out_;
    uint8_t acc_ = 0;
    int n_ = 0;
};

// Standard luminance DC table (code lengths per count, symbols 0..11).
const uint8_t kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};

// High byte first, as JPEG stores its lengths and sizes: 640 becomes 0x02, 0x80. Only 16 bits
// survive, which bounds the picture's width and height.
void Put16(std::vector<uint8_t>& o, int v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Writes fixed headers, then one scan of whole blocks with Y, Cb and Cr in turn. All three
// components share quantiser table 0 and the same two Huffman tables.
std::vector<uint8_t> EncodeBlockJpeg(const uint8_t* bgr, int width, int height, int stride) {
    std::vector<uint8_t> o;
    o.insert(o.end(), {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    // One quantisation table of eights (DC only matters).
    o.insert(o.end(), {0xFF, 0xDB, 0, 67, 0});
    for (int i = 0; i < 64; ++i) o.push_back(8);
    // Frame header: 8-bit, three components, no subsampling, table 0.
    o.insert(o.end(), {0xFF, 0xC0, 0, 17, 8});
    // The frame header wants the height before the width.
    Put16(o, height);
    Put16(o, width);
    o.insert(o.end(), {3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    // DC table 0 and an AC table 0 that holds only end-of-block, as "0".
    o.insert(o.end(), {0xFF, 0xC4, 0, 31, 0x00});
    o.insert(o.end(), kDcBits, kDcBits + 16);
    for (int s = 0; s < 12; ++s) o.push_back(static_cast<uint8_t>(s));
    o.insert(o.end(), {0xFF, 0xC4, 0, 20, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    o.insert(o.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});

    // Canonical codes of the DC table.
    uint16_t dcCode[12];
    uint8_t dcLen[12];
    {
        // Codes count upwards within a length and double when the length grows. Size 0 gets 00,
        // sizes 1 to 5 get 010 to 110, size 6 gets 1110, and so on to nine bits for size 11.
        // Decoders rebuild the same codes from kDcBits.
        int code = 0, k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < kDcBits[len - 1]; ++i, ++k) {
                dcCode[k] = static_cast<uint16_t>(code++);
                dcLen[k] = static_cast<uint8_t>(len);
            }
            code <<= 1;
        }
    }
    BitWriter bw(o);
    int pred[3] = {0, 0, 0};
    // Rounded up, so a width of 641 gives 81 blocks. The clamps below repeat the last row and
    // column to fill the part outside the picture.
    int bx = (width + 7) / 8, by = (height + 7) / 8;
    for (int j = 0; j < by; ++j) {
        for (int i = 0; i < bx; ++i) {
            int sum[3] = {0, 0, 0};
            for (int y = 0; y < 8; ++y) {
                int sy = std::min(j * 8 + y, height - 1);
                const uint8_t* row = bgr + static_cast<size_t>(sy) * stride;
                for (int x = 0; x < 8; ++x) {
                    int sx = std::min(i * 8 + x, width - 1);
                    int b = row[3 * sx], g = row[3 * sx + 1], r = row[3 * sx + 2];
                    // Full-range JFIF colour transform.
                    sum[0] += (77 * r + 150 * g + 29 * b) >> 8;
                    sum[1] += ((-43 * r - 85 * g + 128 * b) >> 8) + 128;
                    sum[2] += ((128 * r - 107 * g - 21 * b) >> 8) + 128;
                }
            }
            // A white block sums to 64 * 255 = 16320 in Y and gives (16320 - 8192) / 64 = 127; a
            // black one gives -128. Differences therefore need at most 8 bits, well within the 12
            // sizes of the table.
            for (int c = 0; c < 3; ++c) {
                // DC coefficient of the block is sum/8 (level shifted), over a quantiser of 8.
                int dc = (sum[c] - 64 * 128) / 64;
                // Only the change from the previous block of the same component is coded, starting
                // from 0 at the head of the scan.
                int diff = dc - pred[c];
                pred[c] = dc;
                int mag = diff < 0 ? -diff : diff, size = 0;
                while (mag >> size) ++size;
                bw.Put(dcCode[size], dcLen[size]);
                // Negative differences are stored offset, so that their top bit is 0: 5 is sent as
                // 101 and -5 as -5 + 8 - 1 = 2, which is 010. A difference of 0 has no extra bits.
                if (size) bw.Put(static_cast<uint32_t>(diff < 0 ? diff + (1 << size) - 1 : diff), size);
                bw.Put(0, 1);  // end of block
            }
        }
    }
    // Completes the last byte before the end marker, which must start on a byte boundary and must
    // not be stuffed.
    bw.Flush();
    o.push_back(0xFF);
    o.push_back(0xD9);
    return o;
}

}  // namespace rigpic
