/*
 * Does the integer arithmetic for zoom and scrolling without touching camera or window: a register
 * reading is checked, stepped and turned into a window corner or label, and scroll state stays
 * with the caller.
 */
#include "ui/zoommath.h"

#include <cstdio>

int StepZoomValue(int direction, int value) {
    if (direction == 1) return value - 1 < kZoomMin ? kZoomMin : value - 1;
    if (direction == 2) return value + 1 > kZoomMax ? kZoomMax : value + 1;
    return value;
}

int ZoomFromRegister(bool readOk, uint32_t value) {
    if (!readOk || value < static_cast<uint32_t>(kZoomMin) || value > static_cast<uint32_t>(kZoomMax)) return kZoomMin;
    return static_cast<int>(value);
}

uint32_t ZoomWindowOrigin(int z) {
    if (z < kZoomMin) z = kZoomMin;
    if (z > kZoomMax) z = kZoomMax;
    // At z 150 the visible window is 426 by 320, giving x 107 and y 80. The clamp above rules out
    // division by zero.
    const uint32_t x = static_cast<uint32_t>((640 - 64000 / z) / 2);
    const uint32_t y = static_cast<uint32_t>((480 - 48000 / z) / 2);
    return (y << 16) | x;
}

void FormatZoomLabel(char* out, int size, int zoom, int direction) {
    if (zoom > kZoomMax) zoom = kZoomMax;
    if (zoom < 0) zoom = 0;
    std::snprintf(out, static_cast<size_t>(size), direction == 2 ? "Zoom In: %d.%02d" : "Zoom Out: %d.%02d", zoom / 100,
                  zoom % 100);
}

int NextScrollOffset(int mode, int offset, bool overflow, int textLength, int* forward, bool* measure) {
    *measure = false;
    if (offset < 0) offset = 0;
    switch (mode) {
        case 1:
        case 2:
            if (mode == 1 && offset == 0) *measure = true;
            offset = overflow ? 0 : offset + 1;
            break;
        case 3:
            if (*forward) {
                if (overflow) {
                    *forward = 0;
                    // The tick that meets the edge already steps back, so offset 3 is followed by
                    // 2.
                    if (offset > 0) --offset;
                } else {
                    ++offset;
                }
            } else if (offset == 0) {
                offset = 1;
                *forward = 1;
            } else {
                --offset;
            }
            break;
        default:
            break;
    }
    // Blanks plus text and the terminator must fit the 700-byte buffer in ScrollStatusText.
    if (textLength + offset > 699) offset = 0;
    return offset;
}
