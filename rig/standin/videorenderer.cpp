/*
 * A DirectShow video renderer filter that paints each frame with GDI as it arrives, without
 * looking at its time stamps. At connection the pin reads the media type with ReadType and gives
 * it to the Renderer; each sample then goes from OnReceive to Render, which converts it to
 * top-down BGRA in frame_, and on to Draw. The display control calls change the window, rectangles
 * and aspect mode that Draw reads, and frameLock_ guards these together with the type and the
 * frame. Seeking and position calls are passed to the filter upstream.
 */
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

namespace standin {

// {FA10746C-9B63-4B6C-BC49-FC300EA5F256}
const CLSID kEnhancedVideoRendererClsid = {
    0xfa10746c, 0x9b63, 0x4b6c, {0xbc, 0x49, 0xfc, 0x30, 0x0e, 0xa5, 0xf2, 0x56}};

namespace {

// QueryExtra and GetService compare against these values, so a wrong digit would make the
// interface or service look unsupported to callers.
const GUID kIID_IMFGetService = {0xfa993888, 0x4383, 0x415a, {0xa9, 0x30, 0xdd, 0x47, 0x2a, 0x8c, 0xf6, 0xf7}};
const GUID kIID_IMFVideoDisplayControl = {0xa490b1e4, 0xab84, 0x4d31, {0xa1, 0xb2, 0x18, 0x1e, 0x03, 0xb1, 0x07, 0x7a}};
const GUID kMR_VIDEO_RENDER_SERVICE = {0x1092a86c, 0xab1a, 0x459a, {0xa3, 0x36, 0x83, 0x1f, 0xbc, 0x4d, 0x11, 0xff}};
const GUID kIID_IAMFilterMiscFlags = {0x2dd74950, 0xa890, 0x11d1, {0xab, 0xe8, 0x00, 0xa0, 0xc9, 0x05, 0xf3, 0x75}};
const GUID kIID_IEVRFilterConfig = {0x83e91e85, 0x82c1, 0x4ea7, {0x80, 0x1d, 0x85, 0xdc, 0x50, 0xb7, 0x50, 0x86}};
const GUID kIID_IMFVideoRenderer = {0xdfdfd197, 0xa9ca, 0x43d8, {0xb3, 0x41, 0x6a, 0xf3, 0x50, 0x37, 0x92, 0xcd}};

using fkit::Lock;

enum class Kind { None, Rgb24, Rgb32, Yuy2, Nv12 };

struct VideoType {
    Kind kind = Kind::None;
    int width = 0;
    int height = 0;  // as stored: positive RGB is bottom-up
};

// Fills out only on success; out may be null when the answer alone is wanted, as in
// CheckMediaType. Only a FORMAT_VideoInfo block is read, so another format type is refused even
// with a known subtype.
bool ReadType(const AM_MEDIA_TYPE* mt, VideoType* out) {
    if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !mt->pbFormat) return false;
    const BITMAPINFOHEADER* bih = nullptr;
    // The size is checked before the cast, so a block shorter than VIDEOINFOHEADER is not read
    // past its end.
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
    // The sign of the height carries the row order, so both signs pass and zero does not. The 8192
    // limit keeps the byte counts within a 32-bit long: 8192 x 8192 x 4 is 268435456.
    if (t.width <= 0 || t.width > 8192 || t.height == 0 || t.height > 8192 || t.height < -8192) return false;
    if (out) *out = t;
    return true;
}

// The least sample length Render accepts for a type. For 640 x 480 that is 921600 bytes as Rgb24,
// 1228800 as Rgb32, 614400 as Yuy2 and 460800 as Nv12.
long NeededBytes(const VideoType& t) {
    long h = t.height < 0 ? -t.height : t.height;
    switch (t.kind) {
        case Kind::Rgb24:
            // RGB rows are padded to a multiple of 4 bytes: a width of 5 gives (120 + 31) / 32 = 4
            // double words, so 16 bytes for 15 bytes of pixels.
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
// Fixed-point BT.601 conversion from studio range, with factors scaled by 256 and 128 added to
// round before the shift. With neutral chroma of 128, luma 16 gives 128 >> 8 = 0 and luma 235
// gives (219 * 298 + 128) >> 8 = 255. Strong chroma pushes the sums outside 0 to 255, hence
// Clamp8.
inline void YuvToBgra(int y, int u, int v, uint8_t* d) {
    int c = (y - 16) * 298, du = u - 128, dv = v - 128;
    d[0] = Clamp8((c + 516 * du + 128) >> 8);
    d[1] = Clamp8((c - 100 * du - 208 * dv + 128) >> 8);
    d[2] = Clamp8((c + 409 * dv + 128) >> 8);
    d[3] = 255;
}

// Converts one frame into top-down 32-bit BGRA.
void ToBgra(const VideoType& t, const uint8_t* src, std::vector<uint8_t>& dst) {
    // Nothing here bounds the reads from src, so the caller has to compare the sample length with
    // NeededBytes first, as Render does.
    int w = t.width, h = t.height < 0 ? -t.height : t.height;
    dst.resize(static_cast<size_t>(w) * 4 * h);
    for (int y = 0; y < h; ++y) {
        uint8_t* d = &dst[static_cast<size_t>(y) * w * 4];
        switch (t.kind) {
            case Kind::Rgb24:
            case Kind::Rgb32: {
                int bpp = t.kind == Kind::Rgb24 ? 3 : 4;
                int stride = ((w * bpp * 8 + 31) / 32) * 4;
                // With a height of 480, output row 0 comes from stored row 479; with -480 it comes
                // from stored row 0.
                int row = t.height > 0 ? h - 1 - y : y;  // positive height: bottom-up
                const uint8_t* s = src + static_cast<size_t>(row) * stride;
                for (int x = 0; x < w; ++x, s += bpp, d += 4) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    // The fourth source byte of a 32-bit pixel is dropped, so an ARGB32 picture
                    // comes out opaque.
                    d[3] = 255;
                }
                break;
            }
            case Kind::Yuy2: {
                const uint8_t* s = src + static_cast<size_t>(y) * w * 2;
                // Each 4-byte group holds luma, U, luma, V for two neighbouring pixels, so both
                // share one chroma pair.
                for (int x = 0; x + 1 < w; x += 2, s += 4, d += 8) {
                    YuvToBgra(s[0], s[1], s[3], d);
                    YuvToBgra(s[2], s[1], s[3], d + 4);
                }
                break;
            }
            case Kind::Nv12: {
                const uint8_t* ys = src + static_cast<size_t>(y) * w;
                // The chroma plane follows the w * h luma bytes and has one row of U, V pairs for
                // two picture rows. Clearing the low bit of x finds the pair: pixels 4 and 5 both
                // use bytes 4 and 5 of that row.
                const uint8_t* uv = src + static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w;
                for (int x = 0; x < w; ++x, d += 4) YuvToBgra(ys[x], uv[x & ~1], uv[(x & ~1) + 1], d);
                break;
            }
            default:
                break;
        }
    }
}

// The pin points to the Renderer and the Renderer holds the pin by value, so the pin methods that
// use r_ can only be defined after both classes.
class Renderer;

// Takes the uncompressed types ReadType knows and hands each frame to the
// renderer. It never waits, so ReceiveCanBlock says no.
class RendererInput final : public fkit::InputPin {
public:
    RendererInput(fkit::BaseFilter* f, Renderer* r) : InputPin(f, L"EVR Input0"), r_(r) {}
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return ReadType(mt, nullptr) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }

protected:
    HRESULT OnConnect(const AM_MEDIA_TYPE* mt) override;
    HRESULT OnReceive(IMediaSample* sample) override;
    HRESULT OnEndOfStream() override;
    bool CanBlock() const override { return false; }

private:
    // The pin is a member of the Renderer it points to, so the pointer stays valid for the pin's
    // life without a reference.
    Renderer* r_;
};

class Renderer final : public fkit::BaseFilter,
                       public IMFGetService,
                       public IMFVideoDisplayControl,
                       public IAMFilterMiscFlags,
                       public IEVRFilterConfig,
                       public IMFVideoRenderer,
                       public IMediaEventSink,
                       public IMediaSeeking,
                       public IMediaPosition {
public:
    Renderer() : BaseFilter(kEnhancedVideoRendererClsid), pin_(this, this) { InitializeCriticalSection(&frameLock_); }
    // Stop is called here because the overrides of this class no longer apply once its own
    // destructor has ended. The lock goes after it, since Render and Draw take it.
    ~Renderer() override {
        Stop();
        DeleteCriticalSection(&frameLock_);
    }

    // The interface bases each bring their own IUnknown methods; these overrides send them all to
    // BaseFilter, so the object has one identity and one reference count.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? const_cast<RendererInput*>(&pin_) : nullptr; }

    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // IEVRFilterConfig: the one video stream of the input pin; more streams
    // (a picture over the picture) are not there.
    STDMETHODIMP SetNumberOfStreams(DWORD streams) override {
        // Counts from 2 to 16 are valid arguments that this filter cannot serve, so they get the
        // NotAvailable answer and not E_INVALIDARG.
        if (streams < 1 || streams > 16) return E_INVALIDARG;
        if (streams == 1) return S_OK;
        return fkit::NotAvailable("enhanced video renderer: more than one stream");
    }
    STDMETHODIMP GetNumberOfStreams(DWORD* streams) override {
        if (!streams) return E_POINTER;
        *streams = 1;
        return S_OK;
    }

    // IMFVideoRenderer: the built-in mixer and presenter only.
    STDMETHODIMP InitializeRenderer(IMFTransform* mixer, IMFVideoPresenter* presenter) override {
        // Null for both asks for the defaults, and these need no setting up.
        if (!mixer && !presenter) return S_OK;
        return fkit::NotAvailable("enhanced video renderer: a mixer or presenter of the caller's");
    }

    // IMediaEventSink: what the presenter reports goes on to the graph.
    STDMETHODIMP Notify(long code, LONG_PTR param1, LONG_PTR param2) override {
        NotifyEvent(code, param1, param2);
        return S_OK;
    }

    // IMediaSeeking and IMediaPosition go on to the filter upstream, as a
    // renderer's do; E_NOTIMPL when it has none (a live source).
    STDMETHODIMP GetCapabilities(DWORD* caps) override { return Seek(&IMediaSeeking::GetCapabilities, caps); }
    STDMETHODIMP CheckCapabilities(DWORD* caps) override { return Seek(&IMediaSeeking::CheckCapabilities, caps); }
    STDMETHODIMP IsFormatSupported(const GUID* f) override { return Seek(&IMediaSeeking::IsFormatSupported, f); }
    STDMETHODIMP QueryPreferredFormat(GUID* f) override { return Seek(&IMediaSeeking::QueryPreferredFormat, f); }
    STDMETHODIMP GetTimeFormat(GUID* f) override { return Seek(&IMediaSeeking::GetTimeFormat, f); }
    STDMETHODIMP IsUsingTimeFormat(const GUID* f) override { return Seek(&IMediaSeeking::IsUsingTimeFormat, f); }
    STDMETHODIMP SetTimeFormat(const GUID* f) override { return Seek(&IMediaSeeking::SetTimeFormat, f); }
    STDMETHODIMP GetDuration(LONGLONG* d) override { return Seek(&IMediaSeeking::GetDuration, d); }
    STDMETHODIMP GetStopPosition(LONGLONG* p) override { return Seek(&IMediaSeeking::GetStopPosition, p); }
    STDMETHODIMP GetCurrentPosition(LONGLONG* p) override { return Seek(&IMediaSeeking::GetCurrentPosition, p); }
    STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* tf, LONGLONG source, const GUID* sf) override {
        return Seek(&IMediaSeeking::ConvertTimeFormat, target, tf, source, sf);
    }
    STDMETHODIMP SetPositions(LONGLONG* cur, DWORD cf, LONGLONG* stop, DWORD sf) override {
        return Seek(&IMediaSeeking::SetPositions, cur, cf, stop, sf);
    }
    STDMETHODIMP GetPositions(LONGLONG* cur, LONGLONG* stop) override {
        return Seek(&IMediaSeeking::GetPositions, cur, stop);
    }
    STDMETHODIMP GetAvailable(LONGLONG* a, LONGLONG* b) override { return Seek(&IMediaSeeking::GetAvailable, a, b); }
    STDMETHODIMP SetRate(double r) override { return Seek(&IMediaSeeking::SetRate, r); }
    STDMETHODIMP GetRate(double* r) override { return Seek(&IMediaSeeking::GetRate, r); }
    STDMETHODIMP GetPreroll(LONGLONG* p) override { return Seek(&IMediaSeeking::GetPreroll, p); }

