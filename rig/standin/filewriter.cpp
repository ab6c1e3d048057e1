#include "rig/standin/filewriter.h"

#include <dshow.h>

#include <atomic>
#include <new>
#include <string>

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"
#include "rig/standin/filesink.h"
#include "rig/standin/streamfinish.h"

namespace standin {

namespace {

// A test that compares the file as written with what the program later makes
// of it sets HKCU\Software\TessarinRig "KeepWrittenCopy" to 1: each closed
// file is then copied beside itself as <name>.written.
void KeepWrittenCopy(const std::wstring& name) {
    DWORD keep = 0, size = sizeof keep;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\TessarinRig", L"KeepWrittenCopy", RRF_RT_REG_DWORD, nullptr, &keep,
                     &size) != ERROR_SUCCESS ||
        keep != 1 || name.empty())
        return;
    CopyFileW(name.c_str(), (name + L".written").c_str(), FALSE);
}

// Takes a byte stream: samples whose start time is their byte offset, and
// IStream, through which the multiplexer writes, seeks back to finish its
// headers and cuts the file after a failed write.
class WriterInput final : public fkit::InputPin, public IStream {
public:
    explicit WriterInput(fkit::BaseFilter* f) : InputPin(f, L"in") { InitializeCriticalSection(&fileLock_); }
    ~WriterInput() override {
        CloseFile();
        DeleteCriticalSection(&fileLock_);
    }

    // IUnknown (IStream has its own slots)
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return InputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return InputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return InputPin::Release(); }
    // A byte stream, sound, or a type that names no kind at all.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return mt && (IsEqualGUID(mt->majortype, MEDIATYPE_Stream) || IsEqualGUID(mt->majortype, MEDIATYPE_Audio) ||
                      IsEqualGUID(mt->majortype, GUID_NULL))
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // IStream: the file itself.
    STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Write(const void* data, ULONG size, ULONG* written) override;
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD flags) override;
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

    HRESULT OpenFile(const std::wstring& name);
    // At the filter's stop: a multiplexer upstream finishes its file first
    // (through this pin's IStream), then the file is closed.
    void FinishAndClose();
    void CloseFile();
    // An end of stream arrived since the filter left Stopped.
    bool EndOfStreamSeen() const { return endOfStream_; }
    void ClearEndOfStream() { endOfStream_ = false; }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IStream) && !IsEqualIID(riid, IID_ISequentialStream))
            return InputPin::QueryExtra(riid, ppv);
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    // A sample's start time is where its bytes go.
    HRESULT OnReceive(IMediaSample* sample) override;
    HRESULT OnEndOfStream() override;

private:
    HRESULT WriteAt(LONGLONG offset, const void* data, ULONG size, ULONG* written);

    CRITICAL_SECTION fileLock_;
    std::wstring name_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    LONGLONG pos_ = 0;
    std::atomic<bool> endOfStream_{false};
};

class FileWriter final : public FileSinkFilter<IFileSinkFilter2>, public IAMFilterMiscFlags {
public:
    FileWriter() : FileSinkFilter(CLSID_FileWriter, MEDIATYPE_Stream), in_(this) {}
    ~FileWriter() override { Stop(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    // IAMFilterMiscFlags: the end of a stream, as the graph counts them.
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // The stream has ended: EC_COMPLETE once the filter runs (at once when it
    // already does).
    void EndOfStream() {
        if (State() == State_Running) SendComplete();
    }

    // IFileSinkFilter2
    STDMETHODIMP SetMode(DWORD flags) override {
        if (flags & ~AM_FILE_OVERWRITE) return E_INVALIDARG;
        mode_ = flags;
        return S_OK;
    }
    STDMETHODIMP GetMode(DWORD* flags) override {
        if (!flags) return E_POINTER;
        *flags = mode_;
        return S_OK;
    }

    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? const_cast<WriterInput*>(&in_) : nullptr; }

protected:
    HRESULT OpenFile(const std::wstring& name) override { return in_.OpenFile(name); }
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IAMFilterMiscFlags)) return FileSinkFilter::QueryExtra(riid, ppv);
        *ppv = static_cast<IAMFilterMiscFlags*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT OnPause(FILTER_STATE from) override {
        if (from == State_Stopped) in_.ClearEndOfStream();
        return FileSinkFilter::OnPause(from);
    }
    // An end of stream that came while paused completes when the filter runs.
    HRESULT OnRun(REFERENCE_TIME) override {
        if (State() == State_Paused && in_.EndOfStreamSeen()) SendComplete();
        return S_OK;
    }
    void OnStop() override { in_.FinishAndClose(); }

