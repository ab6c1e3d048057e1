// The two sample grabbers (on the still pin and in the preview path), the
// still formats the still pin offers, the still-pin trigger and the callback
// that writes each still image as it arrives on the streaming thread.
#include <windows.h>
#include <dshow.h>
#include <mmsystem.h>
#include <qedit.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "app/globals.h"
#include "base/comptr.h"
#include "base/errorbox.h"
#include "base/trace.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "resources/resource.h"
#include "still/imagesave.h"
#include "still/grabber.h"
#include "still/still.h"

// Public class ids of the platform's grabber and null renderer; the import
// libraries do not carry them.
const CLSID CLSID_TessarinSampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID CLSID_TessarinNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

std::atomic<int> nStillFormatIndex{0};
StillFormatRecord CurrentStillFormat;

namespace {

const ULONG kVideoInfoSize = sizeof(VIDEOINFOHEADER);  // 88
const int kStreamCapsSize = sizeof(VIDEO_STREAM_CONFIG_CAPS);

StillFormat* pStillFormats;

// The list and the index are changed on the user-interface thread while a
// still image may be arriving on the streaming thread; the callback takes
// what it needs under this lock and works on its own copy.
CRITICAL_SECTION stillFormatLock;
struct LockInit {
    LockInit() { InitializeCriticalSection(&stillFormatLock); }
} lockInit;

class StillFormatGuard {
public:
    StillFormatGuard() { EnterCriticalSection(&stillFormatLock); }
    ~StillFormatGuard() { LeaveCriticalSection(&stillFormatLock); }
    StillFormatGuard(const StillFormatGuard&) = delete;
    StillFormatGuard& operator=(const StillFormatGuard&) = delete;
};

void FreeStillFormat(StillFormat* entry) {
    if (!entry) return;
    delete[] entry->mt.pbFormat;
    SafeRelease(&entry->mt.pUnk);
    delete entry;
}

void FreeStillFormatList(StillFormat* list) {
    while (list) {
        StillFormat* next = list->pNext;
        FreeStillFormat(list);
        list = next;
    }
}

bool IsListedStillType(const AM_MEDIA_TYPE* mt) {
    if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video)) return false;
    if (!IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24) && !IsEqualGUID(mt->subtype, MEDIASUBTYPE_YUY2) &&
        !IsEqualGUID(mt->subtype, MEDIASUBTYPE_MJPG))
        return false;
    return IsEqualGUID(mt->formattype, FORMAT_VideoInfo) && mt->cbFormat >= kVideoInfoSize && mt->pbFormat;
}

StillFormat* EntryAt(StillFormat* list, int index) {
    if (index < 0) return nullptr;
    for (StillFormat* p = list; p; p = p->pNext)
        if (index-- == 0) return p;
    return nullptr;
}

// What the callback needs of a still format: its subtype and size.
struct StillShape {
    GUID subtype;
    int nWidth;
    int nHeight;
};

bool ShapeOf(const AM_MEDIA_TYPE* mt, StillShape* shape) {
    if (!mt || !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) || mt->cbFormat < kVideoInfoSize || !mt->pbFormat)
        return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    shape->subtype = mt->subtype;
    shape->nWidth = vih->bmiHeader.biWidth;
    shape->nHeight = vih->bmiHeader.biHeight;
    return true;
}

bool SameShape(const StillShape& a, const StillShape& b) {
    return IsEqualGUID(a.subtype, b.subtype) && a.nWidth == b.nWidth && a.nHeight == b.nHeight;
}

// The type the still pin is connected with, that is what its stills carry,
// read on the user-interface thread whenever the connection may have
// changed. Guarded by stillFormatLock.
StillShape deliveredShape;
bool fDeliveredKnown;

void ForgetStillConnection() {
    StillFormatGuard guard;
    fDeliveredKnown = false;
}

void NoteStillConnection() {
    StillShape shape = {};
    bool known = false;
    ComPtr<ISampleGrabber> grabber;
    if (gcap.pStillGrabber && gcap.pStillGrabber->QueryInterface(IID_ISampleGrabber, grabber.OutVoid()) == S_OK &&
        grabber) {
        AM_MEDIA_TYPE mt = {};
        if (grabber->GetConnectedMediaType(&mt) == S_OK) {
            known = ShapeOf(&mt, &shape);
            if (mt.cbFormat && mt.pbFormat) CoTaskMemFree(mt.pbFormat);
            SafeRelease(&mt.pUnk);
        }
    }
    StillFormatGuard guard;
    deliveredShape = shape;
    fDeliveredKnown = known;
}