    // IDispatch (of IMediaPosition): no type information.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override {
        return fkit::NotAvailable("enhanced video renderer: IMediaPosition type information");
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return fkit::NotAvailable("enhanced video renderer: IMediaPosition names");
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return fkit::NotAvailable("enhanced video renderer: IMediaPosition::Invoke");
    }
    // IMediaPosition
    STDMETHODIMP get_Duration(REFTIME* t) override { return Position(&IMediaPosition::get_Duration, t); }
    STDMETHODIMP put_CurrentPosition(REFTIME t) override { return Position(&IMediaPosition::put_CurrentPosition, t); }
    STDMETHODIMP get_CurrentPosition(REFTIME* t) override { return Position(&IMediaPosition::get_CurrentPosition, t); }
    STDMETHODIMP get_StopTime(REFTIME* t) override { return Position(&IMediaPosition::get_StopTime, t); }
    STDMETHODIMP put_StopTime(REFTIME t) override { return Position(&IMediaPosition::put_StopTime, t); }
    STDMETHODIMP get_PrerollTime(REFTIME* t) override { return Position(&IMediaPosition::get_PrerollTime, t); }
    STDMETHODIMP put_PrerollTime(REFTIME t) override { return Position(&IMediaPosition::put_PrerollTime, t); }
    STDMETHODIMP put_Rate(double r) override { return Position(&IMediaPosition::put_Rate, r); }
    STDMETHODIMP get_Rate(double* r) override { return Position(&IMediaPosition::get_Rate, r); }
    STDMETHODIMP CanSeekForward(LONG* can) override { return Position(&IMediaPosition::CanSeekForward, can); }
    STDMETHODIMP CanSeekBackward(LONG* can) override { return Position(&IMediaPosition::CanSeekBackward, can); }

    // IMFGetService
    STDMETHODIMP GetService(REFGUID service, REFIID riid, LPVOID* ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Only the service id is checked here. The interface is looked up as in a plain
        // QueryInterface, so the display control can be had either way.
        if (!IsEqualGUID(service, kMR_VIDEO_RENDER_SERVICE))
            return static_cast<HRESULT>(0xC00D36BA);  // MF_E_UNSUPPORTED_SERVICE
        return QueryInterface(riid, ppv);
    }

    // IMFVideoDisplayControl
    STDMETHODIMP GetNativeVideoSize(SIZE* video, SIZE* ar) override {
        if (!video && !ar) return E_POINTER;
        Lock l(frameLock_);
        // Zero by zero until a type has been set. The stored height may be negative, so its sign
        // is removed. No pixel aspect is taken into account: both outputs get the same size.
        SIZE s = {type_.width, type_.height < 0 ? -type_.height : type_.height};
        if (video) *video = s;
        if (ar) *ar = s;
        return S_OK;
    }
    STDMETHODIMP GetIdealVideoSize(SIZE* mn, SIZE* mx) override {
        if (!mn && !mx) return E_POINTER;
        SIZE s;
        // Takes the lock for itself. A picture of 640 x 480 gives 2560 x 1920 as the largest size.
        GetNativeVideoSize(&s, nullptr);
        if (mn) *mn = {1, 1};
        if (mx) *mx = {s.cx * 4, s.cy * 4};
        return S_OK;
    }
    STDMETHODIMP SetVideoPosition(const MFVideoNormalizedRect* src, const LPRECT dst) override {
        if (!src && !dst) return E_POINTER;
        // Both rectangles are checked before either is stored, so a refused call changes nothing.
        // The source is in fractions of the picture and must have an area; the destination is in
        // client pixels of the window and may be empty.
        if (src && (src->left < 0 || src->top < 0 || src->right > 1 || src->bottom > 1 || src->left >= src->right ||
                    src->top >= src->bottom))
            return E_INVALIDARG;
        if (dst && (dst->left > dst->right || dst->top > dst->bottom)) return E_INVALIDARG;
        Lock l(frameLock_);
        // A null rectangle leaves that half as it was. Nothing is drawn here: the new position
        // shows with the next frame or RepaintVideo.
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
        // Bits outside the mask are refused. Of those inside it, Draw looks only at
        // PreservePicture.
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
        // Null is refused, so a window once set can be replaced but not cleared.
        if (!hwnd || !IsWindow(hwnd)) return E_INVALIDARG;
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
    // Paints the last converted frame again. Without a window or a frame Draw returns early, and
    // the call still succeeds.
    STDMETHODIMP RepaintVideo() override {
        Draw();
        return S_OK;
    }
    // Gives the caller a copy of the last frame in memory from CoTaskMemAlloc, to be freed with
    // CoTaskMemFree. It fails until a first frame has been converted.
    STDMETHODIMP GetCurrentImage(BITMAPINFOHEADER* bih, BYTE** dib, DWORD* size, LONGLONG* ts) override {
        if (!bih || !dib || !size) return E_POINTER;
        Lock l(frameLock_);
        if (frame_.empty()) return E_FAIL;
        int h = type_.height < 0 ? -type_.height : type_.height;
        *dib = static_cast<BYTE*>(CoTaskMemAlloc(frame_.size()));
        if (!*dib) return E_OUTOFMEMORY;
        // Bottom-up rows, as a DIB with positive height stores them.
        size_t row = static_cast<size_t>(type_.width) * 4;
        // frame_ is top-down, so the copy runs from its last row: for a height of 480, output row
        // 0 is row 479.
        for (int y = 0; y < h; ++y) memcpy(*dib + y * row, &frame_[(h - 1 - y) * row], row);
        ZeroMemory(bih, sizeof *bih);
        bih->biSize = sizeof *bih;
        bih->biWidth = type_.width;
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

    // Called by the pin, under its stream lock.
    HRESULT Render(IMediaSample* sample) {
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data))) return E_POINTER;
        {
            // The conversion resizes and fills frame_ while RepaintVideo or GetCurrentImage may
            // want it on another thread, hence the lock.
            Lock l(frameLock_);
            // S_OK lets the upstream filter go on sending. The return also comes before cued_ is
            // set, so a short first frame does not complete a pause.
            if (sample->GetActualDataLength() < NeededBytes(type_)) return S_OK;  // a short frame is skipped
            ToBgra(type_, data, frame_);
        }
        // Set whether or not there is a window to paint in, so a pause can complete without one.
        cued_ = true;
        Draw();
        return S_OK;
    }
    void SetType(const VideoType& t) {
        Lock l(frameLock_);
        type_ = t;
    }

