// The rig's platform stand-ins: COM classes registered in the test prefix
// under the platform's own class ids, where the platform's piece is missing
// or broken for what the application needs (see rig/README.md).
#include <windows.h>
#include <strmif.h>
#include <uuids.h>

#include <string>

#include "rig/control/rigcontrol.h"
#include "rig/filterkit/comserver.h"
#include "rig/standin/avimux.h"
#include "rig/standin/capbuilder.h"
#include "rig/standin/filedump.h"
#include "rig/standin/filewriter.h"
#include "rig/standin/mjpegdec.h"
#include "rig/standin/mpeg2demux.h"
// -- Smart Tee stand-in (begin)
#include "rig/standin/smarttee.h"
// -- Smart Tee stand-in (end)
#include "rig/standin/systemclock.h"
#include "rig/standin/videorenderer.h"

namespace {

HINSTANCE g_module = nullptr;

struct StandIn {
    const CLSID* clsid;
    const wchar_t* name;
    fkit::Creator create;
    const wchar_t* platformModule;  // what registration replaces, restored on unregistration
};

const StandIn kStandIns[] = {
    {&CLSID_SystemClock, L"System Clock", standin::CreateSystemClock, L"C:\\windows\\system32\\quartz.dll"},
    {&standin::kEnhancedVideoRendererClsid, L"Enhanced Video Renderer", standin::CreateVideoRenderer,
     L"C:\\windows\\system32\\evr.dll"},
    {&standin::kMjpegDecompressorClsid, L"MJPEG Decompressor", standin::CreateMjpegDecompressor, nullptr},
    // Recording: Wine's multiplexer writes no file and its builder lacks
    // SetOutputFileName and ControlStream. The builder stand-in still makes
    // Wine's own builder for everything else, straight from qcap.dll.
    {&CLSID_AviDest, L"AVI Mux", standin::CreateAviMux, L"C:\\windows\\system32\\qcap.dll"},
    {&CLSID_FileWriter, L"File writer", standin::CreateFileWriter, L"C:\\windows\\system32\\qcap.dll"},
    {&CLSID_CaptureGraphBuilder2, L"Capture Graph Builder 2", standin::CreateCaptureGraphBuilder,
     L"C:\\windows\\system32\\qcap.dll"},
    // MPEG-2 capture: the platform has neither here.
    {&CLSID_MPEG2Demultiplexer, L"MPEG-2 Demultiplexer", standin::CreateMpeg2Demultiplexer, nullptr},
    {&standin::kFileDumpClsid, L"Dump", standin::CreateFileDump, nullptr},
    // -- Smart Tee stand-in (begin)
    // Wine's tee lacks stream control on its outputs and keeps time stamps
    // on the preview; the builder puts ours in front of a capture pin.
    {&CLSID_SmartTee, L"Smart Tee", standin::CreateSmartTee, L"C:\\windows\\system32\\qcap.dll"},
    // -- Smart Tee stand-in (end)
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const auto& s : kStandIns) {
        if (IsEqualCLSID(clsid, *s.clsid)) return fkit::GetClassFactory(s.create, nullptr, riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return fkit::KitIdle() ? S_OK : S_FALSE; }

extern "C" HRESULT WINAPI DllRegisterServer() {
    std::wstring path = fkit::ModulePath(g_module);
    for (const auto& s : kStandIns) {
        HRESULT hr = rig::RegisterComClass(*s.clsid, s.name, path);
        if (FAILED(hr)) return hr;
    }
    // Intelligent connect finds a decompressor through the filter mapper.
    return standin::RegisterMjpegDecompressorWithMapper(true);
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    standin::RegisterMjpegDecompressorWithMapper(false);
    for (const auto& s : kStandIns) {
        // Classes the platform has are pointed back at it; ours alone go.
        HRESULT hr = s.platformModule ? rig::RegisterComClass(*s.clsid, s.name, s.platformModule)
                                      : rig::UnregisterComClass(*s.clsid);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}
