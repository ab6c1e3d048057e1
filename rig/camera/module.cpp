// The rig's in-process COM server: the two virtual cameras, the virtual
// microphone and the cameras' property pages (format, image controls, camera
// controls).
#include <windows.h>
#include <dshow.h>

#include <new>
#include <string>

#include "rig/camera/analogdevices.h"
#include "rig/camera/camerafilter.h"
#include "rig/camera/controlpage.h"
#include "rig/camera/formatpage.h"
#include "rig/camera/propertypage.h"
#include "rig/camera/micfilter.h"
#include "rig/control/rigcontrol.h"
#include "rig/filterkit/comserver.h"
#include "rig/filterkit/unknown.h"

namespace {

// Set at process attach; DllRegisterServer derives the path it registers from it.
HINSTANCE g_module = nullptr;

// The untyped argument must point to a CameraInfo, because it is cast without a check.
// DllGetClassObject pairs this creator only with the record that FindCameraByClsid found.
HRESULT CreateCamera(const void* camera, REFIID riid, void** ppv) {
    const auto& cam = *static_cast<const rig::CameraInfo*>(camera);
    // A camera another program holds cannot be opened at all.
    if (rig::ReadCameraState(cam.number).busy == 2) return HRESULT_FROM_WIN32(ERROR_BUSY);
    // With nothrow a failed allocation reaches QueryNew as a null pointer instead of an exception
    // crossing the COM boundary.
    return fkit::QueryNew(new (std::nothrow) rigcam::CameraFilter(cam), riid, ppv);
}

HRESULT CreateMicrophone(const void*, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) rigcam::MicFilter(), riid, ppv);
}

HRESULT CreatePage(const void*, REFIID riid, void** ppv) { return rigcam::CreateFormatPage(riid, ppv); }

HRESULT CreateProcAmpPage(const void*, REFIID riid, void** ppv) {
    return rigcam::CreateControlPage(rigcam::ControlGroup::ProcAmp, riid, ppv);
}

