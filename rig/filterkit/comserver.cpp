#include "rig/filterkit/comserver.h"

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"

namespace fkit {

std::atomic<long> g_objectCount{0};

AggregationOffer& PendingAggregation() {
    static thread_local AggregationOffer offer;
    return offer;
}

namespace {

std::atomic<long> g_locks{0};

class ClassFactory final : public SingleUnknown<IClassFactory> {
public:
    ClassFactory(Creator create, const void* context)
        : SingleUnknown(IID_IClassFactory), create_(create), context_(context) {}

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!outer) return create_(context_, riid, ppv);
        // Inside an outer object only the inner IUnknown can be asked for.
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        AggregationOffer& offer = PendingAggregation();
        offer = {outer, nullptr};
        void* made = nullptr;
        HRESULT hr = create_(context_, IID_IUnknown, &made);
        IUnknown* inner = offer.inner;
        offer = {};
        if (FAILED(hr)) return hr;
        if (!inner) {
            // A class of ours that cannot live inside another object.
            static_cast<IUnknown*>(made)->Release();
            return CLASS_E_NOAGGREGATION;
        }
        // What the creation handed back went through the outer object and
        // holds nothing; the inner object's first reference is the caller's.
        *ppv = inner;
        return S_OK;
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
