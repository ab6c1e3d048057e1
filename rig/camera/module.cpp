// The rig's in-process COM server: the two virtual cameras, the virtual
// microphone and the format property page.
#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <string>

#include "rig/camera/camerafilter.h"
#include "rig/camera/formatpage.h"
#include "rig/camera/micfilter.h"
#include "rig/control/rigcontrol.h"

namespace {

HINSTANCE g_module = nullptr;
std::atomic<long> g_locks{0};

enum class Kind { Camera, Microphone, Page };

class ClassFactory final : public IClassFactory {
public:
    ClassFactory(Kind kind, const rig::CameraInfo* camera) : kind_(kind), camera_(camera) { ++fkit::g_objectCount; }
    ~ClassFactory() { --fkit::g_objectCount; }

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
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        switch (kind_) {
        case Kind::Page:
            return rigcam::CreateFormatPage(riid, ppv);
        case Kind::Microphone: {
            auto* f = new (std::nothrow) rigcam::MicFilter();
            if (!f) return E_OUTOFMEMORY;
            HRESULT hr = f->QueryInterface(riid, ppv);
            f->Release();
            return hr;
        }
        case Kind::Camera: {
            // A camera another program holds cannot be opened at all.
            if (rig::ReadCameraState(camera_->number).busy == 2) return HRESULT_FROM_WIN32(ERROR_BUSY);
            auto* f = new (std::nothrow) rigcam::CameraFilter(*camera_);
            if (!f) return E_OUTOFMEMORY;
            HRESULT hr = f->QueryInterface(riid, ppv);
            f->Release();
            return hr;
        }
        }
        return E_UNEXPECTED;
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
    Kind kind_;
    const rig::CameraInfo* camera_;
};

std::wstring ModulePath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
    return std::wstring(path, n);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        rigcam::SetPageModule(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ClassFactory* factory = nullptr;
    if (const rig::CameraInfo* cam = rig::FindCameraByClsid(clsid))
        factory = new (std::nothrow) ClassFactory(Kind::Camera, cam);
    else if (IsEqualCLSID(clsid, rig::Microphone().clsid))
        factory = new (std::nothrow) ClassFactory(Kind::Microphone, nullptr);
    else if (IsEqualCLSID(clsid, rig::CLSID_RigFormatPage))
        factory = new (std::nothrow) ClassFactory(Kind::Page, nullptr);
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return (fkit::g_objectCount == 0 && g_locks == 0) ? S_OK : S_FALSE; }

// Registration is also the devices' power-on: both cameras come back
// plugged, flowing and free, and are listed again.
extern "C" HRESULT WINAPI DllRegisterServer() {
    std::wstring path = ModulePath();
    HRESULT hr;
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        const rig::CameraInfo* cam = rig::FindCamera(n);
        if (FAILED(hr = rig::RegisterComClass(cam->clsid, cam->friendlyName, path))) return hr;
        rig::WriteCameraState(n, rig::CameraState{});
        if (FAILED(hr = rig::ListCameraDevice(n))) return hr;
    }
    if (FAILED(hr = rig::RegisterComClass(rig::Microphone().clsid, rig::Microphone().friendlyName, path))) return hr;
    if (FAILED(hr = rig::ListMicrophoneDevice())) return hr;
    return rig::RegisterComClass(rig::CLSID_RigFormatPage, L"Tessarin rig format page", path);
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        rig::UnlistCameraDevice(n);
        rig::UnregisterComClass(rig::FindCamera(n)->clsid);
    }
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + rig::GuidString(rig::kAudioInputCategory) + L"\\Instance\\" +
                                       rig::GuidString(rig::Microphone().clsid))
                                          .c_str());
    rig::UnregisterComClass(rig::Microphone().clsid);
    rig::UnregisterComClass(rig::CLSID_RigFormatPage);
    return S_OK;
}