// The chosen still format and, when known, what the still pin delivers.
bool CurrentStillShape(StillShape* shape, StillShape* delivered, bool* known) {
    StillFormatGuard guard;
    const StillFormat* entry = EntryAt(pStillFormats, nStillFormatIndex.load());
    if (!entry || !ShapeOf(&entry->mt, shape)) return false;
    *delivered = deliveredShape;
    *known = fDeliveredKnown;
    return true;
}

// The still pin's current format into CurrentStillFormat (left as it was
// when the pin does not answer).
void ReadCurrentStillFormat(IAMStreamConfig* config) {
    AM_MEDIA_TYPE* current = nullptr;
    if (config->GetFormat(&current) == S_OK && current) {
        StillFormatRecord record = {};
        record.subtype = current->subtype;
        if (current->cbFormat >= kVideoInfoSize && current->pbFormat) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(current->pbFormat);
            record.nWidth = vih->bmiHeader.biWidth;
            record.nHeight = vih->bmiHeader.biHeight;
        }
        CurrentStillFormat = record;
    }
    FreeCapMediaType(current);
}

bool WriteWholeFile(const char* szName, const BYTE* pData, long nBytes) {
    HANDLE file =
        CreateFileA(szName, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReportSaveFailure(szName, GetLastError());
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, pData, static_cast<DWORD>(nBytes), &written, nullptr);
    DWORD error = GetLastError();
    if (ok && written != static_cast<DWORD>(nBytes)) {
        ok = false;
        error = ERROR_DISK_FULL;  // a short write without an error
    }
    CloseHandle(file);
    // A cut-off picture is worse than none (a full or vanished disk).
    if (!ok) {
        DeleteFileA(szName);
        ReportSaveFailure(szName, error);
    }
    return ok;
}

// Bytes of the sample that may be read: what the device filled, or the
// whole buffer when it did not say.
long ReadableBytes(IMediaSample* pSample) {
    const long size = pSample->GetSize();
    const long actual = pSample->GetActualDataLength();
    if (actual > 0 && actual <= size) return actual;
    return size > 0 ? size : 0;
}

void SaveYuy2Still(IMediaSample* pSample, int nWidth, int nHeight) {
    BYTE* pData = nullptr;
    if (pSample->GetPointer(&pData) != S_OK || !pData) return;
    // YUY2 rows run top to bottom whatever the sign of the height says.
    const int rows = nHeight < 0 ? -nHeight : nHeight;
    if (nWidth <= 0 || rows == 0) return;
    const size_t need = static_cast<size_t>(nWidth) * 2 * rows;
    if (static_cast<size_t>(ReadableBytes(pSample)) < need) {
        Trace("SampleCB: YUY2 still shorter than its format, dropped\n");
        return;
    }
    const size_t bytes = static_cast<size_t>(nWidth) * 3 * rows;
    std::unique_ptr<BYTE[]> pixels(new (std::nothrow) BYTE[bytes]);
    if (!pixels) return;
    // The conversion's code path is named the first time it runs (the
    // processor decides it, so in practice once per run).
    static std::atomic<int> traced{-1};
    const Yuy2CodePath path = GetYuy2CodePath();
    if (traced.exchange(static_cast<int>(path)) != static_cast<int>(path))
        Trace("SampleCB: the YUY2 conversion runs its %s path\n", Yuy2CodePathName(path));
    ConvertYUY2ToRGB24(rows, pData, pixels.get(), nWidth);
    char szName[MAX_PATH];
    if (!GetNextImageName(szName, "bmp")) return;
    SaveBmpFile(pixels.get(), nWidth, rows, 24, szName, TRUE, 0, bytes);
}

void SaveMjpgStill(IMediaSample* pSample) {
    BYTE* pData = nullptr;
    if (pSample->GetPointer(&pData) != S_OK || !pData) return;
    // Only the bytes the device filled: the rest of the buffer holds what
    // earlier pictures left there.
    const long size = pSample->GetSize();
    const long actual = pSample->GetActualDataLength();
    if (actual <= 0 || actual > size) {
        Trace("SampleCB: MJPG still without a usable data length, dropped\n");
        return;
    }
    if (actual < 2 || pData[0] != 0xFF || pData[1] != 0xD8) {
        Trace("SampleCB: MJPG still does not start a JPEG picture, dropped\n");
        return;
    }
    char szName[MAX_PATH];
    if (!GetNextImageName(szName, "jpg")) return;
    if (!WriteWholeFile(szName, pData, actual)) return;
    if (nStiShow == 1) OpenImageAfterSave(szName);
}

