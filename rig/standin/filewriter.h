// Stand-in for the platform's file writer, the sink behind the AVI
// multiplexer stand-in. Its input pin offers IStream, through which the
// multiplexer writes, seeks back to finish its headers and cuts the file
// after a failed write; it also takes samples whose start and stop times are
// byte offsets. The file is created (replaced) when the filter leaves
// Stopped and closed when it stops, after the multiplexer upstream (which
// the graph stops later) has finished it.
#pragma once

#include <windows.h>

namespace standin {

HRESULT CreateFileWriter(const void* context, REFIID riid, void** ppv);

}  // namespace standin
