// Digital zoom and scrolling-text arithmetic. Windows-free.
#pragma once
#include <cstdint>

// Zoom values run from 100 (1.00x) to 400 (4.00x) of a 640 x 480 frame.
constexpr int kZoomMin = 100;
constexpr int kZoomMax = 400;

// Direction 1 steps down (not below 100), direction 2 up (not above 400);
// any other direction leaves the value.
int StepZoomValue(int direction, int value);
// A value read from the camera, or 100 when the read failed or it is out of
// range.
int ZoomFromRegister(bool readOk, uint32_t value);
// Register 0x102 for zoom z: the top-left corner of the centred visible
// window, y in bits 16..31 and x in bits 0..15.
uint32_t ZoomWindowOrigin(int z);
// "Zoom In: 1.50" for direction 2, which raises the factor (a smaller part
// of the frame fills the window), or "Zoom Out: 1.50" otherwise; zoom is
// capped at 400.
void FormatZoomLabel(char* out, int size, int zoom, int direction);

// One tick of the scrolling status text. mode is the ScrollingCtl setting;
// overflow tells whether the pane's text reached its right edge at the last
// paint; forward is the bounce direction. measure is set when mode 1 wants
// the text measured again (it is starting over). Returns the new offset:
// never negative, and 0 when the blanks and the text would not fit in 699
// characters.
int NextScrollOffset(int mode, int offset, bool overflow, int textLength, int* forward, bool* measure);
