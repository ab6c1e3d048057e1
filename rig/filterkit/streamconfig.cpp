/*
 * An output pin whose format a client can read, choose and list. The format table decides through
 * Normalize which types are valid. chosen_ starts as the table's default entry, holds the client's
 * choice after that, and is what the pin offers when it next connects. CurrentType prefers the
 * connected type to chosen_, and both GetFormat and GetMediaType answer through it.
 */
#include "rig/filterkit/streamconfig.h"

namespace fkit {

StreamConfigPin::StreamConfigPin(BaseFilter* filter, const wchar_t* name, REFGUID category, const FormatTable& formats)
    : StreamingPin(filter, name, category), formats_(formats) {
    formats_.Entry(formats_.DefaultEntry(), &chosen_, nullptr);
}

HRESULT StreamConfigPin::QueryExtra(REFIID riid, void** ppv) {
    if (!IsEqualIID(riid, IID_IAMStreamConfig)) return OutputPin::QueryExtra(riid, ppv);
    *ppv = static_cast<IAMStreamConfig*>(this);
    AddRef();
    return S_OK;
}

// While connected the pin streams exactly the type agreed with its peer, so
// GetFormat answers that type itself, not one rebuilt from its values.
HRESULT StreamConfigPin::CurrentType(AM_MEDIA_TYPE* mt) {
    const AM_MEDIA_TYPE* connected = ConnectedType();
    // ClearConnection zeroes the stored type, so a null major type means that none is agreed and
    // chosen_ applies.
    if (!IsEqualGUID(connected->majortype, GUID_NULL)) return CopyMediaType(mt, connected);
    return CopyMediaType(mt, chosen_.Get());
}

// A capture pin offers the format it streams.
HRESULT StreamConfigPin::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
    // Only index 0 has a type, so the loop in OutputPin::Connect ends at index 1.
    if (index != 0) return S_FALSE;
    return CurrentType(mt);
}

HRESULT StreamConfigPin::CheckMediaType(const AM_MEDIA_TYPE* mt) {
    return formats_.Normalize(mt, nullptr) == S_OK ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP StreamConfigPin::SetFormat(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    Lock lock(Filter()->FilterLock());
    if (Filter()->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    MediaType mt;
    HRESULT hr = formats_.Normalize(pmt, &mt);
    if (FAILED(hr)) return hr;
    if (IsConnected() && !SameType(mt.Get(), ConnectedType())) {
        // chosen_ still holds the old format here. If the new type fails after the pins were
        // parted, the fallback in Reconnect offers chosen_ through GetMediaType, as the connection
        // type is cleared by then.
        hr = Reconnect(mt.Get());
        if (FAILED(hr)) return hr;
    }
    return chosen_.Set(mt.Get());
}

STDMETHODIMP StreamConfigPin::GetFormat(AM_MEDIA_TYPE** ppmt) {
    if (!ppmt) return E_POINTER;
    Lock lock(Filter()->FilterLock());
    MediaType mt;
    HRESULT hr = CurrentType(&mt);
    if (FAILED(hr)) return hr;
    *ppmt = CreateMediaTypeCopy(mt.Get());
    // The caller owns this copy, format block included; mt frees its own on return.
    return *ppmt ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP StreamConfigPin::GetNumberOfCapabilities(int* count, int* size) {
    if (!count || !size) return E_POINTER;
    *count = formats_.Count();
    *size = formats_.CapsSize();
    return S_OK;
}

// An index past the list answers S_FALSE before the pointers are looked at.
STDMETHODIMP StreamConfigPin::GetStreamCaps(int index, AM_MEDIA_TYPE** ppmt, BYTE* caps) {
    if (index < 0 || index >= formats_.Count()) return S_FALSE;
    if (!ppmt || !caps) return E_POINTER;
    MediaType mt;
    HRESULT hr = formats_.Entry(index, &mt, caps);
    if (FAILED(hr)) return hr;
    *ppmt = CreateMediaTypeCopy(mt.Get());
    return *ppmt ? S_OK : E_OUTOFMEMORY;
}

}  // namespace fkit
