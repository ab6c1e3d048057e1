// Test-prefix stand-in for the enhanced video renderer. The platform's
// renderer cannot create its Direct3D device on a display without 3D, so
// every connection to it fails there. This object takes its class id and
// offers what the application uses of it: a video renderer filter (the
// platform's GDI renderer, aggregated) and the display control reached
// through IMFGetService, which places that renderer's window inside the
// window the application names.
#include <windows.h>
#include <dshow.h>
#include <evr.h>
#include <mfidl.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Serves a COM class whose object wraps the platform's GDI renderer and steers that renderer's
// window. A request enters through DllGetClassObject, goes to the one static factory, and ends in
// a Renderer that has created its inner filter before anyone else sees it. Filter interfaces then
// come from the inner object, while window and position calls are handled here and meet in
// PlaceWindow, in whichever order they arrive. A count of live renderers tells COM whether the
// module may be unloaded.
const CLSID kEnhancedRendererClsid = {0xFA10746C, 0x9B63, 0x4B6C, {0xBC, 0x49, 0xFC, 0x30, 0x0E, 0xA5, 0xF2, 0x56}};
const GUID kRenderService = {0x1092A86C, 0xAB1A, 0x459A, {0xA3, 0x36, 0x83, 0x1F, 0xBC, 0x4D, 0x11, 0xFF}};
const IID kIID_IMFGetService = {0xFA993888, 0x4383, 0x415A, {0xA9, 0x30, 0xDD, 0x47, 0x2A, 0x8C, 0xF6, 0xF7}};
const IID kIID_IMFVideoDisplayControl = {0xA490B1E4, 0xAB84, 0x4D31, {0xA1, 0xB2, 0x18, 0x1E, 0x03, 0xB1, 0x07, 0x7A}};

// The platform's "unsupported service" result.
const HRESULT kUnsupportedService = static_cast<HRESULT>(0xC00D36BAu);

// Kept from DllMain so that registration can ask for the path of this module rather than that of
// the process.
HINSTANCE g_module;
volatile LONG g_objects;

// The outer object of the aggregation: it owns the one reference count that both its own
// interfaces and those of the inner filter use. The filter's window interfaces are withheld from
// callers but used internally.
class Renderer final : public IMFGetService, public IMFVideoDisplayControl {
 public:
  Renderer() { InterlockedIncrement(&g_objects); }
  ~Renderer() {
    // inner_ is the filter's own IUnknown, whose count is separate from ours; this Release is what
    // destroys the filter.
    if (inner_) inner_->Release();
    InterlockedDecrement(&g_objects);
  }

  // Call once, right after construction. COM requires that an aggregated object be asked for
  // IID_IUnknown, and the pointer received is the one that does not delegate to us.
  HRESULT Init() {
    return CoCreateInstance(CLSID_VideoRenderer, Identity(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&inner_));
  }

