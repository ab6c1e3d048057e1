// Compresses one bottom-up BGR picture (rows padded to four bytes) into a
// JPEG frame for the MJPG stream.
#pragma once

#include <windows.h>

namespace rigcam {

// Returns the bytes written into dst, 0 when the frame does not fit.
long EncodeMjpegFrame(const BYTE* bottomUpBgr, int width, int height, BYTE* dst, long capacity);

}  // namespace rigcam
