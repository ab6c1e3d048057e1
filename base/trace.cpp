// Trace sink. Lines go nowhere unless TESSARIN_TRACE names a file; then each
// line is appended to it (opened per line, so a crash loses nothing). The
// streaming thread traces too, so the file name is guarded. With
// TESSARIN_TRACE_CLOCK set as well, each line starts with the time in
// milliseconds on the performance counter, the clock every process of the
// session shares, so a driver can place the lines on its own time line.
#include "base/trace.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {
std::mutex& TraceLock() {
    static std::mutex lock;
    return lock;
}

std::string& TraceFile() {
    static std::string file = [] {
        const char* env = std::getenv("TESSARIN_TRACE");
        return std::string(env ? env : "");
    }();
    return file;
}

bool Clocked() {
    static const bool clocked = [] {
        const char* env = std::getenv("TESSARIN_TRACE_CLOCK");
        return env && env[0];
    }();
    return clocked;
}

double NowMs() {
#ifdef _WIN32
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return c.QuadPart * 1000.0 / f.QuadPart;
#else
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
#endif
}
}  // namespace

void SetTraceFile(const char* path) {
    std::lock_guard<std::mutex> hold(TraceLock());
    TraceFile() = path ? path : "";
}

void Trace(const char* fmt, ...) {
    // Read before the lock, so waiting for another thread's line does not
    // count; only when the lines are clocked at all.
    const double at = Clocked() ? NowMs() : 0;
    std::lock_guard<std::mutex> hold(TraceLock());
    const std::string& file = TraceFile();
    if (file.empty()) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        if (Clocked()) std::fprintf(f, "%.1f ", at);
        std::fputs(line, f);
        std::fclose(f);
    }
}
