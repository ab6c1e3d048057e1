#include "rig/filterkit/comserver.h"

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"

namespace fkit {

std::atomic<long> g_objectCount{0};

namespace {

std::atomic<long> g_locks{0};

class ClassFactory final : public SingleUnknown<IClassFactory> {
public:
    ClassFactory(Creator create, const void* context)
        : SingleUnknown(IID_IClassFactory), create_(create), context_(context) {}

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(context_, riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock)
            ++g_locks;
        else
            --g_locks;
        return S_OK;
    }

private:
    Creator create_;
    const void* context_;
};

}  // namespace

HRESULT GetClassFactory(Creator create, const void* context, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return QueryNew(new (std::nothrow) ClassFactory(create, context), riid, ppv);
}

long ServerLocks() { return g_locks; }

bool KitIdle() { return g_objectCount == 0 && g_locks == 0; }

std::wstring ModulePath(HINSTANCE module) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

}  // namespace fkit
