// Trace sink. Lines go nowhere unless TESSARIN_TRACE names a file; then each
// line is appended to it (opened per line, so a crash loses nothing).
#include "app/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
bool initialised;
std::string traceFile;

const std::string& TraceFile() {
  if (!initialised) {
    initialised = true;
    if (const char* env = std::getenv("TESSARIN_TRACE")) traceFile = env;
  }
  return traceFile;
}
}  // namespace

void SetTraceFile(const char* path) {
  initialised = true;
  traceFile = path ? path : "";
}

void Trace(const char* fmt, ...) {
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