protected:
    // The bases lie at different addresses within the object, so each interface needs its own
    // cast; a bare this would hand out the wrong method table. IDispatch is answered with
    // IMediaPosition, which derives from it.
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, kIID_IMFGetService))
            *ppv = static_cast<IMFGetService*>(this);
        else if (IsEqualIID(riid, kIID_IMFVideoDisplayControl))
            *ppv = static_cast<IMFVideoDisplayControl*>(this);
        else if (IsEqualIID(riid, kIID_IAMFilterMiscFlags))
            *ppv = static_cast<IAMFilterMiscFlags*>(this);
        else if (IsEqualIID(riid, kIID_IEVRFilterConfig))
            *ppv = static_cast<IEVRFilterConfig*>(this);
        else if (IsEqualIID(riid, kIID_IMFVideoRenderer))
            *ppv = static_cast<IMFVideoRenderer*>(this);
        else if (IsEqualIID(riid, IID_IMediaEventSink))
            *ppv = static_cast<IMediaEventSink*>(this);
        else if (IsEqualIID(riid, IID_IMediaSeeking))
            *ppv = static_cast<IMediaSeeking*>(this);
        else if (IsEqualIID(riid, IID_IMediaPosition) || IsEqualIID(riid, IID_IDispatch))
            *ppv = static_cast<IMediaPosition*>(this);
        else
            return BaseFilter::QueryExtra(riid, ppv);
        // The caller's reference for the interfaces listed above; the fallback returns earlier and
        // leaves the counting to BaseFilter.
        AddRef();
        return S_OK;
    }
    bool IsLiveSource() const override { return false; }
    // Like the platform's renderer: a pause from stopped is not complete
    // until a frame arrived, which lets the graph start live sources.
    HRESULT OnPause(FILTER_STATE from) override {
        // Only a pause from stopped waits for a new frame. Going from running to paused leaves the
        // flag alone, so with a frame already received the pause is complete at once.
        if (from == State_Stopped) cued_ = false;
        return S_OK;
    }
    // With nothing connected there is nothing to wait for, and the stream,
    // which can bring nothing, is complete as soon as the filter runs.
    bool PauseComplete() const override { return cued_ || !pin_.IsConnected(); }
    HRESULT OnRun(REFERENCE_TIME) override {
        if (!pin_.IsConnected())
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        return S_OK;
    }