private:
    void SendComplete() { NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this))); }

    WriterInput in_;
    DWORD mode_ = 0;
};

HRESULT WriterInput::OpenFile(const std::wstring& name) {
    fkit::Lock lock(fileLock_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    pos_ = 0;
    name_ = name;
    file_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ == INVALID_HANDLE_VALUE ? HRESULT_FROM_WIN32(GetLastError()) : S_OK;
}

void WriterInput::FinishAndClose() {
    // Samples no longer arrive (the pin is inactive); the multiplexer writes
    // its headers and indexes now, through IStream, while the file is open.
    ComPtr<IPin> peer = Peer();
    ComPtr<IStreamFinish> finish;
    if (peer && SUCCEEDED(peer->QueryInterface(kIID_IStreamFinish, finish.OutVoid()))) finish->FinishStream();
    CloseFile();
}

void WriterInput::CloseFile() {
    fkit::Lock lock(fileLock_);
    if (file_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    KeepWrittenCopy(name_);
}

HRESULT WriterInput::WriteAt(LONGLONG offset, const void* data, ULONG size, ULONG* written) {
    if (written) *written = 0;
    if (file_ == INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) return HRESULT_FROM_WIN32(GetLastError());
    DWORD done = 0;
    BOOL ok = WriteFile(file_, data, size, &done, nullptr);
    if (written) *written = done;
    if (!ok) return HRESULT_FROM_WIN32(GetLastError());
    // A short write without an error is a full disk all the same.
    if (done != size) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    return S_OK;
}

// A sample's times are byte offsets: its bytes from start up to stop go to
// the file at start, whatever its actual data length says. Without a stop
// time the actual data length counts.
HRESULT WriterInput::OnReceive(IMediaSample* sample) {
    REFERENCE_TIME start = 0, stop = 0;
    BYTE* data = nullptr;
    const HRESULT timed = sample->GetTime(&start, &stop);
    if (FAILED(timed) || FAILED(sample->GetPointer(&data)) || start < 0) return E_INVALIDARG;
    LONGLONG span = timed == VFW_S_NO_STOP_TIME ? sample->GetActualDataLength() : stop - start;
    if (span < 0 || span > sample->GetSize()) return E_INVALIDARG;
    fkit::Lock lock(fileLock_);
    return WriteAt(start, data, static_cast<ULONG>(span), nullptr);
}

HRESULT WriterInput::OnEndOfStream() {
    endOfStream_ = true;
    static_cast<FileWriter*>(Filter())->EndOfStream();
    return S_OK;
}

STDMETHODIMP WriterInput::Write(const void* data, ULONG size, ULONG* written) {
    if (!data && size) return STG_E_INVALIDPOINTER;
    fkit::Lock lock(fileLock_);
    ULONG done = 0;
    HRESULT hr = WriteAt(pos_, data, size, &done);
    pos_ += done;
    if (written) *written = done;
    return hr;
}

STDMETHODIMP WriterInput::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) {
    fkit::Lock lock(fileLock_);
    if (file_ == INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
    LONGLONG base = 0;
    if (origin == STREAM_SEEK_CUR) {
        base = pos_;
    } else if (origin == STREAM_SEEK_END) {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(file_, &size)) return HRESULT_FROM_WIN32(GetLastError());
        base = size.QuadPart;
    } else if (origin != STREAM_SEEK_SET) {
        return STG_E_INVALIDFUNCTION;
    }
    if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    pos_ = base + move.QuadPart;
    if (pos) pos->QuadPart = static_cast<ULONGLONG>(pos_);
    return S_OK;
}

STDMETHODIMP WriterInput::SetSize(ULARGE_INTEGER size) {
    fkit::Lock lock(fileLock_);
    if (file_ == INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size.QuadPart);
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file_))
        return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

STDMETHODIMP WriterInput::Commit(DWORD) {
    fkit::Lock lock(fileLock_);
    if (file_ == INVALID_HANDLE_VALUE) return S_OK;
    return FlushFileBuffers(file_) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

}  // namespace

HRESULT CreateFileWriter(const void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return fkit::QueryNew(new (std::nothrow) FileWriter(), riid, ppv);
}

}  // namespace standin
