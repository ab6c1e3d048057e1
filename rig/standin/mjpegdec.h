// Stand-in for the platform's MJPEG decompressor, which Wine does not have:
// without it no MJPG stream can be previewed or grabbed as RGB24. A transform
// filter with one MJPG input and one RGB24 output of the same size,
// registered with the filter mapper so that intelligent connect finds it.
#pragma once

#include <windows.h>

namespace standin {

extern const CLSID kMjpegDecompressorClsid;
HRESULT CreateMjpegDecompressor(const void* context, REFIID riid, void** ppv);
HRESULT RegisterMjpegDecompressorWithMapper(bool add);

}  // namespace standin