  // IUnknown: our own identity; everything of the filter comes from the
  // aggregated renderer.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = Identity();
    } else if (IsEqualIID(riid, kIID_IMFGetService)) {
      *ppv = static_cast<IMFGetService*>(this);
    } else if (IsEqualIID(riid, kIID_IMFVideoDisplayControl)) {
      *ppv = static_cast<IMFVideoDisplayControl*>(this);
    } else if (IsEqualIID(riid, IID_IVideoWindow) || IsEqualIID(riid, IID_IBasicVideo) ||
               IsEqualIID(riid, IID_IBasicVideo2)) {
      // The enhanced renderer has no window of its own to offer.
      return E_NOINTERFACE;
    } else {
      // Returned without the AddRef below: the inner interface delegates its counting to this
      // object, so the reference has already been taken.
      return inner_ ? inner_->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  // While the destructor releases the filter, the filter may take and drop references on us.
  // Starting from 1 the count goes to 2 and back, never to 0, so the object is not deleted twice.
  STDMETHODIMP_(ULONG) Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
      refs_ = 1;  // guard against re-entry while the inner object goes
      delete this;
    }
    // Uses the local copy, as the members are gone after the delete.
    return static_cast<ULONG>(n);
  }

  // IMFGetService
  STDMETHODIMP GetService(REFGUID service, REFIID riid, LPVOID* ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(service, kRenderService)) return kUnsupportedService;
    if (!IsEqualIID(riid, kIID_IMFVideoDisplayControl)) return E_NOINTERFACE;
    *ppv = static_cast<IMFVideoDisplayControl*>(this);
    AddRef();
    return S_OK;
  }

  // IMFVideoDisplayControl: what the application uses works, the rest says so.
  STDMETHODIMP GetNativeVideoSize(SIZE*, SIZE*) override { return E_NOTIMPL; }
  STDMETHODIMP GetIdealVideoSize(SIZE*, SIZE*) override { return E_NOTIMPL; }
  // The source rectangle is ignored. The target is remembered even when no window is set yet, and
  // SetVideoWindow applies it later.
  STDMETHODIMP SetVideoPosition(const MFVideoNormalizedRect*, const LPRECT dst) override {
    if (!dst) return E_POINTER;
    position_ = *dst;
    havePosition_ = true;
    return PlaceWindow();
  }
  STDMETHODIMP GetVideoPosition(MFVideoNormalizedRect*, LPRECT dst) override {
    if (!dst) return E_POINTER;
    *dst = position_;
    return S_OK;
  }
  // Stored for GetAspectRatioMode to return; it does not change the picture.
  STDMETHODIMP SetAspectRatioMode(DWORD mode) override {
    aspectMode_ = mode;
    return S_OK;
  }
  STDMETHODIMP GetAspectRatioMode(DWORD* mode) override {
    if (!mode) return E_POINTER;
    *mode = aspectMode_;
    return S_OK;
  }
  STDMETHODIMP SetVideoWindow(HWND hwnd) override {
    if (!IsWindow(hwnd)) return E_INVALIDARG;
    window_ = hwnd;
    IVideoWindow* vw = InnerWindow();
    if (!vw) return E_UNEXPECTED;
    // Taken before the owner changes: put_Owner brings the renderer's window in among the
    // children, and comparing the lists is how it is recognized.
    std::vector<HWND> before = Children(hwnd);
    vw->put_Owner(reinterpret_cast<OAHWND>(hwnd));
    // As a child the window moves in the client coordinates of its parent, and WS_CLIPSIBLINGS
    // keeps it from painting over the siblings above it.
    vw->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
    // The enhanced renderer paints the window's own client area, under its
    // child windows (the status bar); the borrowed window must not cover them.
    for (HWND child : Children(hwnd))
      if (std::find(before.begin(), before.end(), child) == before.end())
        SetWindowPos(child, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Mouse and keyboard messages that reach the renderer's window go on to the application's
    // window.
    vw->put_MessageDrain(reinterpret_cast<OAHWND>(hwnd));
    vw->put_AutoShow(OATRUE);
    ReleaseInner(vw);
    // Applies a position that was given before the window.
    return PlaceWindow();
  }
  STDMETHODIMP GetVideoWindow(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = window_;
    return S_OK;
  }
  STDMETHODIMP RepaintVideo() override { return S_OK; }
  STDMETHODIMP GetCurrentImage(BITMAPINFOHEADER*, BYTE**, DWORD*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetBorderColor(COLORREF) override { return S_OK; }
  // Border colors are accepted but not kept, so the answer is 0 whatever was set.
  STDMETHODIMP GetBorderColor(COLORREF* c) override {
    if (!c) return E_POINTER;
    *c = 0;
    return S_OK;
  }
  STDMETHODIMP SetRenderingPrefs(DWORD) override { return S_OK; }
  STDMETHODIMP GetRenderingPrefs(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = 0;
    return S_OK;
  }
  STDMETHODIMP SetFullscreen(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetFullscreen(BOOL* f) override {
    if (!f) return E_POINTER;
    *f = FALSE;
    return S_OK;
  }

 private:
  // Both base interfaces contain an IUnknown, so one has to be chosen. COM compares identities by
  // this pointer, so QueryInterface and the aggregation must use the same one.
  IUnknown* Identity() { return static_cast<IMFGetService*>(this); }

  // Direct children, from the top of the z-order to the bottom.
  static std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> list;
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) list.push_back(c);
    return list;
  }

  // The aggregated renderer's window control. Taking an interface of an
  // aggregated object adds a reference to us, so it is dropped at once and
  // given back by ReleaseInner.
  IVideoWindow* InnerWindow() {
    IVideoWindow* vw = nullptr;
    // Asks the inner object directly, since our own QueryInterface refuses this interface. On
    // success the caller must hand the pointer to ReleaseInner.
    if (!inner_ || FAILED(inner_->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&vw))) || !vw)
      return nullptr;
    return vw;
  }
  // Through delegation this lowers refs_; a pointer kept instead would hold this object alive for
  // good.
  void ReleaseInner(IVideoWindow* vw) { vw->Release(); }

  HRESULT PlaceWindow() {
    // Not an error: the window and the position may come in either order, and the second one does
    // the placing.
    if (!window_ || !havePosition_) return S_OK;
    IVideoWindow* vw = InnerWindow();
    if (!vw) return E_UNEXPECTED;
    // Turns edges into a size: left 10, top 20, right 330, bottom 260 becomes 320 by 240 at (10,
    // 20).
    const HRESULT hr = vw->SetWindowPosition(position_.left, position_.top, position_.right - position_.left,
                                             position_.bottom - position_.top);
    ReleaseInner(vw);
    return hr;
  }

  // Starts with the reference of the creator, which CreateInstance gives up at its end.
  volatile LONG refs_ = 1;
  IUnknown* inner_ = nullptr;
  HWND window_ = nullptr;
  RECT position_ = {};
  // Tells a position never set from a rectangle of zeros.
  bool havePosition_ = false;
  DWORD aspectMode_ = 0;
};

