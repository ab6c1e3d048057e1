// The suspend action inside the test process: the preview format it keeps
// for the reopen after a resume, read from a capture pin that answers with
// a chosen media type.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "lifecycle/devicelife.h"

namespace {

// A capture pin's stream configuration whose GetFormat answers result with a
// video media type carrying cbFormat bytes of format block (none for 0).
class FormatPin : public IAMStreamConfig {
public:
    FormatPin(HRESULT result, ULONG cbFormat, LONG width, LONG height)
        : result_(result), cbFormat_(cbFormat), width_(width), height_(height) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IAMStreamConfig) return E_NOINTERFACE;
        *ppv = static_cast<IAMStreamConfig*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override {
        if (result_ != S_OK) return result_;
        auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        std::memset(mt, 0, sizeof *mt);
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = MEDIASUBTYPE_MJPG;
        mt->formattype = FORMAT_VideoInfo;
        if (cbFormat_) {
            // Room for a whole header even when fewer bytes are declared, so
            // only the declared size can tell what is there.
            auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
            std::memset(vih, 0, sizeof *vih);
            vih->bmiHeader.biWidth = width_;
            vih->bmiHeader.biHeight = height_;
            mt->pbFormat = reinterpret_cast<BYTE*>(vih);
            mt->cbFormat = cbFormat_;
        }
        *ppmt = mt;
        return S_OK;
    }
    STDMETHODIMP GetNumberOfCapabilities(int*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }

private:
    virtual ~FormatPin() = default;
    LONG refs_ = 1;
    HRESULT result_;
    ULONG cbFormat_;
    LONG width_, height_;
};

struct SuspendCase {
    const char* label;
    HRESULT result;
    ULONG cbFormat;
    int restoreBefore;
    int restoreAfter;
    INT32 width, height;  // in SuspendFormat afterwards
};

void PrintTo(const SuspendCase& c, std::ostream* os) { *os << c.label; }

class DeviceSuspendTest : public ::testing::TestWithParam<SuspendCase> {
protected:
    void SetUp() override {
        ResetCaptureState();
        gcap.fWantPreview = 1;
        fCloseAppBeforeSleep = 0;
        // What an earlier sleep left behind.
        SuspendFormat.subtype = MEDIASUBTYPE_YUY2;
        SuspendFormat.nWidth = 320;
        SuspendFormat.nHeight = 240;
    }
    void TearDown() override {
        SafeRelease(&gcap.pVideoConfig);
        fRestoreFormatAfterSuspend = 0;
    }
};

// The format is asked to be applied again only with a size to apply: a
// format block too short for a video header leaves the request as it was,
// so no stale or zero size is forced on the camera after the resume.
TEST_P(DeviceSuspendTest, AsksForTheFormatAgainOnlyWithASizeSaved) {
    const SuspendCase& c = GetParam();
    gcap.pVideoConfig = new FormatPin(c.result, c.cbFormat, 640, 480);
    fRestoreFormatAfterSuspend = c.restoreBefore;

    DeviceSuspend();

    EXPECT_EQ(fRestoreFormatAfterSuspend, c.restoreAfter);
    EXPECT_EQ(SuspendFormat.nWidth, c.width);
    EXPECT_EQ(SuspendFormat.nHeight, c.height);
    // The record stays whole: the subtype goes with the size.
    EXPECT_TRUE(IsEqualGUID(SuspendFormat.subtype, c.width == 640 ? MEDIASUBTYPE_MJPG : MEDIASUBTYPE_YUY2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSuspendTest,
    ::testing::Values(SuspendCase{"WholeVideoHeader", S_OK, sizeof(VIDEOINFOHEADER), 0, 1, 640, 480},
                      SuspendCase{"ShortFormatBlock", S_OK, 40, 0, 0, 320, 240},
                      SuspendCase{"NoFormatBlock", S_OK, 0, 0, 0, 320, 240},
                      SuspendCase{"GetFormatFailsKeepsTheRequest", E_FAIL, sizeof(VIDEOINFOHEADER), 1, 1, 320, 240}),
    [](const ::testing::TestParamInfo<SuspendCase>& info) { return std::string(info.param.label); });

}  // namespace
