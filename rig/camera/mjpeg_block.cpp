#include "rig/camera/mjpeg.h"

#include <cstring>

#include "rig/picture/testpattern.h"

namespace rigcam {

long EncodeMjpegFrame(const BYTE* bgr, int width, int height, int stride, BYTE* dst, long capacity) {
    std::vector<uint8_t> jpg = rigpic::EncodeBlockJpeg(bgr, width, height, stride);
    if (static_cast<long>(jpg.size()) > capacity) return 0;
    memcpy(dst, jpg.data(), jpg.size());
    return static_cast<long>(jpg.size());
}

}  // namespace rigcam
