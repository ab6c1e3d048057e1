/*
 * Turns picture sizes, kinds and frame intervals into display texts, and reads preview texts back.
 * FormatPreviewEntry writes a fixed layout of 17 characters that ParsePreviewEntry takes apart by
 * position, so the two must change together.
 */
#include "still/formattext.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Null marks a kind without a preview text, which FormatPreviewEntry turns into a refusal.
const char* PreviewSuffix(PreviewKind kind) {
    switch (kind) {
        case PreviewKind::Rgb:
            return "RGB";
        case PreviewKind::Yuv:
            return "YUV";
        case PreviewKind::Jpg:
            return "JPG";
        default:
            return nullptr;
    }
}

// A right-aligned field of `width` characters: spaces, then at least one
// digit, nothing after the digits.
bool ReadField(const char* p, int width, int* value) {
    int i = 0;
    while (i < width && p[i] == ' ') ++i;
    // All blanks, so there is no digit to read.
    if (i == width) return false;
    int v = 0;
    for (; i < width; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

void StoreFrameIntervals(FrameRateRecord* record, long count, const int64_t* intervals) {
    record->count = 0;
    if (!intervals) return;
    // Intervals of zero or less are left out and the rest closed up: 333333, 0, 400000 is stored
    // as two entries.
    for (long i = 0; i < count && record->count < kMaxFrameIntervals; ++i)
        if (intervals[i] > 0) record->intervals[record->count++] = intervals[i];
}

bool FormatPreviewEntry(char* out, size_t size, int width, int height, PreviewKind kind) {
    const char* suffix = PreviewSuffix(kind);
    // At most four digits, so that %4d fills exactly four characters and the parser's positions
    // hold.
    if (!suffix || width <= 0 || height <= 0 || width > 9999 || height > 9999) return false;
    const int n = std::snprintf(out, size, "%4d x %4d - %s", width, height, suffix);
    // n leaves out the terminator, so a full entry needs 18 bytes; a cut text returns false.
    return n > 0 && static_cast<size_t>(n) < size;
}

bool ParsePreviewEntry(const char* text, int* width, int* height, PreviewKind* kind) {
    // Width in 0..3, " x " at 4..6, height in 7..10, " - " at 11..13, the
    // kind at 14..16, and the end of the text.
    if (!text || std::strlen(text) != 17) return false;
    if (std::memcmp(text + 4, " x ", 3) != 0 || std::memcmp(text + 11, " - ", 3) != 0) return false;
    // The caller's outputs stay untouched unless every check passes.
    int w = 0, h = 0;
    if (!ReadField(text, 4, &w) || !ReadField(text + 7, 4, &h) || w <= 0 || h <= 0) return false;
    PreviewKind k = PreviewKind::None;
    for (PreviewKind candidate : {PreviewKind::Rgb, PreviewKind::Yuv, PreviewKind::Jpg})
        if (std::memcmp(text + 14, PreviewSuffix(candidate), 3) == 0) k = candidate;
    if (k == PreviewKind::None) return false;
    *width = w;
    *height = h;
    *kind = k;
    return true;
}

void FormatFrameRate(char* out, size_t size, int64_t interval) {
    // Intervals are in 100 ns units and the division cuts: 333333 gives 30, 333667 gives 29.
    const int64_t fps = interval > 0 ? 10000000 / interval : 0;
    std::snprintf(out, size, "%2d fps", static_cast<int>(fps));
}

void FormatStillEntry(char* out, size_t size, int width, int height, PreviewKind kind, StillTextStyle style) {
    // Kinds other than Yuv and Jpg are named RGB24. Outside the List style, Jpg gives "1600 x 1200
    // - (.JPG)MJPG".
    const char* name = kind == PreviewKind::Yuv ? "YUY2" : kind == PreviewKind::Jpg ? "MJPG" : "RGB24";
    const char* file = style == StillTextStyle::List ? "" : kind == PreviewKind::Jpg ? "(.JPG)" : "(.BMP)";
    std::snprintf(out, size, "%d x %d - %s%s", width, height, file, name);
}
