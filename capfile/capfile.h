// The AVI capture file name, the recording dialogs, the free-space guard and
// the frame-rate fix-up of a finished recording.
#pragma once
#include <windows.h>

#define FREE_SPACE_FLOOR (20ull * 1024 * 1024)

BOOL SetCaptureFile(HWND owner);
BOOL AskCaptureFileName(HWND owner, char* buffer, int size);
// TRUE when the old file could not be removed and recording must not start.
BOOL DeleteCaptureFile(const char* name);
// Mode 1: take the free-space limit at recording start (returns the query's
// success). Mode 2: TRUE when the free space fell below that limit.
BOOL CheckDiskSpace(int mode);

INT_PTR CALLBACK ReadyToCaptureDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK TimeLimitDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK AboutDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Appends ".avi" unless the name is 4 characters or shorter or already ends
// in ".avi" or ".AVI"; never writes past size.
void AddAviExtension(char* name, size_t size);

// Rewrites the finished capture file's video scale to the measured frame
// rate (recording time from gcap). 0 with the error box when the file cannot
// be opened for update, else 1.
int UpdateCaptureFileFrameRate(const char* szFile);
