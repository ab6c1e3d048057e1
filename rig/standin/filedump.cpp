#include "rig/standin/filedump.h"

#include <dshow.h>

#include <atomic>
#include <new>
#include <string>

#include "rig/filterkit/filterkit.h"

namespace standin {

const CLSID kFileDumpClsid = {0x36A5F770, 0xFE4C, 0x11CE, {0xA8, 0xED, 0x00, 0xAA, 0x00, 0x2F, 0xEA, 0xB5}};

namespace {

class FileDump;

class DumpInput final : public fkit::InputPin {
public:
    explicit DumpInput(FileDump* f);
    ~DumpInput() override { CloseFile(); }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override { return mt ? S_OK : E_POINTER; }

    HRESULT OpenFile(const std::wstring& name) {
        CloseFile();
        failed_ = false;
        file_ = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
        return file_ == INVALID_HANDLE_VALUE ? HRESULT_FROM_WIN32(GetLastError()) : S_OK;
    }
    // Called once no sample is in flight any more.
    void CloseFile() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }

protected:
    HRESULT OnReceive(IMediaSample* sample) override;

private:
    FileDump* dump_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> failed_{false};
};

class FileDump final : public fkit::BaseFilter, public IFileSinkFilter {
public:
    FileDump() : BaseFilter(kFileDumpClsid), in_(this) {}
    ~FileDump() override { Stop(); }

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
        if (mt) ZeroMemory(mt, sizeof *mt);
        return name_.empty() ? S_OK : fkit::CopyToTaskMemory(name_, name);
    }

    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? const_cast<DumpInput*>(&in_) : nullptr; }

protected:
    bool IsLiveSource() const override { return false; }
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IFileSinkFilter)) {
            *ppv = static_cast<IFileSinkFilter*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT OnPause(FILTER_STATE from) override {
        if (from != State_Stopped) return S_OK;
        if (name_.empty()) return E_UNEXPECTED;
        return in_.OpenFile(name_);
    }
    void OnStop() override { in_.CloseFile(); }

private:
    DumpInput in_;
    std::wstring name_;
};

DumpInput::DumpInput(FileDump* f) : InputPin(f, L"Input"), dump_(f) {}

HRESULT DumpInput::OnReceive(IMediaSample* sample) {
    if (failed_) return S_FALSE;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return E_INVALIDARG;
    const long size = sample->GetActualDataLength();
    if (size <= 0) return S_OK;
    if (file_ == INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
    DWORD done = 0;
    HRESULT hr = S_OK;
    if (!WriteFile(file_, data, static_cast<DWORD>(size), &done, nullptr))
        hr = HRESULT_FROM_WIN32(GetLastError());
    else if (done != static_cast<DWORD>(size))
        hr = HRESULT_FROM_WIN32(ERROR_DISK_FULL);  // a short write is a full disk all the same
    if (FAILED(hr)) {
        // What reached the disk stays; the graph hears why the file ends here.
        failed_ = true;
        dump_->NotifyEvent(EC_ERRORABORT, hr, 0);
        return S_FALSE;
    }
    return S_OK;
}

}  // namespace

HRESULT CreateFileDump(const void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return fkit::QueryNew(new (std::nothrow) FileDump(), riid, ppv);
}

}  // namespace standin
