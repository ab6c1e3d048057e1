#include "rig/standin/videorenderer.h"

#include <dshow.h>
#include <evr.h>
#include <mfidl.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/unknown.h"
#include "rig/standin/systemclock.h"

namespace standin {

// {FA10746C-9B63-4B6C-BC49-FC300EA5F256}
const CLSID kEnhancedVideoRendererClsid = {
    0xfa10746c, 0x9b63, 0x4b6c, {0xbc, 0x49, 0xfc, 0x30, 0x0e, 0xa5, 0xf2, 0x56}};

namespace {

const GUID kIID_IMFGetService = {0xfa993888, 0x4383, 0x415a, {0xa9, 0x30, 0xdd, 0x47, 0x2a, 0x8c, 0xf6, 0xf7}};
const GUID kIID_IMFVideoDisplayControl = {0xa490b1e4, 0xab84, 0x4d31, {0xa1, 0xb2, 0x18, 0x1e, 0x03, 0xb1, 0x07, 0x7a}};
const GUID kMR_VIDEO_RENDER_SERVICE = {0x1092a86c, 0xab1a, 0x459a, {0xa3, 0x36, 0x83, 0x1f, 0xbc, 0x4d, 0x11, 0xff}};
const GUID kIID_IAMFilterMiscFlags = {0x2dd74950, 0xa890, 0x11d1, {0xab, 0xe8, 0x00, 0xa0, 0xc9, 0x05, 0xf3, 0x75}};

using fkit::Lock;

enum class Kind { None, Rgb24, Rgb32, Yuy2, Nv12 };

struct VideoType {
    Kind kind = Kind::None;
    int width = 0;
    int height = 0;  // as stored: positive RGB is bottom-up
};

bool ReadType(const AM_MEDIA_TYPE* mt, VideoType* out) {
    if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !mt->pbFormat) return false;
    const BITMAPINFOHEADER* bih = nullptr;
    if (IsEqualGUID(mt->formattype, FORMAT_VideoInfo) && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
        bih = &reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader;
    if (!bih) return false;
    VideoType t;
    if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24))
        t.kind = Kind::Rgb24;
    else if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB32) || IsEqualGUID(mt->subtype, MEDIASUBTYPE_ARGB32))
        t.kind = Kind::Rgb32;
    else if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_YUY2))
        t.kind = Kind::Yuy2;
    else if (IsEqualGUID(mt->subtype, MEDIASUBTYPE_NV12))
        t.kind = Kind::Nv12;
    else
        return false;
    t.width = bih->biWidth;
    t.height = bih->biHeight;
    if (t.width <= 0 || t.width > 8192 || t.height == 0 || t.height > 8192 || t.height < -8192) return false;
    if (out) *out = t;
    return true;
}

long NeededBytes(const VideoType& t) {
    long h = t.height < 0 ? -t.height : t.height;
    switch (t.kind) {
        case Kind::Rgb24:
            return ((t.width * 24 + 31) / 32) * 4 * h;
        case Kind::Rgb32:
            return t.width * 4 * h;
        case Kind::Yuy2:
            return t.width * 2 * h;
        case Kind::Nv12:
            return t.width * h * 3 / 2;
        default:
            return 0;
    }
}

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline void YuvToBgra(int y, int u, int v, uint8_t* d) {
    int c = (y - 16) * 298, du = u - 128, dv = v - 128;
    d[0] = Clamp8((c + 516 * du + 128) >> 8);
    d[1] = Clamp8((c - 100 * du - 208 * dv + 128) >> 8);
    d[2] = Clamp8((c + 409 * dv + 128) >> 8);
    d[3] = 255;
}

