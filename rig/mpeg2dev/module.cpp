// The rig's MPEG-2 devices (see rig/README.md): every class is registered,
// none is listed in a device category until a test lists it.
#include <windows.h>
#include <dshow.h>

#include <string>

#include "rig/control/rigcontrol.h"
#include "rig/filterkit/comserver.h"
#include "rig/mpeg2dev/mpeg2camera.h"
#include "rig/mpeg2dev/routefilter.h"

namespace {

HINSTANCE g_module = nullptr;

HRESULT Create(const void* context, REFIID riid, void** ppv) {
    const auto* device = static_cast<const rig::Mpeg2Device*>(context);
    if (device->id == rig::Mpeg2DeviceId::Camera) return rigmpeg2::CreateMpeg2Camera(riid, ppv);
    return rigmpeg2::CreateRouteFilter(device->id, riid, ppv);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        rigmpeg2::SetModule(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (const rig::Mpeg2Device* device = rig::FindMpeg2DeviceByClsid(clsid))
        return fkit::GetClassFactory(Create, device, riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return fkit::KitIdle() ? S_OK : S_FALSE; }

// Registration also takes every device out of the categories and clears the
// camera's damage, so a prepared prefix starts without them.
extern "C" HRESULT WINAPI DllRegisterServer() {
    const std::wstring path = fkit::ModulePath(g_module);
    for (size_t i = 0; const rig::Mpeg2Device* device = rig::Mpeg2DeviceAt(i); ++i) {
        HRESULT hr = rig::RegisterComClass(device->clsid, device->friendlyName, path);
        if (FAILED(hr)) return hr;
    }
    rig::UnlistAllMpeg2Devices();
    rig::WriteMpeg2Damage(rig::Mpeg2Damage::None);
    return rigmpeg2::RegisterWithMapper(true);
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    rigmpeg2::RegisterWithMapper(false);
    rig::UnlistAllMpeg2Devices();
    for (size_t i = 0; const rig::Mpeg2Device* device = rig::Mpeg2DeviceAt(i); ++i)
        rig::UnregisterComClass(device->clsid);
    return S_OK;
}
