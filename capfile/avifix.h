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

// Fixes the file at path. recordingMs is the wall-clock recording time (0
// counts as 1000 ms). Returns 0 when the file cannot be opened for update,
// 1 in every other case, changed or not.
int FixAviFrameRate(const char* path, uint32_t recordingMs, AviFixOutcome* outcome = nullptr);
