/*
 * Packs a pin's mediums into one task-memory block for the client, and builds single mediums from
 * a set and an id.
 */
#include "rig/filterkit/kspin.h"

#include <cstring>

namespace fkit {

STDMETHODIMP KsMediums::KsQueryMediums(PKSMULTIPLE_ITEM* list) {
    if (!list) return E_POINTER;
    // Header and array share one block: two mediums take 8 + 2 * 24 = 56 bytes, an empty list just
    // the 8-byte header.
    const ULONG bytes = static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + mediums_.size() * sizeof(REGPINMEDIUM));
    auto* item = static_cast<KSMULTIPLE_ITEM*>(CoTaskMemAlloc(bytes));
    if (!item) return E_OUTOFMEMORY;
    item->Size = bytes;
    item->Count = static_cast<ULONG>(mediums_.size());
    if (!mediums_.empty()) std::memcpy(item + 1, mediums_.data(), mediums_.size() * sizeof(REGPINMEDIUM));
    *list = item;
    return S_OK;
}

REGPINMEDIUM StandardMedium() { return Medium(kStandardMediumSet, 0); }

REGPINMEDIUM Medium(REFGUID set, DWORD id) {
    REGPINMEDIUM m{};
    m.clsMedium = set;
    m.dw1 = id;
    m.dw2 = 0;
    return m;
}

}  // namespace fkit
