#include "rig/filterkit/filterkit.h"

namespace fkit {

namespace {

// A position in the filter's pins (inputs, then outputs) and the pin
// version it was taken at; a filter whose pins changed since makes Next and
// Skip answer VFW_E_ENUM_OUT_OF_SYNC until Reset. Keeps its filter alive.
class PinEnumerator final : public SingleUnknown<IEnumPins> {
public:
    PinEnumerator(BaseFilter* filter, ULONG pos, long version)
        : SingleUnknown(IID_IEnumPins), filter_(filter), pos_(pos), version_(version) {}

    // More than one without a place for the count is a wrong argument.
    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
        if (!pins) return E_POINTER;
        if (count > 1 && !fetched) return E_INVALIDARG;
        ULONG n = 0;
        Lock lock(filter_->FilterLock());
        if (filter_->PinVersion() != version_) {
            if (fetched) *fetched = 0;
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        const int inputs = filter_->InputCount(), outputs = filter_->OutputCount();
        const bool outputsFirst = filter_->ListsOutputsFirst();
        while (n < count && static_cast<int>(pos_) < inputs + outputs) {
            int i = static_cast<int>(pos_++);
            if (outputsFirst)
                pins[n] = i < outputs ? static_cast<IPin*>(filter_->OutputAt(i)) : filter_->InputAt(i - outputs);
            else
                pins[n] = i < inputs ? static_cast<IPin*>(filter_->InputAt(i)) : filter_->OutputAt(i - inputs);
            pins[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    // Past the end: S_FALSE, at the end (any count, without wrapping round).
    STDMETHODIMP Skip(ULONG count) override {
        Lock lock(filter_->FilterLock());
        if (filter_->PinVersion() != version_) return VFW_E_ENUM_OUT_OF_SYNC;
        ULONG total = static_cast<ULONG>(filter_->InputCount() + filter_->OutputCount());
        if (pos_ > total || count > total - pos_) {
            pos_ = total;
            return S_FALSE;
        }
        pos_ += count;
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        Lock lock(filter_->FilterLock());
        pos_ = 0;
        version_ = filter_->PinVersion();
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) PinEnumerator(filter_.Get(), pos_, version_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    ComPtr<BaseFilter> filter_;
    ULONG pos_;
    long version_;
};

// The types a pin proposes (none for most input pins), asked for afresh at
// each step under the filter lock; keeps its pin alive.
class TypeEnumerator final : public SingleUnknown<IEnumMediaTypes> {
public:
    TypeEnumerator(Pin* pin, ULONG pos) : SingleUnknown(IID_IEnumMediaTypes), pin_(pin), pos_(pos) {}

    STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (!types) return E_POINTER;
        if (count > 1 && !fetched) return E_INVALIDARG;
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
    // Moves over the types that are there; past the end: S_FALSE, at the end.
    STDMETHODIMP Skip(ULONG count) override {
        Lock lock(pin_->Filter()->FilterLock());
        for (; count > 0; --count) {
            MediaType mt;
            if (pin_->GetMediaType(static_cast<int>(pos_), &mt) != S_OK) return S_FALSE;
            ++pos_;
        }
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
    ComPtr<Pin> pin_;
    ULONG pos_;
};

}  // namespace

HRESULT CreatePinEnumerator(BaseFilter* filter, IEnumPins** out) {
    *out = new (std::nothrow) PinEnumerator(filter, 0, filter->PinVersion());
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateMediaTypeEnumerator(Pin* pin, IEnumMediaTypes** out) {
    *out = new (std::nothrow) TypeEnumerator(pin, 0);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace fkit
