/*
 * Copies, frees and compares AM_MEDIA_TYPE values. A copy has its own format block and its own
 * reference on pUnk, and FreeMediaType gives both back, so each successful copy needs one matching
 * free.
 */
#include "rig/filterkit/mediatype.h"

namespace fkit {

void FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.cbFormat && mt.pbFormat) CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return;
    FreeMediaType(*mt);
    CoTaskMemFree(mt);
}

// Overwrites dst without freeing it, so dst must hold nothing that still needs freeing.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
    *dst = *src;
    if (src->cbFormat && src->pbFormat) {
        dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
        if (!dst->pbFormat) {
            // The struct copy brought over src's size and pUnk with no reference taken; both are
            // reset so that a later FreeMediaType does not release what dst never owned.
            dst->cbFormat = 0;
            dst->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        CopyMemory(dst->pbFormat, src->pbFormat, src->cbFormat);
    } else {
        dst->pbFormat = nullptr;
        dst->cbFormat = 0;
    }
    if (dst->pUnk) dst->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaTypeCopy(const AM_MEDIA_TYPE* src) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!mt) return nullptr;
    if (FAILED(CopyMediaType(mt, src))) {
        // A failed copy owns no block and no reference, so freeing the struct alone is enough.
        CoTaskMemFree(mt);
        return nullptr;
    }
    return mt;
}

bool IsFullySpecified(const AM_MEDIA_TYPE* mt) {
    return mt && !IsEqualGUID(mt->majortype, GUID_NULL) && !IsEqualGUID(mt->subtype, GUID_NULL) &&
           !IsEqualGUID(mt->formattype, GUID_NULL);
}

// A null GUID in p matches anything: with only majortype given, any subtype and format of that
// major type pass. The format block is compared only when p also names a format type.
bool MatchesPartial(const AM_MEDIA_TYPE* mt, const AM_MEDIA_TYPE* p) {
    if (!p) return true;
    if (!IsEqualGUID(p->majortype, GUID_NULL) && !IsEqualGUID(p->majortype, mt->majortype)) return false;
    if (!IsEqualGUID(p->subtype, GUID_NULL) && !IsEqualGUID(p->subtype, mt->subtype)) return false;
    if (!IsEqualGUID(p->formattype, GUID_NULL)) {
        if (!IsEqualGUID(p->formattype, mt->formattype)) return false;
        if (p->cbFormat && (p->cbFormat != mt->cbFormat || memcmp(p->pbFormat, mt->pbFormat, p->cbFormat) != 0))
            return false;
    }
    return true;
}

bool SameType(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b) {
    // The sample size and the fixed-size and compression flags are not compared.
    return IsEqualGUID(a->majortype, b->majortype) && IsEqualGUID(a->subtype, b->subtype) &&
           IsEqualGUID(a->formattype, b->formattype) && a->cbFormat == b->cbFormat &&
           (a->cbFormat == 0 || memcmp(a->pbFormat, b->pbFormat, a->cbFormat) == 0);
}

HRESULT CopyToTaskMemory(const std::wstring& text, LPWSTR* out) {
    // Includes the terminator: with a 2-byte wchar_t, "abc" takes (3 + 1) * 2 = 8 bytes.
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    CopyMemory(*out, text.c_str(), bytes);
    return S_OK;
}

}  // namespace fkit