// Converts one frame into top-down 32-bit BGRA.
void ToBgra(const VideoType& t, const uint8_t* src, std::vector<uint8_t>& dst) {
    int w = t.width, h = t.height < 0 ? -t.height : t.height;
    dst.resize(static_cast<size_t>(w) * 4 * h);
    for (int y = 0; y < h; ++y) {
        uint8_t* d = &dst[static_cast<size_t>(y) * w * 4];
        switch (t.kind) {
            case Kind::Rgb24:
            case Kind::Rgb32: {
                int bpp = t.kind == Kind::Rgb24 ? 3 : 4;
                int stride = ((w * bpp * 8 + 31) / 32) * 4;
                int row = t.height > 0 ? h - 1 - y : y;  // positive height: bottom-up
                const uint8_t* s = src + static_cast<size_t>(row) * stride;
                for (int x = 0; x < w; ++x, s += bpp, d += 4) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    d[3] = 255;
                }
                break;
            }
            case Kind::Yuy2: {
                const uint8_t* s = src + static_cast<size_t>(y) * w * 2;
                for (int x = 0; x + 1 < w; x += 2, s += 4, d += 8) {
                    YuvToBgra(s[0], s[1], s[3], d);
                    YuvToBgra(s[2], s[1], s[3], d + 4);
                }
                break;
            }
            case Kind::Nv12: {
                const uint8_t* ys = src + static_cast<size_t>(y) * w;
                const uint8_t* uv = src + static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w;
                for (int x = 0; x < w; ++x, d += 4) YuvToBgra(ys[x], uv[x & ~1], uv[(x & ~1) + 1], d);
                break;
            }
            default:
                break;
        }
    }
}

class Renderer;

class InputPin final : public IPin, public IMemInputPin {
public:
    explicit InputPin(Renderer* r) : r_(r) {}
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
        static const wchar_t name[] = L"EVR Input0";
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof name));
        if (!*id) return E_OUTOFMEMORY;
        memcpy(*id, name, sizeof name);
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override { return ReadType(mt, nullptr) ? S_OK : S_FALSE; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** e) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
    // IMemInputPin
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
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

    IPin* peer_ = nullptr;
    AM_MEDIA_TYPE mt_{};
    VideoType type_;

private:
    Renderer* r_;
};

