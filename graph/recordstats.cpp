/*
 * Turns frame counts and a duration in milliseconds into the two status bar texts, one for a
 * running recording and one for a finished one. Both functions keep no state and write only into
 * the caller's buffer.
 */
#include "graph/recordstats.h"

#include <cstdio>

void FormatRunningStats(char* out, size_t size, long frames, long dropped, uint32_t ms) {
    // The tenths are cut, not rounded: 12,345 ms gives 12 and 123 - 120 = 3, shown as "12.3sec".
    std::snprintf(out, size, "Captured %d frames (%d dropped) %d.%dsec", static_cast<int>(frames),
                  static_cast<int>(dropped), static_cast<int>(ms / 1000),
                  static_cast<int>(ms / 100 - (ms / 1000) * 10));
}

void FormatFinalStats(char* out, size_t size, long frames, long dropped, uint32_t ms, long averageFrameSize) {
    double fps = 0;
    long long bytesPerSec = 0;
    // A zero duration leaves both rates at 0 instead of dividing by it.
    if (ms > 0) {
        fps = frames * 1000.0 / ms;
        // Frames per millisecond as a real number: a whole-number quotient
        // would be 0 for any camera slower than 1000 frames a second.
        bytesPerSec = static_cast<long long>(frames * 1000.0 / ms * static_cast<double>(averageFrameSize));
    }
    // 29.97 fps splits into 29 and 299 - 290 = 9, shown as "29.9".
    const int whole = static_cast<int>(fps);
    const int tenth = static_cast<int>(fps * 10) - whole * 10;
    std::snprintf(out, size, "Captured %d frames in %d.%d sec (%d dropped): %d.%d fps %d.%03d Meg/sec",
                  static_cast<int>(frames), static_cast<int>(ms / 1000), static_cast<int>(ms / 100 - (ms / 1000) * 10),
                  static_cast<int>(dropped), whole, tenth, static_cast<int>(bytesPerSec / 1000000),
                  static_cast<int>(bytesPerSec / 1000 - (bytesPerSec / 1000000) * 1000));
}
