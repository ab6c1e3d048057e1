// Stand-in for the platform's Smart Tee: one input of any type, two outputs
// of that same type, "Capture" (output 0) and "Preview" (output 1), each with
// IAMStreamControl. The capture output gets every sample as it came; the
// preview output gets a copy without time stamps, and only when handing it
// on cannot hold up the capture stream (a preview still busy with its last
// frame misses the next one).
#pragma once

#include <windows.h>

namespace standin {

HRESULT CreateSmartTee(const void* context, REFIID riid, void** ppv);

}  // namespace standin