private:
    // GetDuration(d), for example, passes the member pointer and d through here to Upstream, which
    // calls GetDuration(d) on the peer pin's IMediaSeeking and returns its result unchanged.
    template <class M, class... A>
    HRESULT Seek(M method, A... args) {
        return Upstream<IMediaSeeking>(IID_IMediaSeeking, method, args...);
    }
    template <class M, class... A>
    HRESULT Position(M method, A... args) {
        return Upstream<IMediaPosition>(IID_IMediaPosition, method, args...);
    }
    // The connected output pin's interface, asked for at each call.
    template <class I, class M, class... A>
    HRESULT Upstream(REFIID iid, M method, A... args) {
        // No upstream pointer is kept between calls, so a reconnection needs no update here and
        // the two filters do not hold each other alive. An unconnected pin gives
        // VFW_E_NOT_CONNECTED, which callers can tell from a peer without the interface.
        ComPtr<IPin> peer;
        if (FAILED(pin_.ConnectedTo(peer.Out())) || !peer) return VFW_E_NOT_CONNECTED;
        ComPtr<I> up;
        if (FAILED(peer->QueryInterface(iid, up.OutVoid())) || !up) return E_NOTIMPL;
        return (up.Get()->*method)(args...);
    }

    // Runs on the streaming thread through Render and on the caller's thread through RepaintVideo.
    // The lock is held for the whole paint, so frame_ cannot be resized while GDI reads it.
    void Draw() {
        Lock l(frameLock_);
        if (!window_ || frame_.empty()) return;
        int w = type_.width, h = type_.height < 0 ? -type_.height : type_.height;
        RECT dst = dst_;
        // Until SetVideoPosition has given a destination, the client area is asked for at each
        // paint, so the picture follows the window's size.
        if (!dstSet_) GetClientRect(window_, &dst);
        // The fractions become picture pixels, cut to whole numbers: left 0.25 and right 0.75 of a
        // width of 640 give sx 160 and sw 320.
        int sx = static_cast<int>(src_.left * w), sy = static_cast<int>(src_.top * h);
        int sw = static_cast<int>((src_.right - src_.left) * w), sh = static_cast<int>((src_.bottom - src_.top) * h);
        RECT pic = dst;
        if (arMode_ & MFVideoARMode_PreservePicture) {
            int dw = dst.right - dst.left, dh = dst.bottom - dst.top;
            // Compares the two shapes by cross-multiplying. For 640 x 480 in 800 x 400, 384000 >
            // 256000 means the destination is wider, so its height is kept: pw = 400 * 640 / 480 =
            // 533, and the picture starts 133 pixels in.
            if (dw * sh > dh * sw) {
                int pw = dh * sw / (sh ? sh : 1);
                pic.left = dst.left + (dw - pw) / 2;
                pic.right = pic.left + pw;
            } else {
                // The destination is taller or of the same shape, so its width is kept: 640 x 480
                // in 400 x 400 gives ph = 300 and starts 50 pixels down. The test of sw avoids a
                // division by zero when the source strip is thinner than one pixel.
                int ph = dw * sh / (sw ? sw : 1);
                pic.top = dst.top + (dh - ph) / 2;
                pic.bottom = pic.top + ph;
            }
        }
        // A window destroyed since SetVideoWindow yields no DC, and the frame then stays
        // unpainted.
        HDC dc = GetDC(window_);
        if (!dc) return;
        BITMAPINFO bmi{};
        bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
        bmi.bmiHeader.biWidth = w;
        bmi.bmiHeader.biHeight = -h;  // top-down rows
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        bmi.bmiHeader.biCompression = BI_RGB;
        // COLORONCOLOR drops surplus rows and columns when shrinking instead of combining them,
        // which is cheap and keeps the colours unmixed.
        SetStretchBltMode(dc, COLORONCOLOR);
        // StretchDIBits counts the source rectangle from the bottom for a top-down DIB too.
        StretchDIBits(dc, pic.left, pic.top, pic.right - pic.left, pic.bottom - pic.top, sx, h - sy - sh, sw, sh,
                      frame_.data(), &bmi, DIB_RGB_COLORS, SRCCOPY);
        ReleaseDC(window_, dc);
    }

    CRITICAL_SECTION frameLock_;     // type, frame, window, position
    // Atomic because Render sets it while streaming, and the state methods clear and read it
    // without frameLock_.
    std::atomic<bool> cued_{false};  // a frame arrived since the last stop
    RendererInput pin_;
    VideoType type_;
    // Top-down BGRA with width * 4 bytes to a row. Empty until the first full frame, which Draw
    // and GetCurrentImage take as nothing to show.
    std::vector<uint8_t> frame_;
    HWND window_ = nullptr;
    MFVideoNormalizedRect src_ = {0, 0, 1, 1};
    RECT dst_{};
    // Tells a destination that was not given yet from an empty one the caller has set.
    bool dstSet_ = false;
    DWORD arMode_ = MFVideoARMode_PreservePicture;
    COLORREF border_ = RGB(0, 0, 0);
};

// Reads the type with the same function as CheckMediaType, this time keeping the result, so that
// Render knows the layout before the first sample.
HRESULT RendererInput::OnConnect(const AM_MEDIA_TYPE* mt) {
    VideoType t;
    ReadType(mt, &t);
    r_->SetType(t);
    return S_OK;
}

HRESULT RendererInput::OnReceive(IMediaSample* sample) { return r_->Render(sample); }

HRESULT RendererInput::OnEndOfStream() {
    // Frames are painted as they arrive, so none is waiting when the stream ends and completion
    // can be reported at once. The event carries the filter's IBaseFilter pointer.
    Filter()->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(Filter())));
    return S_OK;
}

}  // namespace

// With nothrow, a failed allocation reaches QueryNew as a null pointer, and no exception crosses
// the COM boundary.
HRESULT CreateVideoRenderer(const void*, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) Renderer(), riid, ppv);
}

}  // namespace standin
