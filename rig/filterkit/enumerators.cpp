#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"

namespace fkit {

namespace {

// Pins of our filters never change after construction, so a position is
// all an enumerator needs; it keeps its filter alive.
class PinEnumerator final : public SingleUnknown<IEnumPins> {
public:
    PinEnumerator(BaseFilter* filter, ULONG pos) : SingleUnknown(IID_IEnumPins), filter_(filter), pos_(pos) {
        ++g_objectCount;
    }
    ~PinEnumerator() override { --g_objectCount; }

    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
        if (!pins || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        const int inputs = filter_->InputPin() ? 1 : 0;
        while (n < count && static_cast<int>(pos_) < inputs + filter_->PinCount()) {
            int i = static_cast<int>(pos_++);
            pins[n] = i < inputs ? filter_->InputPin() : static_cast<IPin*>(filter_->PinAt(i - inputs));
            pins[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        ULONG total = static_cast<ULONG>(filter_->PinCount() + (filter_->InputPin() ? 1 : 0));
        if (pos_ + count > total) {
            pos_ = total;
            return S_FALSE;
        }
        pos_ += count;
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        pos_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) PinEnumerator(filter_.Get(), pos_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    ComPtr<BaseFilter> filter_;
    ULONG pos_;
};

class TypeEnumerator final : public SingleUnknown<IEnumMediaTypes> {
public:
    TypeEnumerator(OutputPin* pin, ULONG pos) : SingleUnknown(IID_IEnumMediaTypes), pin_(pin), pos_(pos) {
        ++g_objectCount;
    }
    ~TypeEnumerator() override { --g_objectCount; }

    STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (!types || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        Lock lock(pin_->Filter()->FilterLock());
        while (n < count) {
            MediaType mt;
            if (pin_->GetMediaType(static_cast<int>(pos_), &mt) != S_OK) break;
            types[n] = CreateMediaTypeCopy(mt.Get());
            if (!types[n]) break;
            ++pos_;
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        pos_ += count;
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        pos_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) TypeEnumerator(pin_.Get(), pos_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    ComPtr<OutputPin> pin_;
    ULONG pos_;
};

// An enumerator over no media types, for input pins that propose none of
// their own.
class EmptyTypes final : public SingleUnknown<IEnumMediaTypes> {
public:
    EmptyTypes() : SingleUnknown(IID_IEnumMediaTypes) { ++g_objectCount; }
    ~EmptyTypes() override { --g_objectCount; }

    STDMETHODIMP Next(ULONG, AM_MEDIA_TYPE**, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        return S_FALSE;
    }
    STDMETHODIMP Skip(ULONG) override { return S_FALSE; }
    STDMETHODIMP Reset() override { return S_OK; }
    STDMETHODIMP Clone(IEnumMediaTypes** out) override { return CreateEmptyMediaTypeEnumerator(out); }
};

}  // namespace

HRESULT CreateEmptyMediaTypeEnumerator(IEnumMediaTypes** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) EmptyTypes();
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreatePinEnumerator(BaseFilter* filter, IEnumPins** out) {
    *out = new (std::nothrow) PinEnumerator(filter, 0);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateMediaTypeEnumerator(OutputPin* pin, IEnumMediaTypes** out) {
    *out = new (std::nothrow) TypeEnumerator(pin, 0);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace fkit
