// Compresses one top-down BGR picture into a JPEG frame for the MJPG stream.
#pragma once

#include <windows.h>

namespace rigcam {

// Returns the bytes written into dst, 0 when the frame does not fit.
long EncodeMjpegFrame(const BYTE* bgr, int width, int height, int stride, BYTE* dst, long capacity);

}  // namespace rigcam