void SaveRgb24Still(IMediaSample* pSample, int nWidth, int nHeight) {
    BYTE* pData = nullptr;
    if (pSample->GetPointer(&pData) != S_OK || !pData) return;
    const int rows = nHeight < 0 ? -nHeight : nHeight;
    if (nWidth <= 0 || rows == 0) return;
    const size_t stride = PaddedRowBytes(nWidth);
    const size_t need = stride * (rows - 1) + static_cast<size_t>(nWidth) * 3;
    const size_t have = static_cast<size_t>(ReadableBytes(pSample));
    if (have < need) {
        Trace("SampleCB: RGB24 still shorter than its format, dropped\n");
        return;
    }
    char szName[MAX_PATH];
    if (!GetNextImageName(szName, "bmp")) return;
    if (nHeight > 0) {
        SaveBmpFile(pData, nWidth, rows, 24, szName, FALSE, stride, have);
        return;
    }
    // A negative height means top-down rows; the file stores the bottom row
    // first, so a private copy is turned over (the sample is not ours).
    std::unique_ptr<BYTE[]> copy(new (std::nothrow) BYTE[need]);
    if (!copy) return;
    std::memcpy(copy.get(), pData, need);
    SaveBmpFile(copy.get(), nWidth, rows, 24, szName, TRUE, stride, need);
}

}  // namespace

// ---------------------------------------------------------------- callback

STDMETHODIMP CSampleGrabberCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
        // The object is static and never counted.
        *ppv = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CSampleGrabberCallback::AddRef() { return 1; }

STDMETHODIMP_(ULONG) CSampleGrabberCallback::Release() { return 2; }

STDMETHODIMP CSampleGrabberCallback::SampleCB(double, IMediaSample* pSample) {
    if (!pSample) return S_OK;
    StillShape shape, delivered;
    bool known = false;
    if (!CurrentStillShape(&shape, &delivered, &known)) return S_OK;
    // A sample that brings a type of its own (a format change on the way)
    // says best what it carries.
    AM_MEDIA_TYPE* own = nullptr;
    if (pSample->GetMediaType(&own) == S_OK && own) {
        known = true;
        if (!ShapeOf(own, &delivered)) delivered = {};
    }
    FreeCapMediaType(own);
    // Bytes of another format must not be named, converted or written as
    // the chosen one (RGB bytes in a .jpg, YUY2 decoding over RGB data).
    if (known && !SameShape(shape, delivered)) {
        Trace("SampleCB: the still is not in the chosen still format, dropped\n");
        return S_OK;
    }
    if (IsEqualGUID(shape.subtype, MEDIASUBTYPE_YUY2))
        SaveYuy2Still(pSample, shape.nWidth, shape.nHeight);
    else if (IsEqualGUID(shape.subtype, MEDIASUBTYPE_MJPG))
        SaveMjpgStill(pSample);
    else if (IsEqualGUID(shape.subtype, MEDIASUBTYPE_RGB24))
        SaveRgb24Still(pSample, shape.nWidth, shape.nHeight);
    return S_OK;
}

STDMETHODIMP CSampleGrabberCallback::BufferCB(double, BYTE*, long) { return E_NOTIMPL; }

CSampleGrabberCallback StillCallback;

// ---------------------------------------------------------------- formats

BOOL AppendStillFormat(const AM_MEDIA_TYPE* pmt) { return AppendStillFormatTo(&pStillFormats, pmt); }

BOOL AppendStillFormatTo(StillFormat** ppList, const AM_MEDIA_TYPE* pmt) {
    if (!ppList || !pmt || !pmt->pbFormat || pmt->cbFormat == 0) return FALSE;
    StillFormat* entry = new (std::nothrow) StillFormat;
    if (!entry) return FALSE;
    entry->mt = *pmt;
    entry->pNext = nullptr;
    entry->mt.pbFormat = new (std::nothrow) BYTE[pmt->cbFormat];
    if (!entry->mt.pbFormat) {
        delete entry;
        return FALSE;
    }
    std::memcpy(entry->mt.pbFormat, pmt->pbFormat, pmt->cbFormat);
    if (entry->mt.pUnk) entry->mt.pUnk->AddRef();
    StillFormat** tail = ppList;
    while (*tail) tail = &(*tail)->pNext;
    *tail = entry;
    return TRUE;
}

