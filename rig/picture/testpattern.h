// The virtual camera's picture: a deterministic moving test pattern that
// shows the frame number and the stream format in large digits, with a
// machine-readable strip at the top so a grabbed frame can be matched to the
// sample that carried it. Windows-free, so it is tested natively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rigpic {

// The digital zoom of the camera, in the terms of its registers: a value
// from 100 (1.00x) to 400 (4.00x) and the top-left corner of the visible
// window in a 640 x 480 frame. Other frame sizes scale the corner.
struct Zoom {
    int value = 100;
    int x = 0;
    int y = 0;
};

struct Frame {
    int width = 640;
    int height = 480;
    uint32_t number = 0;
    std::string label;  // e.g. "RGB24 640x480"
    Zoom zoom;
};

// Renders top-down RGB24 rows (byte order B, G, R as in a DIB) into dst,
// which holds height rows of stride bytes. When bottomUp is set the rows are
// stored bottom row first, as an RGB24 DIB with positive height stores them.
void RenderRgb24(const Frame& f, uint8_t* dst, int stride, bool bottomUp);

// Reads the frame number back from the code strip of a picture made by
// RenderRgb24 (or decoded from one of its conversions). False when the
// strip does not check out.
bool ReadFrameNumber(const uint8_t* rgb, int width, int height, int stride, bool bottomUp, uint32_t* number);

// Conversions of a top-down BGR picture into the other delivered kinds.
void ConvertToYuy2(const uint8_t* bgr, int width, int height, int stride, uint8_t* dst);
void ConvertToNv12(const uint8_t* bgr, int width, int height, int stride, uint8_t* dst);

// Size in bytes of one frame of each kind.
inline int Rgb24Stride(int width) { return (width * 3 + 3) & ~3; }

// A small baseline JPEG writer used until the project's encoder is linked:
// every 8 x 8 block keeps its mean colour (DC only), which is a valid JFIF
// file whose picture still shows the large digits.
std::vector<uint8_t> EncodeBlockJpeg(const uint8_t* bgr, int width, int height, int stride);

}  // namespace rigpic
