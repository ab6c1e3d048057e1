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

// Aggregation. While a class factory makes an object for an outer object,
// the outer waits here; the first of the kit's objects constructed on that
// thread takes it (an Aggregation member), and leaves its own (inner,
// non-delegating) IUnknown for the factory to hand out.
struct AggregationOffer {
    IUnknown* outer = nullptr;
    IUnknown* inner = nullptr;  // set by the object that took the outer
};
AggregationOffer& PendingAggregation();

// The reference count and identity of one of the kit's COM objects: on its
// own, or inside an outer object, to which its interfaces then pass every
// QueryInterface, AddRef and Release. `query` answers the object's own
// interfaces (IUnknown included), AddRef-ing through the object.
class Aggregation {
public:
    using Query = HRESULT (*)(void* self, REFIID riid, void** ppv);
    using Destroy = void (*)(void* self);
    Aggregation(void* self, Query query, Destroy destroy) : inner_(self, query, destroy, refs_) {
        AggregationOffer& offer = PendingAggregation();
        if (offer.outer && !offer.inner) {
            outer_ = offer.outer;
            offer.outer = nullptr;
            offer.inner = &inner_;
        }
    }
    Aggregation(const Aggregation&) = delete;
    Aggregation& operator=(const Aggregation&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) {
        if (outer_) return outer_->QueryInterface(riid, ppv);
        return inner_.QueryInterface(riid, ppv);
    }
    ULONG AddRef() { return outer_ ? outer_->AddRef() : inner_.AddRef(); }
    ULONG Release() { return outer_ ? outer_->Release() : inner_.Release(); }

private:
    class Inner final : public IUnknown {
    public:
        Inner(void* self, Query query, Destroy destroy, std::atomic<long>& refs)
            : self_(self), query_(query), destroy_(destroy), refs_(refs) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (IsEqualIID(riid, IID_IUnknown)) {
                *ppv = static_cast<IUnknown*>(this);
                AddRef();
                return S_OK;
            }
            return query_(self_, riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
        STDMETHODIMP_(ULONG) Release() override {
            long n = --refs_;
            if (n == 0) destroy_(self_);
            return static_cast<ULONG>(n);
        }

    private:
        void* self_;
        Query query_;
        Destroy destroy_;
        std::atomic<long>& refs_;
    };

    std::atomic<long> refs_{1};
    IUnknown* outer_ = nullptr;  // not owned: it owns us
    Inner inner_;
};

template <class I>
class SingleUnknown : public I {
public:
    explicit SingleUnknown(REFIID iid) : iid_(iid), unknown_(this, &Query, &Destroy) { ++g_objectCount; }
    virtual ~SingleUnknown() { --g_objectCount; }
    SingleUnknown(const SingleUnknown&) = delete;
    SingleUnknown& operator=(const SingleUnknown&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return unknown_.QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return unknown_.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return unknown_.Release(); }

private:
    static HRESULT Query(void* self, REFIID riid, void** ppv) {
        auto* me = static_cast<SingleUnknown*>(self);
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, me->iid_)) {
            *ppv = static_cast<I*>(me);
            me->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    static void Destroy(void* self) { delete static_cast<SingleUnknown*>(self); }

    const IID& iid_;
    Aggregation unknown_;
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