namespace {

// Reads the still pin's formats into a new list (empty when the pin has no
// stream configuration) and its current format into CurrentStillFormat.
StillFormat* ReadStillFormats() {
    ComPtr<ICaptureGraphBuilder2> builder;
    if (CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                         builder.OutVoid()) != S_OK ||
        !builder)
        return nullptr;
    ComPtr<IAMStreamConfig> config;
    if (builder->FindInterface(&PIN_CATEGORY_STILL, nullptr, gcap.pVideoDeviceFilter, IID_IAMStreamConfig,
                               config.OutVoid()) != S_OK ||
        !config) {
        Trace("BuildStillFormatList: the device has no still pin configuration\n");
        return nullptr;
    }
    int count = 0, size = 0;
    if (config->GetNumberOfCapabilities(&count, &size) != S_OK) return nullptr;

    StillFormat* list = nullptr;
    if (size == kStreamCapsSize) {
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            VIDEO_STREAM_CONFIG_CAPS caps;
            if (config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)) == S_OK && IsListedStillType(mt))
                AppendStillFormatTo(&list, mt);
            FreeCapMediaType(mt);
        }
    }
    ReadCurrentStillFormat(config.Get());
    return list;
}

}  // namespace

void BuildStillFormatList() {
    // The new list is made aside and swapped in whole, so a still image
    // arriving meanwhile finds the old list or the new one, never none.
    StillFormat* list = ReadStillFormats();
    StillFormat* old;
    {
        StillFormatGuard guard;
        old = pStillFormats;
        pStillFormats = list;
        // An index left from a device with more still formats would drop
        // every still of this one.
        if (!EntryAt(pStillFormats, nStillFormatIndex.load())) nStillFormatIndex = 0;
    }
    FreeStillFormatList(old);
}

int GetStillFormatCount() {
    int n = 0;
    for (const StillFormat* p = pStillFormats; p; p = p->pNext) ++n;
    return n;
}

const StillFormat* GetStillFormat(int index) { return EntryAt(pStillFormats, index); }

PreviewKind KindOfSubtype(const GUID& subtype) {
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB24)) return PreviewKind::Rgb;
    if (IsEqualGUID(subtype, MEDIASUBTYPE_YUY2)) return PreviewKind::Yuv;
    if (IsEqualGUID(subtype, MEDIASUBTYPE_MJPG)) return PreviewKind::Jpg;
    return PreviewKind::None;
}

bool DescribeStillFormat(int index, StillFormatView* view) {
    const StillFormat* entry = GetStillFormat(index);
    StillShape shape;
    if (!entry || !ShapeOf(&entry->mt, &shape)) return false;
    view->nWidth = shape.nWidth;
    view->nHeight = shape.nHeight;
    view->kind = KindOfSubtype(shape.subtype);
    view->fInUse = IsEqualGUID(shape.subtype, CurrentStillFormat.subtype) &&
                   shape.nHeight == CurrentStillFormat.nHeight && shape.nWidth == CurrentStillFormat.nWidth;
    return true;
}

BOOL SetStillFormat(int index) {
    const StillFormat* entry = GetStillFormat(index);
    if (!entry) return FALSE;

    ComPtr<IMediaControl> control;
    if (gcap.fPreviewing && gcap.pFilterGraph &&
        gcap.pFilterGraph->QueryInterface(IID_IMediaControl, control.OutVoid()) == S_OK && control)
        control->Stop();

    BOOL applied = FALSE;
    ComPtr<IAMStreamConfig> config;
    if (gcap.pBuilder &&
        gcap.pBuilder->FindInterface(&PIN_CATEGORY_STILL, nullptr, gcap.pVideoDeviceFilter, IID_IAMStreamConfig,
                                     config.OutVoid()) == S_OK &&
        config) {
        AM_MEDIA_TYPE* current = nullptr;
        if (config->GetFormat(&current) == S_OK && current && IsEqualGUID(current->majortype, MEDIATYPE_Video) &&
            current->cbFormat >= kVideoInfoSize && current->pbFormat) {
            const HRESULT hr = config->SetFormat(const_cast<AM_MEDIA_TYPE*>(&entry->mt));
            if (hr == S_OK) {
                applied = TRUE;
            } else {
                // The pin keeps the format it had, so the index (and the
                // menu's mark) must keep naming it.
                Trace("SetStillFormat: the device refused still format %d hr[%x]\n", index, static_cast<unsigned>(hr));
            }
        }
        FreeCapMediaType(current);
        if (applied) {
            // The format in use is what the pin now reports.
            ReadCurrentStillFormat(config.Get());
            NoteStillConnection();
            StillFormatGuard guard;
            nStillFormatIndex = index;
        }
    }

    if (control && gcap.fPreviewing) control->Run();
    return applied;
}

