#include "rig/camera/mjpeg.h"

#include "still/jpeg/jpeg_encoder.h"

namespace rigcam {

long EncodeMjpegFrame(const BYTE* bottomUpBgr, int width, int height, BYTE* dst, long capacity) {
    // One encoder per streaming thread: its tables are built once.
    thread_local JpegEncoder encoder(85);
    size_t size = 0;
    if (!encoder.EncodeImage(bottomUpBgr, dst, static_cast<size_t>(capacity), width, height, &size)) return 0;
    return static_cast<long>(size);
}

}  // namespace rigcam
