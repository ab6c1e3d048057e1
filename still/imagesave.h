// Writing still images: BMP and JPEG files named IMG_nnnn in the image
// folder, and opening them afterwards. Callable from the user-interface
// thread and from the still pin's streaming thread.
//
// Pixel buffers are 24-bit, 3 bytes per pixel in the order blue, green, red.
// Two row layouts reach these writers:
//   - converted YUY2 frames: rows of width * 3 bytes, no padding, top row
//     first (pass nRowBytes = 0 or width * 3, and the flip flag);
//   - RGB24 samples of the platform: rows of width * 3 rounded up to a
//     multiple of 4 (PaddedRowBytes), bottom row first (pass
//     nRowBytes = PaddedRowBytes(width)).
// Both layouts agree when the width is a multiple of 4. Pass the buffer's
// size in nBufferBytes whenever it is known: a buffer shorter than the image
// is refused instead of read past its end. A negative height counts as its
// magnitude.
#pragma once

#include <windows.h>

#include <cstddef>

#include "still/imagefiles.h"  // ConvertYUY2ToRGB24, PaddedRowBytes

// Reverses the rows in place (rows nRowBytes apart, or width * bytes per
// pixel when 0; only the pixel bytes of each row move). Shows "Error : 2. Out of memory,memory not enough save jpg
// file" and leaves the buffer as it was when no scratch row can be had.
void FlipImageRows(BYTE* pBuffer, int nWidth, int nHeight, int nBitsPerPixel, size_t nRowBytes = 0);

// Writes a bottom-up 24-bit BMP (rows padded to 4 bytes in the file),
// flipping the buffer first when fFlip is set; opens the file afterwards when
// StiShow says so. Writes nothing when the file cannot be created; removes a
// partly written file.
void SaveBmpFile(BYTE* pBuffer, int nWidth, int nHeight, int nBitsPerPixel, const char* szFileName, BOOL fFlip,
                 size_t nRowBytes = 0, size_t nBufferBytes = 0);

// Encodes a bottom-up frame with padded rows (the platform's RGB24 layout)
// at quality 85 and writes it; fFlip turns a top-down frame of that layout
// upright first. Returns TRUE only when the whole file was written.
BOOL SaveJpgFile(BYTE* pBuffer, int nWidth, int nHeight, const char* szFileName, BOOL fFlip, size_t nBufferBytes = 0);

// Fills szName (MAX_PATH characters) with the next free "<folder>\IMG_nnnn.ext"
// in the image folder (the configured one, created if missing, else the
// user's pictures folder). Returns 1, or 0 with a message and szName empty
// when the folder cannot be entered or no name fits.
int GetNextImageName(char* szName, const char* szExt);

// Opens the file with the program the desktop associates with it.
void OpenImageAfterSave(const char* szFileName);

// A picture that could not be written (folder not writable, disk full or
// gone): the error box names the file and gives the system's reason.
void ReportSaveFailure(const char* szFileName, DWORD code);
