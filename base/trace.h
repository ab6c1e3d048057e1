// Trace sink: printf-style progress lines. Discarded unless the environment
// variable TESSARIN_TRACE names a file, to which each line is appended.
#pragma once

#if defined(__GNUC__)
#define TESSARIN_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define TESSARIN_PRINTF(a, b)
#endif

void Trace(const char* fmt, ...) TESSARIN_PRINTF(1, 2);

// Tests may redirect the sink (a file path, or nullptr to discard).
void SetTraceFile(const char* path);
