// Texts of the format lists (Quick Resolution dialog) and what is read back
// from them, plus the per-format frame interval record. Windows-free.
#pragma once

#include <cstddef>
#include <cstdint>

// The three preview kinds the lists carry; the values are the codes the
// trace names them by.
enum class PreviewKind : int { None = 0, Yuv = 2, Rgb = 3, Jpg = 4 };

// Frame intervals of one listed preview format (100 ns units, in the
// device's order).
constexpr int kMaxFrameIntervals = 10;
struct FrameRateRecord {
    int32_t count;
    int64_t intervals[kMaxFrameIntervals];
};

// Keeps at most kMaxFrameIntervals of the device's intervals, leaving out
// any that are not positive (they name no rate); never writes past the
// record, whatever count the device reports.
void StoreFrameIntervals(FrameRateRecord* record, long count, const int64_t* intervals);

// "%4d x %4d - RGB" / "- YUV" / "- JPG". The text is read back when the
// entry is chosen, so a size that does not fit the fixed layout (more than
// four digits, or not positive) gets no text: false.
bool FormatPreviewEntry(char* out, size_t size, int width, int height, PreviewKind kind);
// Reads an entry FormatPreviewEntry made. Anything else (another layout,
// a size that overflows its field, an unknown kind) is refused: false.
bool ParsePreviewEntry(const char* text, int* width, int* height, PreviewKind* kind);

// "%2d fps" with 10000000 / interval, truncated; a non-positive interval
// gives "0 fps".
void FormatFrameRate(char* out, size_t size, int64_t interval);

// A still format as the Quick Resolution list shows it ("%d x %d - RGB24",
// "- YUY2", "- MJPG") or as the still format menu does, with the kind of
// file it gives ("%d x %d - (.BMP)RGB24", "- (.BMP)YUY2", "- (.JPG)MJPG").
enum class StillTextStyle { List, Menu };
void FormatStillEntry(char* out, size_t size, int width, int height, PreviewKind kind,
                      StillTextStyle style = StillTextStyle::List);
