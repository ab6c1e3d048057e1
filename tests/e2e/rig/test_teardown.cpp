#include "rig_fixture.h"

#include <tlhelp32.h>

#include <vector>

#include "rig/filterkit/mediatype.h"

using rigcheck::ComPtr;
using rigcheck::Graph;

namespace rigtest {
namespace {

int ThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    DWORD pid = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) ++n;
    CloseHandle(snap);
    return n;
}

// Open kernel handles of this process. GetProcessHandleCount answers 0
// here, so the handle table is probed value by value instead.
DWORD HandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
    DWORD flags = 0;
    for (ULONG_PTR h = 4; h < 0x10000; h += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++n;
    return n;
}

using TeardownTest = RigTest;

// One build/run/stop/release cycle of a preview graph; returns false with a
// message when a step fails.
::testing::AssertionResult Cycle(IMoniker* camera, bool waitForFrame) {
    Graph g;
    HRESULT hr = g.Create(camera);
    if (FAILED(hr)) return ::testing::AssertionFailure() << "create " << std::hex << hr;
    hr = g.BuildPreview(GUID_NULL, nullptr);
    if (FAILED(hr)) return ::testing::AssertionFailure() << "build " << std::hex << hr;
    hr = g.Run();
    if (hr != S_OK) return ::testing::AssertionFailure() << "run " << std::hex << hr;
    if (waitForFrame &&
        !WaitUntil([&] { return rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()) > 0; }, 3000))
        return ::testing::AssertionFailure() << "no frame";
    hr = g.Stop();
    if (FAILED(hr)) return ::testing::AssertionFailure() << "stop " << std::hex << hr;
    g.Release();
    return ::testing::AssertionSuccess();
}

TEST_F(TeardownTest, TwoHundredPreviewCyclesLeaveThreadsAndHandlesWhereTheyStarted) {
    auto cam = Camera(1);
    ASSERT_TRUE(cam.moniker);
    // Warm up: the platform loads its libraries and starts its helpers once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Cycle(cam.moniker.Get(), true));
    CoFreeUnusedLibraries();
    // The platform's filter graph manager keeps a handle for every graph it
    // made; measure that with empty graphs so only our own leaks count.
    DWORD bare0 = HandleCount();
    ASSERT_GT(bare0, 0u) << "the handle count must be readable here";
    for (int i = 0; i < 20; ++i) {
        ComPtr<IGraphBuilder> empty;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         empty.OutVoid()));
    }
    const DWORD platformPerGraph = (HandleCount() - bare0 + 10) / 20;
    int threads0 = ThreadCount();
    DWORD handles0 = HandleCount();
    ASSERT_GT(threads0, 0);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(Cycle(cam.moniker.Get(), i % 10 == 0)) << "cycle " << i;
    // Threads of the last graph may still be on their way out.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads0; }, 3000))
        << "threads " << threads0 << " -> " << ThreadCount();
    const DWORD allowed = handles0 + 200 * platformPerGraph + 2;
    EXPECT_TRUE(WaitUntil([&] { return HandleCount() <= allowed; }, 3000))
        << "handles " << handles0 << " -> " << HandleCount() << ", the platform's graphs account for "
        << 200 * platformPerGraph;
    printf("threads %d -> %d, handles %lu -> %lu\n", threads0, ThreadCount(), static_cast<unsigned long>(handles0),
           static_cast<unsigned long>(HandleCount()));
}