// Lives as long as the module, so its reference counts are constants and QueryInterface need not
// call AddRef.
class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Renderer* r = new (std::nothrow) Renderer();
    if (!r) return E_OUTOFMEMORY;
    HRESULT hr = r->Init();
    if (SUCCEEDED(hr)) hr = r->QueryInterface(riid, ppv);
    // Drops the creator's reference. After success the caller's remains, 2 going to 1; after a
    // failure the count reaches 0 and the renderer is deleted.
    r->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

// Creates the key if needed. A null name sets the key's default value. The result is the first
// registry error, or ERROR_SUCCESS.
LONG SetString(HKEY root, const wchar_t* path, const wchar_t* name, const wchar_t* value) {
  HKEY key;
  LONG r = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return r;
  // The size is in bytes and includes the terminating zero: "Both" takes (4 + 1) * 2 = 10.
  r = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return r;
}

// The text form of kEnhancedRendererClsid; the two must stay the same, or COM would load this
// module for a class it then refuses.
const wchar_t kClsidKey[] = L"CLSID\\{FA10746C-9B63-4B6C-BC49-FC300EA5F256}";
const wchar_t kServerKey[] = L"CLSID\\{FA10746C-9B63-4B6C-BC49-FC300EA5F256}\\InprocServer32";

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    // Nothing here depends on threads starting or ending.
    DisableThreadLibraryCalls(module);
  }
  return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // One class is served; any other id is refused before the factory is asked.
  if (!IsEqualCLSID(clsid, kEnhancedRendererClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT WINAPI DllRegisterServer() {
  wchar_t path[MAX_PATH];
  if (!GetModuleFileNameW(g_module, path, MAX_PATH)) return HRESULT_FROM_WIN32(GetLastError());
  // The default value of the server key is the path COM loads; the checks stop at the first write
  // that fails.
  if (SetString(HKEY_CLASSES_ROOT, kClsidKey, nullptr, L"Enhanced Video Renderer (test stand-in)") != ERROR_SUCCESS ||
      SetString(HKEY_CLASSES_ROOT, kServerKey, nullptr, path) != ERROR_SUCCESS ||
      SetString(HKEY_CLASSES_ROOT, kServerKey, L"ThreadingModel", L"Both") != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  return S_OK;
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
  // Removes the server key below it as well. The result is not looked at, so a class that was not
  // registered also gives S_OK.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kClsidKey);
  return S_OK;
}
