// What the rig's file sinks share: a filter with one writing input pin,
// which takes its file name through IFileSinkFilter (or IFileSinkFilter2)
// and creates (replaces) that file when it leaves Stopped. Closing the file
// on stop is the derived sink's own business: a sink fed by a multiplexer
// waits for that filter to finish the file.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>
#include <type_traits>

#include "rig/filterkit/filterkit.h"

namespace standin {

template <class Sink>
class FileSinkFilter : public fkit::BaseFilter, public Sink {
    static_assert(std::is_base_of<IFileSinkFilter, Sink>::value, "a file sink answers IFileSinkFilter");

public:
    // fileType: the major type GetCurFile reports (GUID_NULL: none).
    explicit FileSinkFilter(REFCLSID clsid, REFGUID fileType = GUID_NULL) : BaseFilter(clsid), fileType_(fileType) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    // IFileSinkFilter
    STDMETHODIMP SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
        if (!name) return E_POINTER;
        fkit::Lock lock(FilterLock());
        name_ = name;
        return S_OK;
    }
    STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
        if (!name) return E_POINTER;
        fkit::Lock lock(FilterLock());
        *name = nullptr;
        if (mt) {
            ZeroMemory(mt, sizeof *mt);
            mt->majortype = fileType_;
        }
        return name_.empty() ? S_OK : fkit::CopyToTaskMemory(name_, name);
    }

protected:
    // Creates (replaces) the named file for the input pin; under the filter lock.
    virtual HRESULT OpenFile(const std::wstring& name) = 0;

    bool IsLiveSource() const override { return false; }
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IFileSinkFilter) ||
            (std::is_base_of<IFileSinkFilter2, Sink>::value && IsEqualIID(riid, IID_IFileSinkFilter2))) {
            *ppv = static_cast<Sink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The file is created when the filter leaves Stopped; a filter that was
    // never given a name cannot pause.
    HRESULT OnPause(FILTER_STATE from) override {
        if (from != State_Stopped) return S_OK;
        if (name_.empty()) return E_UNEXPECTED;
        return OpenFile(name_);
    }

private:
    GUID fileType_;
    std::wstring name_;
};

}  // namespace standin
