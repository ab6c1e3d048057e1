// Stand-in for the platform's capture graph builder. Wine's builder finds
// pins well, but SetOutputFileName and ControlStream answer E_NOTIMPL, and
// RenderStream and FindInterface differ from the platform's where the
// application depends on them. This object does those four itself and
// hands every other call to Wine's own builder, which it creates straight
// from Wine's qcap.dll (the class id in the registry now names this object).
#pragma once

#include <windows.h>

namespace standin {

HRESULT CreateCaptureGraphBuilder(const void* context, REFIID riid, void** ppv);

// The platform's own builder, loaded from its module in the system folder
// whatever the registry says; for the stand-in and for tests.
HRESULT CreatePlatformCaptureGraphBuilder(REFIID riid, void** ppv);

}  // namespace standin
