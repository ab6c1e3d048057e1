// Stand-in for the file dump filter: one input pin that takes any media
// type and writes every byte it receives to the file named through
// IFileSinkFilter, in order. The file is created (replaced) when the filter
// leaves Stopped and closed when it stops. A failed write (a full disk)
// reports EC_ERRORABORT with the write's result and takes no more samples.
#pragma once

#include <windows.h>

namespace standin {

// {36A5F770-FE4C-11CE-A8ED-00AA002FEAB5}
extern const CLSID kFileDumpClsid;

HRESULT CreateFileDump(const void* context, REFIID riid, void** ppv);

}  // namespace standin