class Renderer final : public IBaseFilter,
                       public IMFGetService,
                       public IMFVideoDisplayControl,
                       public IAMFilterMiscFlags {
public:
    Renderer() : pin_(this) {
        InitializeCriticalSection(&lock_);
        InitializeCriticalSection(&frameLock_);
        AddLiveObject(+1);
    }
    ~Renderer() {
        if (pin_.peer_) pin_.peer_->Release();
        if (pin_.mt_.pbFormat) CoTaskMemFree(pin_.mt_.pbFormat);
        if (clock_) clock_->Release();
        DeleteCriticalSection(&frameLock_);
        DeleteCriticalSection(&lock_);
        AddLiveObject(-1);
    }
    static void AddLiveObject(long d);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IMediaFilter) ||
            IsEqualIID(riid, IID_IBaseFilter))
            *ppv = static_cast<IBaseFilter*>(this);
        else if (IsEqualIID(riid, kIID_IMFGetService))
            *ppv = static_cast<IMFGetService*>(this);
        else if (IsEqualIID(riid, kIID_IMFVideoDisplayControl))
            *ppv = static_cast<IMFVideoDisplayControl*>(this);
        else if (IsEqualIID(riid, kIID_IAMFilterMiscFlags))
            *ppv = static_cast<IAMFilterMiscFlags*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        long n = --refs_;
        if (!n) delete this;
        return static_cast<ULONG>(n);
    }

    // IBaseFilter
    STDMETHODIMP GetClassID(CLSID* id) override {
        if (!id) return E_POINTER;
        *id = kEnhancedVideoRendererClsid;
        return S_OK;
    }
    STDMETHODIMP Stop() override {
        Lock l(lock_);
        state_ = State_Stopped;
        return S_OK;
    }
    // Like the platform's renderer: a pause from stopped is not complete
    // until a frame arrived, which lets the graph start live sources.
    STDMETHODIMP Pause() override {
        Lock l(lock_);
        if (state_ == State_Stopped) cued_ = false;
        state_ = State_Paused;
        return cued_ ? S_OK : S_FALSE;
    }
    STDMETHODIMP Run(REFERENCE_TIME) override {
        Lock l(lock_);
        state_ = State_Running;
        return S_OK;
    }
    STDMETHODIMP GetState(DWORD, FILTER_STATE* st) override {
        if (!st) return E_POINTER;
        Lock l(lock_);
        *st = state_;
        return (state_ == State_Paused && !cued_) ? VFW_S_STATE_INTERMEDIATE : S_OK;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock* c) override {
        Lock l(lock_);
        if (c) c->AddRef();
        if (clock_) clock_->Release();
        clock_ = c;
        return S_OK;
    }
    STDMETHODIMP GetSyncSource(IReferenceClock** c) override {
        if (!c) return E_POINTER;
        Lock l(lock_);
        *c = clock_;
        if (clock_) clock_->AddRef();
        return S_OK;
    }
    STDMETHODIMP EnumPins(IEnumPins** e) override;
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override {
        if (!id || !pin) return E_POINTER;
        if (wcscmp(id, L"EVR Input0") != 0) {
            *pin = nullptr;
            return VFW_E_NOT_FOUND;
        }
        *pin = &pin_;
        pin_.AddRef();
        return S_OK;
    }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override {
        if (!info) return E_POINTER;
        Lock l(lock_);
        lstrcpynW(info->achName, name_.c_str(), MAX_FILTER_NAME);
        info->pGraph = graph_;
        if (graph_) graph_->AddRef();
        return S_OK;
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* g, LPCWSTR name) override {
        Lock l(lock_);
        graph_ = g;
        name_ = name ? name : L"";
        return S_OK;
    }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // IMFGetService
    STDMETHODIMP GetService(REFGUID service, REFIID riid, LPVOID* ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualGUID(service, kMR_VIDEO_RENDER_SERVICE))
            return static_cast<HRESULT>(0xC00D36BA);  // MF_E_UNSUPPORTED_SERVICE
        return QueryInterface(riid, ppv);
    }

    // IMFVideoDisplayControl
    STDMETHODIMP GetNativeVideoSize(SIZE* video, SIZE* ar) override {
        if (!video && !ar) return E_POINTER;
        Lock l(frameLock_);
        SIZE s = {pin_.type_.width, pin_.type_.height < 0 ? -pin_.type_.height : pin_.type_.height};
        if (video) *video = s;
        if (ar) *ar = s;
        return S_OK;
    }
    STDMETHODIMP GetIdealVideoSize(SIZE* mn, SIZE* mx) override {
        if (!mn && !mx) return E_POINTER;
        SIZE s;
        GetNativeVideoSize(&s, nullptr);
        if (mn) *mn = {1, 1};
        if (mx) *mx = {s.cx * 4, s.cy * 4};
        return S_OK;
    }
    STDMETHODIMP SetVideoPosition(const MFVideoNormalizedRect* src, const LPRECT dst) override {
        if (!src && !dst) return E_POINTER;
        if (src && (src->left < 0 || src->top < 0 || src->right > 1 || src->bottom > 1 || src->left >= src->right ||
                    src->top >= src->bottom))
            return E_INVALIDARG;
        if (dst && (dst->left > dst->right || dst->top > dst->bottom)) return E_INVALIDARG;
        Lock l(frameLock_);
        if (src) src_ = *src;
        if (dst) {
            dst_ = *dst;
            dstSet_ = true;
        }
        return S_OK;
    }
    STDMETHODIMP GetVideoPosition(MFVideoNormalizedRect* src, LPRECT dst) override {
        if (!src || !dst) return E_POINTER;
        Lock l(frameLock_);
        *src = src_;
        *dst = dstSet_ ? dst_ : RECT{0, 0, 0, 0};
        return S_OK;
    }
    STDMETHODIMP SetAspectRatioMode(DWORD mode) override {
        if (mode & ~static_cast<DWORD>(MFVideoARMode_Mask)) return E_INVALIDARG;
        Lock l(frameLock_);
        arMode_ = mode;
        return S_OK;
    }
    STDMETHODIMP GetAspectRatioMode(DWORD* mode) override {
        if (!mode) return E_POINTER;
        Lock l(frameLock_);
        *mode = arMode_;
        return S_OK;
    }
    STDMETHODIMP SetVideoWindow(HWND hwnd) override {
        if (hwnd && !IsWindow(hwnd)) return E_INVALIDARG;
        Lock l(frameLock_);
        window_ = hwnd;
        return S_OK;
    }
    STDMETHODIMP GetVideoWindow(HWND* hwnd) override {
        if (!hwnd) return E_POINTER;
        Lock l(frameLock_);
        *hwnd = window_;
        return S_OK;
    }
    STDMETHODIMP RepaintVideo() override {
        Draw();
        return S_OK;
    }
    STDMETHODIMP GetCurrentImage(BITMAPINFOHEADER* bih, BYTE** dib, DWORD* size, LONGLONG* ts) override {
        if (!bih || !dib || !size) return E_POINTER;
        Lock l(frameLock_);
        if (frame_.empty()) return E_FAIL;
        int h = pin_.type_.height < 0 ? -pin_.type_.height : pin_.type_.height;
        *dib = static_cast<BYTE*>(CoTaskMemAlloc(frame_.size()));
        if (!*dib) return E_OUTOFMEMORY;
        // Bottom-up rows, as a DIB with positive height stores them.
        size_t row = static_cast<size_t>(pin_.type_.width) * 4;
        for (int y = 0; y < h; ++y) memcpy(*dib + y * row, &frame_[(h - 1 - y) * row], row);
        ZeroMemory(bih, sizeof *bih);
        bih->biSize = sizeof *bih;
        bih->biWidth = pin_.type_.width;
        bih->biHeight = h;
        bih->biPlanes = 1;
        bih->biBitCount = 32;
        bih->biSizeImage = static_cast<DWORD>(frame_.size());
        *size = static_cast<DWORD>(frame_.size());
        if (ts) *ts = 0;
        return S_OK;
    }
    STDMETHODIMP SetBorderColor(COLORREF c) override {
        border_ = c;
        return S_OK;
    }
    STDMETHODIMP GetBorderColor(COLORREF* c) override {
        if (!c) return E_POINTER;
        *c = border_;
        return S_OK;
    }
    STDMETHODIMP SetRenderingPrefs(DWORD) override { return S_OK; }
    STDMETHODIMP GetRenderingPrefs(DWORD* f) override {
        if (!f) return E_POINTER;
        *f = 0;
        return S_OK;
    }
    STDMETHODIMP SetFullscreen(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetFullscreen(BOOL* f) override {
        if (!f) return E_POINTER;
        *f = FALSE;
        return S_OK;
    }

    // Called by the pin.
    HRESULT Render(IMediaSample* sample) {
        {
            Lock l(lock_);
            if (state_ == State_Stopped) return VFW_E_WRONG_STATE;
        }
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data))) return E_POINTER;
        {
            Lock l(frameLock_);
            if (sample->GetActualDataLength() < NeededBytes(pin_.type_)) return S_OK;  // a short frame is skipped
            ToBgra(pin_.type_, data, frame_);
        }
        {
            Lock l(lock_);
            cued_ = true;
        }
        Draw();
        return S_OK;
    }
    void Notify(long code) {
        IFilterGraph* g;
        {
            Lock l(lock_);
            g = graph_;
        }
        IMediaEventSink* sink = nullptr;
        if (g && SUCCEEDED(g->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)))) {
            sink->Notify(code, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
            sink->Release();
        }
    }
    bool Stopped() {
        Lock l(lock_);
        return state_ == State_Stopped;
    }
    InputPin& Pin() { return pin_; }

