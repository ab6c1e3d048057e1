// The rig's platform stand-ins: COM classes registered in the test prefix
// under the platform's own class ids, where the platform's piece is missing
// or broken for what the application needs (see rig/README.md).
#include <windows.h>
#include <strmif.h>
#include <uuids.h>

#include <atomic>
#include <new>
#include <string>

#include "rig/control/rigcontrol.h"
#include "rig/standin/mjpegdec.h"
#include "rig/standin/systemclock.h"
#include "rig/standin/videorenderer.h"

namespace {

HINSTANCE g_module = nullptr;
std::atomic<long> g_locks{0};
std::atomic<long> g_factories{0};

using Creator = HRESULT (*)(IUnknown*, REFIID, void**);

class Factory final : public IClassFactory {
public:
    explicit Factory(Creator create) : create_(create) { ++g_factories; }
    ~Factory() { --g_factories; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        long n = --refs_;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return create_(outer, riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock)
            ++g_locks;
        else
            --g_locks;
        return S_OK;
    }

private:
    std::atomic<long> refs_{1};
    Creator create_;
};

struct StandIn {
    const CLSID* clsid;
    const wchar_t* name;
    Creator create;
    const wchar_t* platformModule;  // what registration replaces, restored on unregistration
};

const StandIn kStandIns[] = {
    {&CLSID_SystemClock, L"System Clock", standin::CreateSystemClock, L"C:\\windows\\system32\\quartz.dll"},
    {&standin::kEnhancedVideoRendererClsid, L"Enhanced Video Renderer", standin::CreateVideoRenderer,
     L"C:\\windows\\system32\\evr.dll"},
    {&standin::kMjpegDecompressorClsid, L"MJPEG Decompressor", standin::CreateMjpegDecompressor, nullptr},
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
        if (!IsEqualCLSID(clsid, *s.clsid)) continue;
        auto* f = new (std::nothrow) Factory(s.create);
        if (!f) return E_OUTOFMEMORY;
        HRESULT hr = f->QueryInterface(riid, ppv);
        f->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() {
    return (standin::LiveObjects() == 0 && standin::LiveRenderers() == 0 && standin::LiveDecompressors() == 0 && g_locks == 0 && g_factories == 0) ? S_OK : S_FALSE;
}

extern "C" HRESULT WINAPI DllRegisterServer() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
    for (const auto& s : kStandIns) {
        HRESULT hr = rig::RegisterComClass(*s.clsid, s.name, std::wstring(path, n));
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
