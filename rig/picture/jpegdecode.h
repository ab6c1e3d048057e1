// A small baseline JPEG decoder for the rig's MJPEG decompressor stand-in:
// sequential Huffman, 8-bit, one or three components, luma sampled 1x1,
// 2x1 or 2x2 with 1x1 chroma, restart intervals. Windows-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rigpic {

// Reads the frame size without decoding; false when the data has no
// usable frame header.
bool JpegSize(const uint8_t* data, size_t size, int* width, int* height);

// Decodes into BGR rows of `stride` bytes (RGB24 DIB order), bottom row
// first when bottomUp is set. dst must hold height rows. False on data this
// decoder does not take or that is damaged; dst is then partly written.
bool DecodeJpeg(const uint8_t* data, size_t size, uint8_t* dst, int stride, bool bottomUp, int width, int height);

}  // namespace rigpic