// ---------------------------------------------------------------- grabbers

void AddStillGrabber() {
    ForgetStillConnection();
    SetStillFormat(nStillFormatIndex.load());
    if (!gcap.pFilterGraph || !gcap.pBuilder) return;

    if (AddFilterByCLSID(gcap.pFilterGraph, CLSID_TessarinSampleGrabber, L"SampleGrab", &gcap.pStillGrabber) != S_OK) {
        SafeRelease(&gcap.pStillGrabber);
        Trace("AddStillGrabber: no sample grabber\n");
        return;
    }
    if (AddFilterByCLSID(gcap.pFilterGraph, CLSID_TessarinNullRenderer, L"NullRender", &gcap.pNullRender) != S_OK)
        SafeRelease(&gcap.pNullRender);

    const HRESULT hr = gcap.pBuilder->RenderStream(&PIN_CATEGORY_STILL, &MEDIATYPE_Video, gcap.pVideoDeviceFilter,
                                                   gcap.pStillGrabber, gcap.pNullRender);
    if (FAILED(hr)) {
        Trace("AddStillGrabber: still pin RenderStream fail hr[%x]\n", static_cast<unsigned>(hr));
        return;
    }
    ComPtr<ISampleGrabber> grabber;
    if (gcap.pStillGrabber->QueryInterface(IID_ISampleGrabber, grabber.OutVoid()) != S_OK || !grabber) return;
    grabber->SetOneShot(FALSE);
    grabber->SetBufferSamples(TRUE);
    NoteStillConnection();
    grabber->SetCallback(&StillCallback, 0);
}

HRESULT AddPreviewGrabber() {
    HRESULT hr = AddFilterByCLSID(gcap.pFilterGraph, CLSID_TessarinSampleGrabber, L"Sample Grabber",
                                  &gcap.pPreviewGrabberFilter);
    if (FAILED(hr) || !gcap.pPreviewGrabberFilter) {
        Trace("CLSID_SampleGrabber create fail");
        SafeRelease(&gcap.pPreviewGrabberFilter);
        return FAILED(hr) ? hr : E_FAIL;
    }
    ComPtr<ISampleGrabber> grabber;
    hr = gcap.pPreviewGrabberFilter->QueryInterface(IID_ISampleGrabber, grabber.OutVoid());
    if (FAILED(hr) || !grabber) {
        Trace("IID_ISampleGrabber query fail");
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    gcap.pPreviewGrabber = grabber.Detach();
    gcap.pPreviewGrabber->SetOneShot(FALSE);
    gcap.pPreviewGrabber->SetBufferSamples(TRUE);

    AM_MEDIA_TYPE mt;
    std::memset(&mt, 0, sizeof mt);
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_RGB24;
    if (gcap.pPreviewGrabber->SetMediaType(&mt) != S_OK)
        ShowErrorBox("Error : Cannot set media type of sample grabber filter");
    return S_OK;
}

void TriggerStillPin() {
    if (!gcap.pVideoDeviceFilter || !gcap.pBuilder) return;
    ComPtr<IAMVideoControl> control;
    if (gcap.pVideoDeviceFilter->QueryInterface(IID_IAMVideoControl, control.OutVoid()) != S_OK || !control) return;
    ComPtr<IPin> pin;
    if (gcap.pBuilder->FindPin(gcap.pVideoDeviceFilter, PINDIR_OUTPUT, &PIN_CATEGORY_STILL, nullptr, FALSE, 0,
                               pin.Out()) != S_OK ||
        !pin)
        return;
    // The shutter promises a picture: no still is asked for that could not
    // be written (no still format to write it in, or no grabber behind the
    // pin to receive it).
    ComPtr<IPin> peer;
    if (!GetStillFormat(nStillFormatIndex.load()) || pin->ConnectedTo(peer.Out()) != S_OK) {
        Trace("TriggerStillPin: no still format or no grabber, no still taken\n");
        return;
    }
    if (control->SetMode(pin.Get(), VideoControlFlag_Trigger) == S_OK) PlayShutterSound();
}

void PlayShutterSound() {
    Trace("Shutter\n");
    PlaySoundA(MAKEINTRESOURCEA(IDW_SHUTTER), hInst, SND_RESOURCE | SND_ASYNC);
}
