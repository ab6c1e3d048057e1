// Frame-rate fix-up of a finished AVI recording: measures the real frame
// rate (against the audio's duration, or the recording time when there is
// no usable audio) and rewrites the video stream header's dwScale so that
// dwRate / dwScale is that rate. Windows-free; nothing but the 4 bytes at
// offset 128 is ever written.
#pragma once
#include <cstdint>

struct AviFixOutcome {
    bool written = false;    // the new scale went to the file
    uint32_t newScale = 0;   // what was (or would have been) written
    float measuredRate = 0;  // frames per second
};

// The wall-clock recording time from the millisecond timer's values at the
// start, at the first counted frame (0 when none was counted) and at the
// stop. The first frame's time counts only when it lies between start and
// stop (the timer may wrap in between); otherwise the start's does, so a
// device whose frame counters never answered is not rated by the machine's
// uptime.
uint32_t RecordingTimeMs(uint32_t startMs, uint32_t firstFrameMs, uint32_t stopMs);

// Fixes the file at path. recordingMs is the wall-clock recording time (0
// counts as 1000 ms). Returns 0 when the file cannot be opened for update,
// 1 in every other case, changed or not.
int FixAviFrameRate(const char* path, uint32_t recordingMs, AviFixOutcome* outcome = nullptr);