HRESULT CreateCameraControlPage(const void*, REFIID riid, void** ppv) {
    return rigcam::CreateControlPage(rigcam::ControlGroup::Camera, riid, ppv);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // The handle is stored twice: here for the registration path, and in the property page code
    // for its window classes. It has to be set before a page makes its first window.
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        rigcam::SetPageModule(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

// Tries the class id against the known devices and pages in turn and returns a factory that pairs
// a creator function with the device's record. The microphone and the pages need no record and
// pass null. The output is cleared first, so an unknown class leaves a null pointer beside the
// error.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (const rig::CameraInfo* cam = rig::FindCameraByClsid(clsid))
        return fkit::GetClassFactory(CreateCamera, cam, riid, ppv);
    if (IsEqualCLSID(clsid, rig::Microphone().clsid))
        return fkit::GetClassFactory(CreateMicrophone, nullptr, riid, ppv);
    if (IsEqualCLSID(clsid, rig::CLSID_RigFormatPage)) return fkit::GetClassFactory(CreatePage, nullptr, riid, ppv);
    if (IsEqualCLSID(clsid, rig::CLSID_RigProcAmpPage))
        return fkit::GetClassFactory(CreateProcAmpPage, nullptr, riid, ppv);
    if (IsEqualCLSID(clsid, rig::CLSID_RigCameraControlPage))
        return fkit::GetClassFactory(CreateCameraControlPage, nullptr, riid, ppv);
    // One lookup covers two kinds of device, so the number picks the creator: kAnalogDevice gets
    // the analog camera, another number the VfW one.
    if (const rig::CameraInfo* dev = rig::FindExtraDeviceByClsid(clsid))
        return fkit::GetClassFactory(
            dev->number == rig::kAnalogDevice ? rigcam::CreateAnalogCamera : rigcam::CreateVfwCamera, dev, riid, ppv);
    for (const rig::CrossbarInfo* x : {&rig::UpstreamCrossbar(), &rig::DownstreamCrossbar()})
        if (IsEqualCLSID(clsid, x->clsid)) return fkit::GetClassFactory(rigcam::CreateCrossbar, x, riid, ppv);
    if (IsEqualCLSID(clsid, rig::CLSID_RigCrossbarPage))
        return fkit::GetClassFactory(rigcam::CreateCrossbarPage, nullptr, riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

// S_OK lets COM unload the DLL, so S_FALSE must hold as long as the kit is in use, or code would
// vanish under a live object.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return fkit::KitIdle() ? S_OK : S_FALSE; }

// Registration is also the devices' power-on: both cameras come back
// plugged, flowing and free, and are listed again.
extern "C" HRESULT WINAPI DllRegisterServer() {
    // One DLL serves all the classes, so each is registered with this same path. The first step
    // that fails ends the registration with its code, and what was written before it stays.
    std::wstring path = fkit::ModulePath(g_module);
    HRESULT hr;
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        const rig::CameraInfo* cam = rig::FindCamera(n);
        if (FAILED(hr = rig::RegisterComClass(cam->clsid, cam->friendlyName, path))) return hr;
        // Defaults are written after the class and before the listing, so a newly listed camera
        // can already be created and starts from known values.
        rig::WriteCameraState(n, rig::CameraState{});
        rig::ResetCameraControls(n);
        if (FAILED(hr = rig::ListCameraDevice(n))) return hr;
    }
    if (FAILED(hr = rig::RegisterComClass(rig::Microphone().clsid, rig::Microphone().friendlyName, path))) return hr;
    if (FAILED(hr = rig::ListMicrophoneDevice())) return hr;
    if (FAILED(hr = rig::RegisterComClass(rig::CLSID_RigFormatPage, L"Tessarin rig format page", path))) return hr;
    if (FAILED(hr = rig::RegisterComClass(rig::CLSID_RigProcAmpPage, L"Tessarin rig video proc amp page", path)))
        return hr;
    if (FAILED(hr = rig::RegisterComClass(rig::CLSID_RigCameraControlPage, L"Tessarin rig camera control page", path)))
        return hr;
    // The analog and VfW devices are registered but listed only on demand
    // (camctl extra), so the ordinary device list stays the two cameras.
    for (int n : {rig::kAnalogDevice, rig::kVfwDevice}) {
        const rig::CameraInfo* dev = rig::FindExtraDevice(n);
        if (FAILED(hr = rig::RegisterComClass(dev->clsid, dev->friendlyName, path))) return hr;
        // This also withdraws a listing made on demand earlier, so registering again brings back
        // the short list.
        rig::UnlistExtraDevice(n);
    }
    for (const rig::CrossbarInfo* x : {&rig::UpstreamCrossbar(), &rig::DownstreamCrossbar()})
        if (FAILED(hr = rig::RegisterComClass(x->clsid, x->friendlyName, path))) return hr;
    if (FAILED(hr = rig::ListCrossbarDevices())) return hr;
    return rig::RegisterComClass(rig::CLSID_RigCrossbarPage, L"Tessarin rig crossbar page", path);
}

// Takes each device out of its list before removing its class, so that a list entry does not
// outlast the class it names. Results are not looked at: an entry that is already gone does not
// keep the rest from being removed.
extern "C" HRESULT WINAPI DllUnregisterServer() {
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        rig::UnlistCameraDevice(n);
        rig::UnregisterComClass(rig::FindCamera(n)->clsid);
    }
    // The system device enumerator finds a category's devices under CLSID, the category, Instance,
    // the device. The whole tree goes, subkeys and values included. The joined string is a
    // temporary that lives until the call returns.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + rig::GuidString(rig::kAudioInputCategory) + L"\\Instance\\" +
                                       rig::GuidString(rig::Microphone().clsid))
                                          .c_str());
    rig::UnregisterComClass(rig::Microphone().clsid);
    rig::UnregisterComClass(rig::CLSID_RigFormatPage);
    rig::UnregisterComClass(rig::CLSID_RigProcAmpPage);
    rig::UnregisterComClass(rig::CLSID_RigCameraControlPage);
    for (int n : {rig::kAnalogDevice, rig::kVfwDevice}) {
        rig::UnlistExtraDevice(n);
        rig::UnregisterComClass(rig::FindExtraDevice(n)->clsid);
    }
    for (const rig::CrossbarInfo* x : {&rig::UpstreamCrossbar(), &rig::DownstreamCrossbar()}) {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + rig::GuidString(rig::kCrossbarCategory) + L"\\Instance\\" +
                                           rig::GuidString(x->clsid))
                                              .c_str());
        rig::UnregisterComClass(x->clsid);
    }
    rig::UnregisterComClass(rig::CLSID_RigCrossbarPage);
    return S_OK;
}
