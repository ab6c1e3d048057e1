// The IUnknown part of the rig's small COM objects: one interface, one
// reference count, deleted on the last release, counted among the kit's
// live objects while it exists.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <new>

namespace fkit {

// Process-wide count of live objects, for DllCanUnloadNow.
extern std::atomic<long> g_objectCount;

template <class I>
class SingleUnknown : public I {
public:
    explicit SingleUnknown(REFIID iid) : iid_(iid) { ++g_objectCount; }
    virtual ~SingleUnknown() { --g_objectCount; }
    SingleUnknown(const SingleUnknown&) = delete;
    SingleUnknown& operator=(const SingleUnknown&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *ppv = static_cast<I*>(this);
            this->AddRef();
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

private:
    std::atomic<long> refs_{1};
    const IID& iid_;
};

// Hands out the asked-for interface of a newly made object (or fails with
// out-of-memory when `made` is null) and drops the maker's reference.
template <class T>
HRESULT QueryNew(T* made, REFIID riid, void** ppv) {
    if (!made) return E_OUTOFMEMORY;
    HRESULT hr = made->QueryInterface(riid, ppv);
    made->Release();
    return hr;
}

}  // namespace fkit