private:
    void Draw() {
        Lock l(frameLock_);
        if (!window_ || frame_.empty()) return;
        int w = pin_.type_.width, h = pin_.type_.height < 0 ? -pin_.type_.height : pin_.type_.height;
        RECT dst = dst_;
        if (!dstSet_) GetClientRect(window_, &dst);
        int sx = static_cast<int>(src_.left * w), sy = static_cast<int>(src_.top * h);
        int sw = static_cast<int>((src_.right - src_.left) * w), sh = static_cast<int>((src_.bottom - src_.top) * h);
        RECT pic = dst;
        if (arMode_ & MFVideoARMode_PreservePicture) {
            int dw = dst.right - dst.left, dh = dst.bottom - dst.top;
            if (dw * sh > dh * sw) {
                int pw = dh * sw / (sh ? sh : 1);
                pic.left = dst.left + (dw - pw) / 2;
                pic.right = pic.left + pw;
            } else {
                int ph = dw * sh / (sw ? sw : 1);
                pic.top = dst.top + (dh - ph) / 2;
                pic.bottom = pic.top + ph;
            }
        }
        HDC dc = GetDC(window_);
        if (!dc) return;
        BITMAPINFO bmi{};
        bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
        bmi.bmiHeader.biWidth = w;
        bmi.bmiHeader.biHeight = -h;  // top-down rows
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        bmi.bmiHeader.biCompression = BI_RGB;
        SetStretchBltMode(dc, COLORONCOLOR);
        // StretchDIBits counts the source rectangle from the bottom for a top-down DIB too.
        StretchDIBits(dc, pic.left, pic.top, pic.right - pic.left, pic.bottom - pic.top, sx, h - sy - sh, sw, sh,
                      frame_.data(), &bmi, DIB_RGB_COLORS, SRCCOPY);
        ReleaseDC(window_, dc);
    }

    std::atomic<long> refs_{1};
    CRITICAL_SECTION lock_;       // state, graph, clock
    CRITICAL_SECTION frameLock_;  // type, frame, window, position
    FILTER_STATE state_ = State_Stopped;
    bool cued_ = false;  // a frame arrived since the last stop
    IReferenceClock* clock_ = nullptr;
    IFilterGraph* graph_ = nullptr;
    std::wstring name_;
    InputPin pin_;
    std::vector<uint8_t> frame_;
    HWND window_ = nullptr;
    MFVideoNormalizedRect src_ = {0, 0, 1, 1};
    RECT dst_{};
    bool dstSet_ = false;
    DWORD arMode_ = MFVideoARMode_PreservePicture;
    COLORREF border_ = RGB(0, 0, 0);
};

