// The recording statistics texts of the status bar. Windows-free.
#pragma once
#include <cstddef>
#include <cstdint>

// "Captured %d frames (%d dropped) %d.%dsec" while recording; ms is the
// time since the start.
void FormatRunningStats(char* out, size_t size, long frames, long dropped, uint32_t ms);

// "Captured %d frames in %d.%d sec (%d dropped): %d.%d fps %d.%03d Meg/sec"
// after a stop; ms is the whole recording time, averageFrameSize in bytes.
// The rate has three digits after the point (2,045,000 bytes a second show
// as "2.045", 29,970 as "0.029").
void FormatFinalStats(char* out, size_t size, long frames, long dropped, uint32_t ms, long averageFrameSize);
