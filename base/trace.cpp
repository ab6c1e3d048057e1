// Trace sink. Lines go nowhere unless TESSARIN_TRACE names a file; then each
// line is appended to it (opened per line, so a crash loses nothing). The
// streaming thread traces too, so the file name is guarded.
#include "base/trace.h"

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
}  // namespace

void SetTraceFile(const char* path) {
    std::lock_guard<std::mutex> hold(TraceLock());
    TraceFile() = path ? path : "";
}

void Trace(const char* fmt, ...) {
    std::lock_guard<std::mutex> hold(TraceLock());
    const std::string& file = TraceFile();
    if (file.empty()) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fputs(line, f);
        std::fclose(f);
    }
}
