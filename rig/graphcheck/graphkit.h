// Graph-building helpers of the rig's verification programs: list the
// capture devices, bind one, and build preview and still graphs through the
// platform's capture graph builder, with grabbers that count and keep what
// arrives. Used by rigview.exe and the rig's end-to-end tests.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/comptr.h"

namespace rigcheck {

using ::ComPtr;

extern const CLSID kSampleGrabber;
extern const CLSID kNullRenderer;
extern const CLSID kEnhancedVideoRenderer;

struct Device {
    std::wstring friendlyName;
    std::wstring devicePath;
    std::wstring displayName;
    ComPtr<IMoniker> moniker;
};

// The devices the system device enumerator lists in a category.
std::vector<Device> ListDevices(REFCLSID category);
// The listed device whose name is given; moniker null when not listed.
Device FindDevice(REFCLSID category, const std::wstring& friendlyName);
HRESULT BindFilter(IMoniker* moniker, IBaseFilter** out);

// Counts the samples a grabber hands over and keeps a copy of the last one.
class GrabberCounter : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double time, IMediaSample* sample) override;
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    long Count() const { return count_; }
    // The last sample's bytes and media time start (frame number).
    std::vector<BYTE> LastData();
    LONGLONG LastMediaTime();
    REFERENCE_TIME LastStart();
    // Waits until Count() reaches n; false on time-out.
    bool WaitFor(long n, DWORD timeoutMs);

    GrabberCounter();
    ~GrabberCounter();

private:
    std::atomic<long> count_{0};
    CRITICAL_SECTION lock_;
    std::vector<BYTE> last_;
    LONGLONG lastMediaTime_ = -1;
    REFERENCE_TIME lastStart_ = -1;
};

struct Graph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IMediaControl> control;
    ComPtr<IBaseFilter> camera;
    ComPtr<IBaseFilter> renderer;
    ComPtr<IBaseFilter> grabberFilter;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IBaseFilter> stillGrabberFilter;
    ComPtr<ISampleGrabber> stillGrabber;
    ComPtr<IBaseFilter> nullRenderer;
    HRESULT previewResult = E_FAIL;  // of RenderStream(PREVIEW)
    HRESULT stillResult = E_FAIL;    // of RenderStream(STILL)

    // A new graph and builder holding the camera bound from the moniker.
    HRESULT Create(IMoniker* cameraMoniker, const wchar_t* name = L"Camera");
    // PREVIEW: camera -> [grabber] -> renderer (clsid; GUID_NULL: a Null Renderer).
    // Another category renders that stream the same way (CAPTURE: the Smart
    // Tee's capture pin, whose samples keep their times).
    HRESULT BuildPreview(REFCLSID rendererClsid, GrabberCounter* counter, const GUID* grabberSubtype = nullptr,
                         const GUID& category = PIN_CATEGORY_PREVIEW);
    // STILL: still pin -> Sample Grabber -> Null Renderer.
    HRESULT BuildStill(GrabberCounter* counter);
    // Runs the graph; S_OK only when it reaches the running state.
    HRESULT Run();
    HRESULT Stop();
    // Stops, empties and releases the graph.
    void Release();
};

// IAMDroppedFrames::GetNumNotDropped of the camera's capture pin; -1 when unavailable.
long DeliveredFrames(ICaptureGraphBuilder2* builder, IBaseFilter* camera);
HRESULT TriggerStill(ICaptureGraphBuilder2* builder, IBaseFilter* camera);

std::string Narrow(const std::wstring& w);

}  // namespace rigcheck
