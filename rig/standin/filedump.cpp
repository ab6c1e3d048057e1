/*
 * Writes the bytes of incoming samples to a file, back to back and with no regard to sample times.
 * The filter object only drives state: its base calls OpenFile on the way out of Stopped and
 * OnStop closes the file, while the input pin owns the handle and does the writing. The pin calls
 * back to the filter just once per failure, to raise the event. A new start clears the failure and
 * replaces the file's contents.
 */
#include "rig/standin/filedump.h"

#include <dshow.h>

#include <atomic>
#include <new>
#include <string>

#include "rig/filterkit/filterkit.h"
#include "rig/standin/filesink.h"

namespace standin {

const CLSID kFileDumpClsid = {0x36A5F770, 0xFE4C, 0x11CE, {0xA8, 0xED, 0x00, 0xAA, 0x00, 0x2F, 0xEA, 0xB5}};

namespace {

class FileDump;

class DumpInput final : public fkit::InputPin {
public:
    explicit DumpInput(FileDump* f);
    ~DumpInput() override { CloseFile(); }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override { return mt ? S_OK : E_POINTER; }

    // A failed open returns its Win32 error as an HRESULT, which OnPause hands back, and leaves
    // the handle invalid. FILE_SHARE_READ lets other programs read the file while it grows.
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

class FileDump final : public FileSinkFilter<IFileSinkFilter> {
public:
    FileDump() : FileSinkFilter(kFileDumpClsid), in_(this) {}
    // Stop belongs here, while OnStop still resolves to this class and in_ still exists.
    ~FileDump() override { Stop(); }

    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? const_cast<DumpInput*>(&in_) : nullptr; }

protected:
    HRESULT OpenFile(const std::wstring& name) override { return in_.OpenFile(name); }
    void OnStop() override { in_.CloseFile(); }

private:
    DumpInput in_;
};

DumpInput::DumpInput(FileDump* f) : InputPin(f, L"Input"), dump_(f) {}

HRESULT DumpInput::OnReceive(IMediaSample* sample) {
    // S_FALSE tells the sender to send no more; the flag holds until the next OpenFile, so one
    // failure raises one event.
    if (failed_) return S_FALSE;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return E_INVALIDARG;
    const long size = sample->GetActualDataLength();
    // An empty sample succeeds even with no file open, as this test comes before the handle test.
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
