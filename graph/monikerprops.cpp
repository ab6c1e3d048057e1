#include "graph/monikerprops.h"

#include <cstring>

ComPtr<IPropertyBag> OpenDeviceProperties(IMoniker* moniker) {
    ComPtr<IPropertyBag> bag;
    if (!moniker || moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()) != S_OK) bag.Reset();
    return bag;
}

bool ReadBagString(IPropertyBag* bag, LPCOLESTR property, std::wstring& value) {
    value.clear();
    if (!bag) return false;
    VARIANT var;
    VariantInit(&var);
    // Some systems' VariantInit sets only the type and leaves the value as the
    // stack had it.
    var.vt = VT_EMPTY;
    // A bag that lacks the value answers with an error and leaves the VARIANT
    // as it was: only what Read filled may be cleared, or a stray pointer is
    // freed.
    if (bag->Read(property, &var, nullptr) != S_OK) return false;
    const bool found = var.vt == VT_BSTR && var.bstrVal;
    if (found) value = var.bstrVal;
    VariantClear(&var);
    return found;
}

bool ReadMonikerString(IMoniker* moniker, LPCOLESTR property, std::wstring& value) {
    value.clear();
    ComPtr<IPropertyBag> bag = OpenDeviceProperties(moniker);
    return bag && ReadBagString(bag.Get(), property, value);
}

void CopyAnsi(const WCHAR* text, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!text) return;
    const int need = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return;
    std::string ansi(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &ansi[0], need, nullptr, nullptr);
    const size_t length = std::strlen(ansi.c_str());
    const size_t kept = length < size - 1 ? length : size - 1;
    std::memcpy(out, ansi.data(), kept);
    out[kept] = '\0';
}