std::atomic<long> g_renderers{0};
void Renderer::AddLiveObject(long d) { g_renderers += d; }

STDMETHODIMP InputPin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin))
        *ppv = static_cast<IPin*>(this);
    else if (IsEqualIID(riid, IID_IMemInputPin))
        *ppv = static_cast<IMemInputPin*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}
STDMETHODIMP_(ULONG) InputPin::AddRef() { return r_->AddRef(); }
STDMETHODIMP_(ULONG) InputPin::Release() { return r_->Release(); }

STDMETHODIMP InputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (!connector || !mt) return E_POINTER;
    if (peer_) return VFW_E_ALREADY_CONNECTED;
    if (!r_->Stopped()) return VFW_E_NOT_STOPPED;
    VideoType t;
    if (!ReadType(mt, &t)) return VFW_E_TYPE_NOT_ACCEPTED;
    AM_MEDIA_TYPE copy = *mt;
    copy.pUnk = nullptr;
    copy.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(mt->cbFormat));
    if (!copy.pbFormat) return E_OUTOFMEMORY;
    memcpy(copy.pbFormat, mt->pbFormat, mt->cbFormat);
    mt_ = copy;
    type_ = t;
    peer_ = connector;
    peer_->AddRef();
    return S_OK;
}

STDMETHODIMP InputPin::Disconnect() {
    if (!r_->Stopped()) return VFW_E_NOT_STOPPED;
    if (!peer_) return S_FALSE;
    peer_->Release();
    peer_ = nullptr;
    CoTaskMemFree(mt_.pbFormat);
    mt_ = AM_MEDIA_TYPE{};
    return S_OK;
}

STDMETHODIMP InputPin::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    *pin = peer_;
    if (!peer_) return VFW_E_NOT_CONNECTED;
    peer_->AddRef();
    return S_OK;
}

STDMETHODIMP InputPin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    if (!peer_) {
        ZeroMemory(mt, sizeof *mt);
        return VFW_E_NOT_CONNECTED;
    }
    *mt = mt_;
    mt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(mt_.cbFormat));
    if (!mt->pbFormat) return E_OUTOFMEMORY;
    memcpy(mt->pbFormat, mt_.pbFormat, mt_.cbFormat);
    return S_OK;
}

STDMETHODIMP InputPin::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = r_;
    r_->AddRef();
    info->dir = PINDIR_INPUT;
    lstrcpynW(info->achName, L"EVR Input0", MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP InputPin::EnumMediaTypes(IEnumMediaTypes** e) {
    // This pin proposes no types of its own.
    return fkit::CreateEmptyMediaTypeEnumerator(e);
}

STDMETHODIMP InputPin::EndOfStream() {
    r_->Notify(EC_COMPLETE);
    return S_OK;
}

STDMETHODIMP InputPin::Receive(IMediaSample* sample) {
    if (!sample) return E_POINTER;
    return r_->Render(sample);
}

class OnePin final : public fkit::SingleUnknown<IEnumPins> {
public:
    OnePin(Renderer* r, ULONG pos) : SingleUnknown(IID_IEnumPins), r_(r), pos_(pos) { r_->AddRef(); }
    ~OnePin() override { r_->Release(); }
    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
        if (!pins) return E_POINTER;
        ULONG n = 0;
        if (count > 0 && pos_ == 0) {
            pins[0] = &r_->Pin();
            pins[0]->AddRef();
            pos_ = n = 1;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        pos_ += count;
        return pos_ <= 1 ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        pos_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) OnePin(r_, pos_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    Renderer* r_;
    ULONG pos_;
};

STDMETHODIMP Renderer::EnumPins(IEnumPins** e) {
    if (!e) return E_POINTER;
    *e = new (std::nothrow) OnePin(this, 0);
    return *e ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

long LiveRenderers() { return g_renderers; }

HRESULT CreateVideoRenderer(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return fkit::QueryNew(new (std::nothrow) Renderer(), riid, ppv);
}

}  // namespace standin
