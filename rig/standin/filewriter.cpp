#include "rig/standin/filewriter.h"

#include <dshow.h>

#include <atomic>
#include <new>
#include <string>

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"

namespace standin {

namespace {

std::atomic<long> g_live{0};
const wchar_t kInputName[] = L"in";

class FileWriter;

class WriterInput final : public IPin, public IMemInputPin, public IStream {
public:
    explicit WriterInput(FileWriter* f) : f_(f) { InitializeCriticalSection(&fileLock_); }
    ~WriterInput() {
        CloseFile();
        DeleteCriticalSection(&fileLock_);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IPin
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override {
        if (!dir) return E_POINTER;
        *dir = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kInputName));
        if (!*id) return E_OUTOFMEMORY;
        memcpy(*id, kInputName, sizeof kInputName);
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override {
        return mt && IsEqualGUID(mt->majortype, MEDIATYPE_Stream) ? S_OK : S_FALSE;
    }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** e) override { return fkit::CreateEmptyMediaTypeEnumerator(e); }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
    // IMemInputPin: a sample's start time is where its bytes go.
    STDMETHODIMP GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
    STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** samples, long n, long* done) override {
        if (!samples || !done) return E_POINTER;
        *done = 0;
        for (long i = 0; i < n; ++i) {
            HRESULT hr = Receive(samples[i]);
            if (hr != S_OK) return hr;
            ++*done;
        }
        return S_OK;
    }
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }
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
    // Closes now, or once the filter upstream has finished (its Commit).
    void CloseWhenDone();
    void CloseFile();
    ComPtr<IPin> Peer() {
        fkit::Lock lock(fileLock_);
        return peer_;
    }

private:
    HRESULT WriteAt(LONGLONG offset, const void* data, ULONG size, ULONG* written);

    FileWriter* f_;
    CRITICAL_SECTION fileLock_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool closePending_ = false;
    LONGLONG pos_ = 0;
    ComPtr<IPin> peer_;
    fkit::MediaType mt_;
};

class FileWriter final : public fkit::BaseFilter, public IFileSinkFilter2 {
public:
    FileWriter() : BaseFilter(CLSID_FileWriter), in_(this) { ++g_live; }
    ~FileWriter() override {
        Stop();
        --g_live;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    STDMETHODIMP Stop() override {
        fkit::Lock lock(FilterLock());
        if (State() == State_Stopped) return S_OK;
        BaseFilter::Stop();
        in_.CloseWhenDone();
        return S_OK;
    }
    STDMETHODIMP Pause() override {
        fkit::Lock lock(FilterLock());
        if (State() == State_Stopped) {
            if (name_.empty()) return E_UNEXPECTED;
            HRESULT hr = in_.OpenFile(name_);
            if (FAILED(hr)) return hr;
        }
        return BaseFilter::Pause();
    }

    // IFileSinkFilter2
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
            mt->majortype = MEDIATYPE_Stream;
        }
        if (name_.empty()) return S_OK;
        size_t bytes = (name_.size() + 1) * sizeof(wchar_t);
        *name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!*name) return E_OUTOFMEMORY;
        memcpy(*name, name_.c_str(), bytes);
        return S_OK;
    }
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

    int PinCount() const override { return 0; }
    fkit::OutputPin* PinAt(int) const override { return nullptr; }
    IPin* InputPin() const override { return const_cast<WriterInput*>(&in_); }
    const wchar_t* InputPinName() const override { return kInputName; }

protected:
    bool IsLiveSource() const override { return false; }
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IFileSinkFilter) || IsEqualIID(riid, IID_IFileSinkFilter2)) {
            *ppv = static_cast<IFileSinkFilter2*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

private:
    WriterInput in_;
    std::wstring name_;
    DWORD mode_ = 0;
};

STDMETHODIMP WriterInput::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin))
        *ppv = static_cast<IPin*>(this);
    else if (IsEqualIID(riid, IID_IMemInputPin))
        *ppv = static_cast<IMemInputPin*>(this);
    else if (IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream))
        *ppv = static_cast<IStream*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}
STDMETHODIMP_(ULONG) WriterInput::AddRef() { return f_->AddRef(); }
STDMETHODIMP_(ULONG) WriterInput::Release() { return f_->Release(); }

STDMETHODIMP WriterInput::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (!connector || !mt) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    if (peer_) return VFW_E_ALREADY_CONNECTED;
    if (f_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (QueryAccept(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = mt_.Set(mt);
    if (FAILED(hr)) return hr;
    fkit::Lock file(fileLock_);
    peer_ = ComPtr<IPin>(connector);
    return S_OK;
}

STDMETHODIMP WriterInput::Disconnect() {
    fkit::Lock lock(f_->FilterLock());
    if (f_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    fkit::Lock file(fileLock_);
    if (!peer_) return S_FALSE;
    peer_.Reset();
    mt_.Clear();
    return S_OK;
}

STDMETHODIMP WriterInput::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    fkit::Lock lock(fileLock_);
    *pin = peer_.Get();
    if (!*pin) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
}

STDMETHODIMP WriterInput::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    fkit::Lock lock(f_->FilterLock());
    if (!peer_) {
        ZeroMemory(mt, sizeof *mt);
        return VFW_E_NOT_CONNECTED;
    }
    return fkit::CopyMediaType(mt, mt_.Get());
}

STDMETHODIMP WriterInput::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = f_;
    f_->AddRef();
    info->dir = PINDIR_INPUT;
    lstrcpynW(info->achName, kInputName, MAX_PIN_NAME);
    return S_OK;
}

HRESULT WriterInput::OpenFile(const std::wstring& name) {
    fkit::Lock lock(fileLock_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    closePending_ = false;
    pos_ = 0;
    file_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ == INVALID_HANDLE_VALUE ? HRESULT_FROM_WIN32(GetLastError()) : S_OK;
}

void WriterInput::CloseWhenDone() {
    ComPtr<IPin> peer = Peer();
    PIN_INFO info{};
    FILTER_STATE upstream = State_Stopped;
    if (peer && SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
        info.pFilter->GetState(0, &upstream);
        info.pFilter->Release();
    }
    fkit::Lock lock(fileLock_);
    if (upstream != State_Stopped && file_ != INVALID_HANDLE_VALUE)
        closePending_ = true;
    else if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
}

void WriterInput::CloseFile() {
    fkit::Lock lock(fileLock_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    closePending_ = false;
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

STDMETHODIMP WriterInput::Receive(IMediaSample* sample) {
    if (!sample) return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    BYTE* data = nullptr;
    if (FAILED(sample->GetTime(&start, &stop)) || FAILED(sample->GetPointer(&data))) return E_INVALIDARG;
    fkit::Lock lock(fileLock_);
    return WriteAt(start, data, static_cast<ULONG>(sample->GetActualDataLength()), nullptr);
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

// The filter upstream has finished the file: a stop that came first closes it now.
STDMETHODIMP WriterInput::Commit(DWORD) {
    fkit::Lock lock(fileLock_);
    if (file_ == INVALID_HANDLE_VALUE) return S_OK;
    if (closePending_) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        closePending_ = false;
        return S_OK;
    }
    return FlushFileBuffers(file_) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

}  // namespace

long LiveFileWriters() { return g_live; }

HRESULT CreateFileWriter(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return fkit::QueryNew(new (std::nothrow) FileWriter(), riid, ppv);
}

}  // namespace standin