TEST_F(TeardownTest, GraphsRunOnTheStandInClock) {
    Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    ASSERT_TRUE(SUCCEEDED(g.BuildPreview(GUID_NULL, nullptr)));
    ASSERT_EQ(S_OK, g.Run());
    ComPtr<IMediaFilter> mf;
    ASSERT_EQ(S_OK, g.graph.As(mf));
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(S_OK, mf->GetSyncSource(clock.Out()));
    ASSERT_TRUE(clock);
    // The clock's code lives in the stand-in module, not in the platform's.
    HMODULE module = nullptr;
    void* vtable = *reinterpret_cast<void**>(clock.Get());
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(vtable), &module));
    wchar_t name[MAX_PATH] = {};
    GetModuleFileNameW(module, name, MAX_PATH);
    EXPECT_NE(nullptr, wcsstr(name, L"TessarinRigStandins")) << rigcheck::Narrow(name);
    // Time moves forward and a one-shot advise fires.
    REFERENCE_TIME t0 = 0, t1 = 0;
    ASSERT_TRUE(SUCCEEDED(clock->GetTime(&t0)));
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD_PTR cookie = 0;
    ASSERT_EQ(S_OK, clock->AdviseTime(t0, 500000, reinterpret_cast<HEVENT>(ev), &cookie));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 2000));
    ASSERT_TRUE(SUCCEEDED(clock->GetTime(&t1)));
    EXPECT_GE(t1 - t0, 500000);
    // A periodic advise ticks until it is cancelled.
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 100, nullptr);
    ASSERT_EQ(S_OK, clock->AdvisePeriodic(t1 + 100000, 100000, reinterpret_cast<HSEMAPHORE>(sem), &cookie));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sem, 2000));
    EXPECT_EQ(S_OK, clock->Unadvise(cookie));
    EXPECT_EQ(S_FALSE, clock->Unadvise(cookie));
    CloseHandle(sem);
    CloseHandle(ev);
    clock.Reset();
    mf.Reset();
    g.Release();
}

// A sink that keeps every sample it receives, so its upstream runs out of
// buffers and waits in GetBuffer.
class HoldingSink final : public IPin, public IMemInputPin {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin))
            *ppv = static_cast<IPin*>(this);
        else if (IsEqualIID(riid, IID_IMemInputPin))
            *ppv = static_cast<IMemInputPin*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin* p, const AM_MEDIA_TYPE*) override {
        peer_ = p;
        return S_OK;
    }
    STDMETHODIMP Disconnect() override {
        peer_ = nullptr;
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin** p) override {
        *p = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return VFW_E_NOT_CONNECTED; }
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override {
        info->pFilter = nullptr;
        info->dir = PINDIR_INPUT;
        lstrcpynW(info->achName, L"Hold", MAX_PIN_NAME);
        return S_OK;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* d) override {
        *d = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
    STDMETHODIMP GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
    STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* s) override {
        s->AddRef();
        EnterCriticalSection(&lock_);
        held_.push_back(s);
        LeaveCriticalSection(&lock_);
        return S_OK;
    }
    STDMETHODIMP ReceiveMultiple(IMediaSample**, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

    HoldingSink() { InitializeCriticalSection(&lock_); }
    ~HoldingSink() {
        ReleaseAll();
        DeleteCriticalSection(&lock_);
    }
    size_t Held() {
        EnterCriticalSection(&lock_);
        size_t n = held_.size();
        LeaveCriticalSection(&lock_);
        return n;
    }
    void ReleaseAll() {
        EnterCriticalSection(&lock_);
        for (auto* s : held_) s->Release();
        held_.clear();
        LeaveCriticalSection(&lock_);
    }

private:
    CRITICAL_SECTION lock_;
    std::vector<IMediaSample*> held_;
    IPin* peer_ = nullptr;
};

// The number of samples the sink holds once the count stopped growing (every
// buffer upstream is held and the stream waits for one); 0 when it never
// settled.
size_t WaitUntilAllHeld(HoldingSink& sink) {
    size_t held = 0;
    bool settled = WaitUntil(
        [&] {
            size_t n = sink.Held();
            Sleep(250);  // more than seven frame periods
            held = sink.Held();
            return n > 0 && n == held;
        },
        5000);
    return settled ? held : 0;
}

