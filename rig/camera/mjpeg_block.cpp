/*
 * Turns a bottom-up BGR picture into top-down order, has the picture library's block encoder
 * compress it in memory, and copies the JPEG out only when it fits the caller's buffer.
 */
#include "rig/camera/mjpeg.h"

#include <cstring>
#include <vector>

#include "rig/picture/testpattern.h"

namespace rigcam {

// Used only when the project's encoder is not part of the build.
long EncodeMjpegFrame(const BYTE* bottomUpBgr, int width, int height, BYTE* dst, long capacity) {
    int stride = rigpic::Rgb24Stride(width);
    std::vector<uint8_t> topDown(static_cast<size_t>(stride) * height);
    // Row 0 of the copy is the last row in memory.
    for (int y = 0; y < height; ++y)
        memcpy(&topDown[static_cast<size_t>(y) * stride], bottomUpBgr + static_cast<size_t>(height - 1 - y) * stride,
               static_cast<size_t>(stride));
    std::vector<uint8_t> jpg = rigpic::EncodeBlockJpeg(topDown.data(), width, height, stride);
    if (static_cast<long>(jpg.size()) > capacity) return 0;
    memcpy(dst, jpg.data(), jpg.size());
    return static_cast<long>(jpg.size());
}

}  // namespace rigcam
