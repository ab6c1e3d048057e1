#include "rig_fixture.h"

#include <tlhelp32.h>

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
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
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

}  // namespace
}  // namespace rigtest