// Stops the filter on a thread of its own: Stop must return within a bound
// and succeed. A stuck stop is let go by releasing what the sink holds.
::testing::AssertionResult StopsWhileHeld(IBaseFilter* f, HoldingSink& sink) {
    struct Stop {
        IBaseFilter* f;
        HRESULT hr = E_PENDING;
        static DWORD WINAPI Run(void* p) {
            auto* s = static_cast<Stop*>(p);
            s->hr = s->f->Stop();
            return 0;
        }
    } stop{f};
    HANDLE t = CreateThread(nullptr, 0, Stop::Run, &stop, 0, nullptr);
    if (!t) return ::testing::AssertionFailure() << "no thread";
    DWORD waited = WaitForSingleObject(t, 5000);
    if (waited != WAIT_OBJECT_0) sink.ReleaseAll();
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    if (waited != WAIT_OBJECT_0) return ::testing::AssertionFailure() << "Stop did not return while the sink held";
    if (stop.hr != S_OK) return ::testing::AssertionFailure() << "Stop answered " << std::hex << stop.hr;
    return ::testing::AssertionSuccess();
}

TEST_F(TeardownTest, StopReturnsWhileTheStreamWaitsForAFreeBuffer) {
    ComPtr<IBaseFilter> cam;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), cam.Out()));
    ComPtr<IPin> capture;
    ASSERT_EQ(S_OK, cam->FindPin(L"Capture", capture.Out()));
    HoldingSink sink;
    ASSERT_EQ(S_OK, capture->Connect(&sink, nullptr));
    ASSERT_TRUE(SUCCEEDED(cam->Pause()));
    ASSERT_EQ(S_OK, cam->Run(0));
    // Every buffer ends up held; the streaming thread then waits for one.
    EXPECT_GE(WaitUntilAllHeld(sink), 4u);
    EXPECT_TRUE(StopsWhileHeld(cam.Get(), sink));
    sink.ReleaseAll();
    EXPECT_EQ(S_OK, capture->Disconnect());
}

// camera (MJPG) -> decompressor stand-in -> a sink that keeps every frame:
// the decompressor's Receive ends up waiting for a free output buffer, with
// its stream lock held, while the camera's thread waits inside it.
TEST_F(TeardownTest, DecompressorStopReturnsWhileItsReceiveWaitsForAnOutputBuffer) {
    const CLSID kDecompressor = {0x301056d0, 0x6dff, 0x11d2, {0x9e, 0xeb, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
    ComPtr<IBaseFilter> cam, dec;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), cam.Out()));
    ASSERT_EQ(S_OK, CoCreateInstance(kDecompressor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, dec.OutVoid()));
    ComPtr<IPin> capture, decIn, decOut;
    ASSERT_EQ(S_OK, cam->FindPin(L"Capture", capture.Out()));
    ASSERT_EQ(S_OK, dec->FindPin(L"XForm In", decIn.Out()));
    ASSERT_EQ(S_OK, dec->FindPin(L"XForm Out", decOut.Out()));
    ComPtr<IAMStreamConfig> sc;
    ASSERT_EQ(S_OK, capture.As(sc));
    AM_MEDIA_TYPE* mjpg = nullptr;
    for (int i = 0; !mjpg; ++i) {
        VIDEO_STREAM_CONFIG_CAPS caps;
        ASSERT_EQ(S_OK, sc->GetStreamCaps(i, &mjpg, reinterpret_cast<BYTE*>(&caps)));
        if (IsEqualGUID(mjpg->subtype, MEDIASUBTYPE_MJPG)) break;
        fkit::DeleteMediaType(mjpg);
        mjpg = nullptr;
    }
    HRESULT hr = sc->SetFormat(mjpg);
    fkit::DeleteMediaType(mjpg);
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(S_OK, capture->Connect(decIn.Get(), nullptr));
    HoldingSink sink;
    ASSERT_EQ(S_OK, decOut->Connect(&sink, nullptr));
    ASSERT_EQ(S_OK, dec->Run(0));
    ASSERT_TRUE(SUCCEEDED(cam->Run(0)));
    EXPECT_GE(WaitUntilAllHeld(sink), 2u);
    EXPECT_TRUE(StopsWhileHeld(dec.Get(), sink));
    EXPECT_EQ(S_OK, cam->Stop());
    sink.ReleaseAll();
    EXPECT_EQ(S_OK, decOut->Disconnect());
    EXPECT_EQ(S_OK, capture->Disconnect());
    EXPECT_EQ(S_OK, decIn->Disconnect());
}

}  // namespace
}  // namespace rigtest
