// The rig's devices and stand-ins held against what Windows' own pieces do:
// each test names the Windows behaviour it checks (rig/README.md gives the
// source of each).
#include "rig_fixture.h"

#include <evr.h>
#include <mfidl.h>
#include <mmsystem.h>
#include <ocidl.h>

#include <cstring>
#include <string>
#include <vector>

namespace rigtest {
namespace {

using rigcheck::ComPtr;
using FactsTest = RigTest;

// These identifiers are spelled out by value, so the file needs no library that defines them.
const CLSID kAviDest = {0xe2510970, 0xf137, 0x11ce, {0x8b, 0x67, 0x00, 0xaa, 0x00, 0xa3, 0xf1, 0xa6}};
const CLSID kFileWriter = {0x8596e5f0, 0x0da5, 0x11d0, {0xbd, 0x21, 0x00, 0xa0, 0xc9, 0x11, 0xce, 0x86}};
const IID kIID_IEVRFilterConfig = {0x83e91e85, 0x82c1, 0x4ea7, {0x80, 0x1d, 0x85, 0xdc, 0x50, 0xb7, 0x50, 0x86}};
const IID kIID_IMFVideoRenderer = {0xdfdfd197, 0xa9ca, 0x43d8, {0xb3, 0x41, 0x6a, 0xf3, 0x50, 0x37, 0x92, 0xcd}};
const IID kIID_IMFGetService = {0xfa993888, 0x4383, 0x415a, {0xa9, 0x30, 0xdd, 0x47, 0x2a, 0x8c, 0xf6, 0xf7}};
const IID kIID_IMFVideoDisplayControl = {0xa490b1e4, 0xab84, 0x4d31, {0xa1, 0xb2, 0x18, 0x1e, 0x03, 0xb1, 0x07, 0x7a}};
const GUID kMR_VIDEO_RENDER_SERVICE = {0x1092a86c, 0xab1a, 0x459a, {0xa3, 0x36, 0x83, 0x1f, 0xbc, 0x4d, 0x11, 0xff}};

// The result code is dropped, so a failed creation shows up as an empty pointer and callers must
// test it before use. OutVoid carries no type, so iid has to be the identifier of I: a mismatched
// pair would still compile.
template <class I>
ComPtr<I> Make(REFCLSID clsid, REFIID iid) {
    ComPtr<I> out;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out.OutVoid());
    return out;
}

// The reference gained by the query is given back at once, so a probe leaves the object's count as
// it was. Whatever interface iid names, only Release is called through got, and Release has the
// same slot in every COM interface. A success code with a null pointer counts as not offered.
bool Offers(IUnknown* u, REFIID iid) {
    IUnknown* got = nullptr;
    if (FAILED(u->QueryInterface(iid, reinterpret_cast<void**>(&got))) || !got) return false;
    got->Release();
    return true;
}

// Keeps the filter's own enumeration order, which FirstPin and the multiplexer's pin test rely on.
// When the enumerator cannot be had the list is empty, the same answer as for a filter without
// pins.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f) {
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    if (FAILED(f->EnumPins(e.Out()))) return pins;
    // Next hands over a counted reference, which the loop gives back once the pin is in the list.
    // The fetched count may be null because one pin is asked for at a time.
    IPin* p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK) pins.emplace_back(p), p->Release();
    return pins;
}

// A pin that does not answer reads as an input, because d starts out as PINDIR_INPUT; a check for
// an output therefore cannot pass by accident.
PIN_DIRECTION Direction(IPin* p) {
    PIN_DIRECTION d = PINDIR_INPUT;
    p->QueryDirection(&d);
    return d;
}

// Puts the process id into the name so that test processes running side by side do not share a
// file: process 4711 and "spans.bin" give rig_facts_4711_spans.bin. Anything left under that name
// is deleted first, and the caller deletes the file when done. GetTempPathW ends its answer with a
// backslash, so no separator is added.
std::wstring TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"rig_facts_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
    DeleteFileW(path.c_str());
    return path;
}

// Whether nobody holds the file open any more: an exclusive open succeeds.
bool Closed(const std::wstring& file) {
    // Share mode 0 makes the open fail while another handle to the file exists. With OPEN_EXISTING
    // a missing file gives false too, so a true answer also proves that the file was created.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// Gives the file's whole content, or an empty list when it cannot be opened or has no bytes.
std::vector<BYTE> ReadAll(const std::wstring& file) {
    std::vector<BYTE> bytes;
    // Sharing both reading and writing lets this open succeed beside a handle that is still
    // writing, provided that handle admits readers.
    HANDLE h =
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!bytes.empty()) ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    // Cuts the buffer to what was really read, so a short read does not leave zero bytes at the
    // end that look like file content.
    bytes.resize(got);
    CloseHandle(h);
    return bytes;
}

// A graph as a filter sees it, keeping the events sent to it.
class EventGraph final : public IFilterGraph, public IMediaEventSink {
public:
    // Both bases derive from IUnknown, so one of them has to stand for the object's identity; it
    // is the IFilterGraph side each time, as COM wants the same IUnknown pointer on every query.
    // No reference is counted here because the counts below are constants.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFilterGraph))
            *ppv = static_cast<IFilterGraph*>(this);
        else if (IsEqualIID(riid, IID_IMediaEventSink))
            *ppv = static_cast<IMediaEventSink*>(this);
        else
            return *ppv = nullptr, E_NOINTERFACE;
        return S_OK;
    }
    // Fixed answers: the object lives on the test's stack and no Release may delete it. A filter
    // that joined it must therefore leave before the test's scope ends.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
    // Keeps only the event code, in order of arrival; the two parameters are dropped.
    STDMETHODIMP Notify(long code, LONG_PTR, LONG_PTR) override {
        codes.push_back(code);
        return S_OK;
    }
    // Adds each comparison as 0 or 1, so a code that was sent twice counts as 2 and one that was
    // not sent as 0.
    int Count(long code) const {
        int n = 0;
        for (long c : codes) n += c == code;
        return n;
    }
    std::vector<long> codes;
};

// An upstream output pin that belongs to no filter; the test hands its
// samples to the input pin itself.
class LoosePin final : public IPin {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) return *ppv = this, S_OK;
        return *ppv = nullptr, E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    // Clearing the structure leaves pFilter null, which tells the caller that no filter owns the
    // pin and that there is no reference to release. The name stays empty.
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override {
        ZeroMemory(info, sizeof *info);
        info->dir = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override { return *dir = PINDIR_OUTPUT, S_OK; }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
};

// Sets just the major type and a sample size of one byte; subtype and format type stay GUID_NULL.
// There is no format block, so the value can be copied freely and needs no cleanup.
AM_MEDIA_TYPE TypeOf(REFGUID major) {
    AM_MEDIA_TYPE mt{};
    mt.majortype = major;
    mt.lSampleSize = 1;
    return mt;
}

// A filter without pins gives an empty pointer, so callers assert on the result before they use
// it.
ComPtr<IPin> FirstPin(IBaseFilter* f) {
    std::vector<ComPtr<IPin>> pins = PinsOf(f);
    return pins.empty() ? ComPtr<IPin>() : pins.front();
}

TEST_F(FactsTest, WindowsFileWriterTakesStreamSoundAndUntypedInputAndCountsAsARenderer) {
    ComPtr<IBaseFilter> writer = Make<IBaseFilter>(kFileWriter, IID_IBaseFilter);
    ASSERT_TRUE(writer);
    ComPtr<IAMFilterMiscFlags> flags;
    ASSERT_EQ(S_OK, writer->QueryInterface(IID_IAMFilterMiscFlags, flags.OutVoid()));
    EXPECT_EQ(static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_RENDERER), flags->GetMiscFlags());
    ComPtr<IPin> in = FirstPin(writer.Get());
    ASSERT_TRUE(in);
    // The video row is the counterexample: without it, a pin that accepts everything would pass
    // too.
    const struct {
        const char* what;
        GUID major;
        bool taken;
    } cases[] = {{"stream", MEDIATYPE_Stream, true},
                 {"audio", MEDIATYPE_Audio, true},
                 {"no major type", GUID_NULL, true},
                 {"video", MEDIATYPE_Video, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AM_MEDIA_TYPE mt = TypeOf(c.major);
        // Only S_OK counts as taken. S_FALSE is a success code but means refusal here, so
        // SUCCEEDED would be the wrong test.
        EXPECT_EQ(c.taken, in->QueryAccept(&mt) == S_OK);
    }
}

// Samples into the writer: their start and stop times are byte offsets.
TEST_F(FactsTest, WindowsFileWriterWritesEachSampleSpanAtItsStartAndCompletesAfterEndOfStream) {
    const std::wstring file = TempFile(L"spans.bin");
    ComPtr<IBaseFilter> writer = Make<IBaseFilter>(kFileWriter, IID_IBaseFilter);
    ASSERT_TRUE(writer);
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(S_OK, writer->QueryInterface(IID_IFileSinkFilter, sink.OutVoid()));
    ASSERT_EQ(S_OK, sink->SetFileName(file.c_str(), nullptr));
    EventGraph graph;
    // Joining hands the writer the object through which it reports events; this has to come before
    // the run so that the completion counts below see everything.
    ASSERT_EQ(S_OK, writer->JoinFilterGraph(&graph, L"File Writer"));
    ComPtr<IPin> in = FirstPin(writer.Get());
    ASSERT_TRUE(in);
    LoosePin upstream;
    AM_MEDIA_TYPE mt = TypeOf(MEDIATYPE_Stream);
    ASSERT_EQ(S_OK, in->ReceiveConnection(&upstream, &mt));
    ComPtr<IMemInputPin> input;
    ASSERT_EQ(S_OK, in.As(input));

    ComPtr<IMemAllocator> alloc = Make<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator);
    ASSERT_TRUE(alloc);
    // Two buffers of 64 bytes, alignment 1, no prefix. The longest span written below is 16 bytes,
    // so every span lies inside its buffer.
    ALLOCATOR_PROPERTIES want{2, 64, 1, 0}, got{};
    ASSERT_EQ(S_OK, alloc->SetProperties(&want, &got));
    // The properties must be set before this commit, and GetBuffer fails on an allocator that is
    // not committed, so the order of these calls is fixed.
    ASSERT_EQ(S_OK, alloc->Commit());
    ASSERT_EQ(S_OK, writer->Pause());
    ASSERT_EQ(S_OK, writer->Run(0));
    // Spans of 16 and 8 bytes whose actual data lengths say 4 and 0.
    const struct {
        REFERENCE_TIME start, stop;
        char fill;
        long actual;
    } samples[] = {{0, 16, 'A', 4}, {24, 32, 'B', 0}};
    for (const auto& s : samples) {
        ComPtr<IMediaSample> sample;
        ASSERT_EQ(S_OK, alloc->GetBuffer(sample.Out(), nullptr, nullptr, 0));
        BYTE* data = nullptr;
        ASSERT_EQ(S_OK, sample->GetPointer(&data));
        // Fills the whole buffer, beyond the actual data length too, so the file shows which
        // length the writer followed: 16 letters for the span or 4 for the data length.
        memset(data, s.fill, 64);
        REFERENCE_TIME start = s.start, stop = s.stop;
        ASSERT_EQ(S_OK, sample->SetTime(&start, &stop));
        ASSERT_EQ(S_OK, sample->SetActualDataLength(s.actual));
        EXPECT_EQ(S_OK, input->Receive(sample.Get()));
    }
    EXPECT_EQ(0, graph.Count(EC_COMPLETE)) << "nothing completes before the end of the stream";
    EXPECT_EQ(S_OK, in->EndOfStream());
    EXPECT_EQ(1, graph.Count(EC_COMPLETE));
    EXPECT_EQ(S_OK, writer->Stop());
    EXPECT_TRUE(Closed(file));
    const std::vector<BYTE> bytes = ReadAll(file);
    // Bytes 0 to 15 are A, 16 to 23 are the gap that no sample covers and read as zero, and 24 to
    // 31 are B: 32 bytes in all. Going by the actual lengths would leave four A and no B.
    const std::string expected = std::string(16, 'A') + std::string(8, '\0') + std::string(8, 'B');
    EXPECT_EQ(expected, std::string(bytes.begin(), bytes.end()));

    // An end of stream while paused completes when the filter runs.
    graph.codes.clear();
    ASSERT_EQ(S_OK, writer->Pause());
    EXPECT_EQ(S_OK, in->EndOfStream());
    EXPECT_EQ(0, graph.Count(EC_COMPLETE));
    ASSERT_EQ(S_OK, writer->Run(0));
    // The recorded codes were cleared before this second round, so the one completion belongs to
    // this run alone.
    EXPECT_EQ(1, graph.Count(EC_COMPLETE));
    EXPECT_EQ(S_OK, writer->Stop());
    alloc->Decommit();
    // The writer's pin is connected to a pin on this test's stack, so the connection has to be
    // undone before the scope ends.
    EXPECT_EQ(S_OK, in->Disconnect());
    // The graph object was declared after the writer and is destroyed before it; leaving the graph
    // here keeps the writer from holding a pointer to a dead object.
    writer->JoinFilterGraph(nullptr, nullptr);
    DeleteFileW(file.c_str());
}

// The graph stops the writer before the filters upstream of it; the file is
// closed by then, whether a multiplexer or a plain source feeds it.
TEST_F(FactsTest, WindowsFileWriterClosesItsFileAtItsOwnStopWithoutAMultiplexer) {
    // The microphone straight into the writer, the graph stopped.
    {
        const std::wstring file = TempFile(L"sound.raw");
        auto mic = rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName);
        ASSERT_TRUE(mic.moniker);
        rigcheck::Graph g;
        ASSERT_EQ(S_OK, g.Create(mic.moniker.Get(), L"Microphone"));
        ComPtr<IBaseFilter> writer = Make<IBaseFilter>(kFileWriter, IID_IBaseFilter);
        ASSERT_TRUE(writer);
        ComPtr<IFileSinkFilter> sink;
        ASSERT_EQ(S_OK, writer->QueryInterface(IID_IFileSinkFilter, sink.OutVoid()));
        ASSERT_EQ(S_OK, sink->SetFileName(file.c_str(), nullptr));
        ASSERT_EQ(S_OK, g.graph->AddFilter(writer.Get(), L"File Writer"));
        // The graph's camera member holds the microphone's filter here, because Create was given
        // the microphone's moniker.
        ComPtr<IPin> out = FirstPin(g.camera.Get()), in = FirstPin(writer.Get());
        ASSERT_TRUE(out && in);
        // ConnectDirect joins the two pins without putting any filter between them, so the writer
        // really is fed by the plain source. The null type leaves the choice of format to the
        // pins.
        ASSERT_EQ(S_OK, g.graph->ConnectDirect(out.Get(), in.Get(), nullptr));
        ASSERT_TRUE(SUCCEEDED(g.control->Run()));
        // Shows that the probe notices the writer's open handle; without this check the true
        // answer after the stop would prove little.
        EXPECT_FALSE(Closed(file)) << "open while running";
        ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
        EXPECT_TRUE(Closed(file)) << "closed once the graph stopped";
        // The test's own references go before the graph is released, and the file is deleted last,
        // when nothing should hold it open any more.
        sink.Reset();
        writer.Reset();
        g.Release();
        DeleteFileW(file.c_str());
    }
}

TEST_F(FactsTest, WindowsFileWriterClosesItsFileAtItsOwnStopBehindAMultiplexer) {
    // Camera 1 through the multiplexer; the writer alone stopped while the
    // multiplexer still runs: the file is closed and finished.
    {
        const std::wstring file = TempFile(L"video.avi");
        rigcheck::Graph g;
        ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
        ComPtr<IBaseFilter> mux;
        ComPtr<IFileSinkFilter> sink;
        // The builder creates the multiplexer and the writer, adds both to the graph and connects
        // them. It hands back the multiplexer as a filter and the writer through its file sink
        // interface.
        ASSERT_EQ(S_OK, g.builder->SetOutputFileName(&MEDIASUBTYPE_Avi, file.c_str(), mux.Out(), sink.Out()));
        ASSERT_EQ(S_OK,
                  g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.camera.Get(), nullptr, mux.Get()));
        ASSERT_TRUE(SUCCEEDED(g.control->Run()));
        // Waits for some frames to leave the camera, so the file has content and an index to check
        // when the writer stops.
        ASSERT_TRUE(WaitUntil([&] { return rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()) >= 5; }, 5000));
        ComPtr<IBaseFilter> writer;
        // The sink is an interface of the writer itself, so this reaches the same filter's Stop
        // and lets the test stop it alone, outside the graph's own order.
        ASSERT_EQ(S_OK, sink.As(writer));
        EXPECT_EQ(S_OK, writer->Stop());
        EXPECT_TRUE(Closed(file)) << "closed at the writer's own stop";
        const std::vector<BYTE> bytes = ReadAll(file);
        // The RIFF tag, the size and the form type take four bytes each; the fixed offsets below
        // must not be read from a shorter file.
        ASSERT_GE(bytes.size(), 12u);
        DWORD riffSize = 0;
        memcpy(&riffSize, &bytes[4], 4);
        EXPECT_EQ(0, memcmp(bytes.data(), "RIFF", 4));
        // A RIFF size counts what follows the first eight bytes, so a file of 1000 bytes must say
        // 992. The final length is known only at the end, so a match means the header was filled
        // in afterwards.
        EXPECT_EQ(bytes.size() - 8, riffSize) << "the headers were finished";
        EXPECT_NE(std::string::npos, std::string(bytes.begin(), bytes.end()).find("idx1")) << "the index was written";
        ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
        sink.Reset();
        mux.Reset();
        writer.Reset();
        g.Release();
        DeleteFileW(file.c_str());
    }
}

TEST_F(FactsTest, WindowsSystemClockCountsWholeMillisecondsOfTimeGetTime) {
    ComPtr<IReferenceClock> clock = Make<IReferenceClock>(CLSID_SystemClock, IID_IReferenceClock);
    ASSERT_TRUE(clock);
    for (int i = 0; i < 200; ++i) {
        // The clock reading is taken between two calls of timeGetTime, so it must fall within
        // their range however long the thread was held up in between.
        const DWORD before = timeGetTime();
        REFERENCE_TIME t = 0;
        ASSERT_TRUE(SUCCEEDED(clock->GetTime(&t)));
        const DWORD after = timeGetTime();
        // Reference time counts units of 100 ns, 10000 to the millisecond. A reading of 123450000
        // is exactly 12345 ms; any remainder would mean a finer source.
        ASSERT_EQ(0, t % 10000) << "reading " << i << ": " << t;
        const DWORD ms = static_cast<DWORD>(t / 10000);  // the count's low 32 bits
        // Comparing unsigned distances from before keeps this right when the 32-bit count wraps.
        // With before 0xFFFFFFFF and after 1 the allowed distance is 2; ms 0 lies at distance 1
        // and passes, while 0xFFFFFFFE lies at 0xFFFFFFFF and fails.
        ASSERT_TRUE(ms - before <= after - before)
            << "reading " << i << ": " << ms << " outside " << before << ".." << after;
        // Ten short sleeps over the 200 readings spread them across several milliseconds; a tight
        // loop could see the same value nearly throughout.
        if (i % 20 == 0) Sleep(1);
    }
}

TEST_F(FactsTest, WindowsEnumeratorsRefuseAnUncountedBatchAndStopSkippingAtTheEnd) {
    ComPtr<IBaseFilter> camera;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), camera.Out()));
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(S_OK, camera->EnumPins(pins.Out()));
    // PinsOf uses an enumerator of its own, so the position of the one under test does not move.
    const ULONG pinCount = static_cast<ULONG>(PinsOf(camera.Get()).size());
    ASSERT_EQ(2u, pinCount);
    IPin* two[2] = {};
    // Asking for more than one item without a place for the fetched count is refused, since the
    // caller could not tell how many entries were filled.
    EXPECT_EQ(E_INVALIDARG, pins->Next(2, two, nullptr));
    // Skipping 3 of 2 pins answers S_FALSE and leaves the position at the end, which the next skip
    // confirms.
    EXPECT_EQ(S_FALSE, pins->Skip(pinCount + 1));
    EXPECT_EQ(S_FALSE, pins->Skip(1)) << "still at the end";
    ASSERT_EQ(S_OK, pins->Reset());
    EXPECT_EQ(S_OK, pins->Skip(1)) << "a later skip works";
    // The position is 1 here. Added in 32 bits, 1 + 0xFFFFFFFF gives 0, which would look like a
    // valid position; the answer must still be S_FALSE.
    EXPECT_EQ(S_FALSE, pins->Skip(0xFFFFFFFFu)) << "a huge count does not wrap round";
    // Starts at 7 so that the 0 expected below can only come from the enumerator writing it.
    ULONG fetched = 7;
    EXPECT_EQ(S_FALSE, pins->Next(1, two, &fetched));
    EXPECT_EQ(0u, fetched);

    ComPtr<IPin> capture;
    ASSERT_EQ(S_OK, camera->FindPin(L"Capture", capture.Out()));
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, capture->EnumMediaTypes(types.Out()));
    ULONG typeCount = 0;
    AM_MEDIA_TYPE* mt = nullptr;
    // Each media type arrives as two allocations, the format block and the structure, and the
    // block has to be freed first because its pointer lives in the structure. CoTaskMemFree
    // accepts a null block.
    while (types->Next(1, &mt, nullptr) == S_OK) {
        ++typeCount;
        CoTaskMemFree(mt->pbFormat);
        CoTaskMemFree(mt);
    }
    ASSERT_GE(typeCount, 1u);
    AM_MEDIA_TYPE* pair[2] = {};
    ASSERT_EQ(S_OK, types->Reset());
    EXPECT_EQ(E_INVALIDARG, types->Next(2, pair, nullptr));
    EXPECT_EQ(S_FALSE, types->Skip(typeCount + 1));
    ASSERT_EQ(S_OK, types->Reset());
    // Skipping exactly as many types as there are succeeds and stops at the end; only going beyond
    // it gives S_FALSE. The Next that follows then finds nothing.
    EXPECT_EQ(S_OK, types->Skip(typeCount)) << "a later skip works";
    EXPECT_EQ(S_FALSE, types->Next(1, pair, &fetched));
    EXPECT_EQ(0u, fetched);
}

// An outer object as COM aggregation has it: it hands out its own
// IUnknown and passes every other interface to the inner object.
class Outer final : public IUnknown {
public:
    // Only IUnknown is answered, and counted, here. Any other query goes to the inner object,
    // whose interfaces are expected to count on this object, so no AddRef is added on that path.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    // Counts for real, unlike the other stack objects in this file, because the aggregation test
    // reads refs. Reaching zero deletes nothing.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // The inner object's own IUnknown, the one interface that does not pass its calls outward. It
    // carries the reference that keeps the inner object alive, and the test releases it by hand.
    IUnknown* inner = nullptr;
    // The starting reference stands for the test itself.
    ULONG refs = 1;
};

TEST_F(FactsTest, WindowsClassFactoriesMakeObjectsInsideAnOuterObject) {
    const struct {
        const char* what;
        CLSID clsid;
        IID iid;
    } cases[] = {{"camera", rig::FindCamera(1)->clsid, IID_IBaseFilter},
                 {"microphone", rig::Microphone().clsid, IID_IBaseFilter},
                 {"system clock", CLSID_SystemClock, IID_IReferenceClock},
                 {"file writer", kFileWriter, IID_IBaseFilter},
                 {"AVI multiplexer", kAviDest, IID_IBaseFilter},
                 {"enhanced video renderer", rigcheck::kEnhancedVideoRenderer, IID_IBaseFilter},
                 {"capture graph builder", CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(S_OK, CoGetClassObject(c.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.OutVoid()));
        Outer outer;
        // Starts as a non-null value so that the check below shows the factory cleared the pointer
        // when it refused.
        void* wrong = reinterpret_cast<void*>(1);
        // With an outer object COM allows only IUnknown to be asked for: the outer object needs
        // the inner one's own IUnknown to control its lifetime, and any other interface would
        // already count on the outside.
        EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(&outer, c.iid, &wrong)) << "only IUnknown inside";
        EXPECT_EQ(nullptr, wrong);
        ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)));
        ASSERT_TRUE(outer.inner);
        EXPECT_NE(static_cast<IUnknown*>(&outer), outer.inner);
        // An inner object that held a reference on its outer one would form a cycle, and neither
        // count could reach zero.
        EXPECT_EQ(1u, outer.refs) << "making it took no reference on the outer object";
        IUnknown* face = nullptr;
        ASSERT_EQ(S_OK, outer.inner->QueryInterface(c.iid, reinterpret_cast<void**>(&face)));
        EXPECT_EQ(2u, outer.refs) << "the interface counts on the outer object";
        IUnknown* identity = nullptr;
        // The query on the interface is passed to the outer object, which answers with itself and
        // counts once more. The count goes from 2 to 3 here and back to 1 through the two releases
        // below.
        ASSERT_EQ(S_OK, face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
        EXPECT_EQ(static_cast<IUnknown*>(&outer), identity) << "its identity is the outer object";
        identity->Release();
        face->Release();
        EXPECT_EQ(1u, outer.refs);
        // The interface and the identity were given back first, so this is the last reference and
        // Release must answer 0.
        EXPECT_EQ(0u, outer.inner->Release()) << "the inner object goes with its last reference";
    }
}

TEST_F(FactsTest, WindowsEnhancedRendererOffersItsInterfacesAndCompletesAtOnceWhenUnconnected) {
    ComPtr<IBaseFilter> evr = Make<IBaseFilter>(rigcheck::kEnhancedVideoRenderer, IID_IBaseFilter);
    ASSERT_TRUE(evr);
    const struct {
        const char* what;
        IID iid;
    } faces[] = {{"IEVRFilterConfig", kIID_IEVRFilterConfig},
                 {"IMFVideoRenderer", kIID_IMFVideoRenderer},
                 {"IMediaPosition", IID_IMediaPosition},
                 {"IMediaSeeking", IID_IMediaSeeking},
                 {"IMediaEventSink", IID_IMediaEventSink}};
    // EXPECT inside the loop lets the remaining interfaces be tried after one is missing, each
    // failure naming its own.
    for (const auto& f : faces) EXPECT_TRUE(Offers(evr.Get(), f.iid)) << f.what;
    EventGraph graph;
    ASSERT_EQ(S_OK, evr->JoinFilterGraph(&graph, L"EVR"));
    EXPECT_EQ(S_OK, evr->Pause());
    EXPECT_EQ(S_OK, evr->Stop());
    EXPECT_EQ(S_OK, evr->Pause());
    // Pausing twice with a stop in between must not complete anything; only the Run that follows
    // may.
    EXPECT_EQ(0, graph.Count(EC_COMPLETE));
    EXPECT_EQ(S_OK, evr->Run(0));
    EXPECT_EQ(S_OK, evr->Stop());
    EXPECT_EQ(1, graph.Count(EC_COMPLETE));
    // The total number of codes is checked as well, so an event of another kind would fail the
    // test even though the completion count is right.
    EXPECT_EQ(1u, graph.codes.size());

    ComPtr<IMFGetService> services;
    ASSERT_EQ(S_OK, evr->QueryInterface(kIID_IMFGetService, services.OutVoid()));
    ComPtr<IMFVideoDisplayControl> display;
    ASSERT_EQ(S_OK, services->GetService(kMR_VIDEO_RENDER_SERVICE, kIID_IMFVideoDisplayControl, display.OutVoid()));
    EXPECT_EQ(E_INVALIDARG, display->SetVideoWindow(nullptr));
    // The graph object is destroyed before the renderer, which was declared first, so the renderer
    // has to leave it here.
    evr->JoinFilterGraph(nullptr, nullptr);
}

TEST_F(FactsTest, WindowsCapturePinsRefuseAForeignFormatWithEFailAndEndTheirCapsWithSFalse) {
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        SCOPED_TRACE(n);
        ComPtr<IBaseFilter> camera;
        ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(n).moniker.Get(), camera.Out()));
        for (const wchar_t* name : {L"Capture", L"Still"}) {
            SCOPED_TRACE(rigcheck::Narrow(name));
            ComPtr<IPin> pin;
            ASSERT_EQ(S_OK, camera->FindPin(name, pin.Out()));
            ComPtr<IAMStreamConfig> config;
            ASSERT_EQ(S_OK, pin.As(config));
            int count = 0, size = 0;
            ASSERT_EQ(S_OK, config->GetNumberOfCapabilities(&count, &size));
            // Valid indexes run from 0 to count - 1, so count is the first one past the end. With
            // null outputs, the answer must also come before anything is written.
            EXPECT_EQ(S_FALSE, config->GetStreamCaps(count, nullptr, nullptr));
            AM_MEDIA_TYPE* current = nullptr;
            // GetFormat allocates the type for the caller. The test edits that copy in place for
            // both refusals and frees the format block and the structure at the end.
            ASSERT_EQ(S_OK, config->GetFormat(&current));
            // The current format at a size no capability has.
            auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(current->pbFormat);
            vih->bmiHeader.biWidth = 800;
            vih->bmiHeader.biHeight = 600;
            EXPECT_EQ(E_FAIL, config->SetFormat(current));
            // The 800 by 600 size is still in place, so this second attempt is wrong in both major
            // type and size.
            current->majortype = MEDIATYPE_Audio;
            EXPECT_EQ(E_FAIL, config->SetFormat(current));
            CoTaskMemFree(current->pbFormat);
            CoTaskMemFree(current);
        }
    }
}

TEST_F(FactsTest, WindowsAviMuxListsItsOutputFirstAndOffersTheseInterfaces) {
    ComPtr<IBaseFilter> mux = Make<IBaseFilter>(kAviDest, IID_IBaseFilter);
    ASSERT_TRUE(mux);
    EXPECT_TRUE(Offers(mux.Get(), IID_IMediaSeeking));
    EXPECT_TRUE(Offers(mux.Get(), IID_IPersistMediaPropertyBag));
    EXPECT_TRUE(Offers(mux.Get(), IID_ISpecifyPropertyPages));
    std::vector<ComPtr<IPin>> pins = PinsOf(mux.Get());
    // Nothing is connected yet, so the multiplexer shows just its output and a single input.
    ASSERT_EQ(2u, pins.size());
    ASSERT_EQ(PINDIR_OUTPUT, Direction(pins[0].Get())) << "the output comes first";
    ASSERT_EQ(PINDIR_INPUT, Direction(pins[1].Get()));
    // Borrowed pointer: the pins list holds the reference and lives until the end of the test.
    IPin* out = pins[0].Get();
    EXPECT_TRUE(Offers(out, IID_IQualityControl));
    EXPECT_FALSE(Offers(out, IID_IKsPropertySet));
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, out->EnumMediaTypes(types.Out()));
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(S_OK, types->Next(1, &mt, nullptr));
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Stream, mt->majortype));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_Avi, mt->subtype));
    EXPECT_TRUE(mt->bFixedSizeSamples);
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
    IPin* in = pins[1].Get();
    for (const IID& iid : {IID_IAMStreamControl, IID_IPropertyBag, IID_IQualityControl}) EXPECT_TRUE(Offers(in, iid));
}

// The video entries of the file's index (idx1).
int IndexedVideoFrames(const std::vector<BYTE>& bytes) {
    // Copies the bytes into a string to get its searches; embedded zero bytes are kept because the
    // range constructor does not stop at them.
    const std::string file(bytes.begin(), bytes.end());
    // The index follows the frame data, so the last match is wanted: the same four letters could
    // turn up inside a frame earlier on.
    size_t at = file.rfind("idx1");
    if (at == std::string::npos) return -1;
    int n = 0;
    // Eight bytes of tag and size come first, then entries of 16 bytes that start with the chunk's
    // id; 00dc is compressed video of stream 0. With the tag at 1000, ids are read at 1008, 1024
    // and so on, and a tail shorter than 16 bytes is left out.
    for (at += 8; at + 16 <= file.size(); at += 16) n += file.compare(at, 4, "00dc") == 0;
    return n;
}

TEST_F(FactsTest, WindowsAviMuxInputStreamControlEndsTheStreamInTheFileAtItsStopTime) {
    const std::wstring file = TempFile(L"held.avi");
    rigcheck::Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(S_OK, g.builder->SetOutputFileName(&MEDIASUBTYPE_Avi, file.c_str(), mux.Out(), sink.Out()));
    ASSERT_EQ(S_OK,
              g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.camera.Get(), nullptr, mux.Get()));
    ComPtr<IPin> input;
    ASSERT_EQ(S_OK, mux->FindPin(L"Input 01", input.Out()));
    ComPtr<IAMStreamControl> control;
    ASSERT_EQ(S_OK, input.As(control));
    // Counts at the camera, upstream of the multiplexer, so the number keeps rising after the
    // multiplexer's input was told to stop.
    auto delivered = [&] { return rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()); };
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitUntil([&] { return delivered() >= 5; }, 5000));
    // A null time means at once. FALSE asks for no extra sample after the stop, and 0 is the
    // cookie.
    EXPECT_EQ(S_OK, control->StopAt(nullptr, FALSE, 0)) << "stop now";
    // Read after StopAt returned, so frames that were delivered while the call was under way are
    // included in the bound.
    const long atStop = delivered();
    // Ten more frames must reach the stopped input, or the upper bound below would hold without
    // the stop doing anything. With atStop 6 the camera goes on to at least 16, yet the file may
    // hold at most 7.
    ASSERT_TRUE(WaitUntil([&] { return delivered() >= atStop + 10; }, 5000));
    // The file is read only after the graph stopped, because the index is written when the file is
    // finished.
    ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
    const int written = IndexedVideoFrames(ReadAll(file));
    // At least five frames had been delivered before the stop, so 4 leaves room for one that did
    // not reach the file. A file without an index counts as -1 and fails here.
    EXPECT_GE(written, 4) << "frames before the stop are in the file";
    EXPECT_LE(written, atStop + 1) << "none after it (one may have been on its way)";
    control.Reset();
    input.Reset();
    sink.Reset();
    mux.Reset();
    g.Release();
    DeleteFileW(file.c_str());
}

TEST_F(FactsTest, WindowsMpeg2CaptureDeviceFilterOffersTheInterfacesOfAWdmDevice) {
    ComPtr<IBaseFilter> camera =
        Make<IBaseFilter>(rig::FindMpeg2Device(rig::Mpeg2DeviceId::Camera)->clsid, IID_IBaseFilter);
    ASSERT_TRUE(camera);
    const struct {
        const char* what;
        IID iid;
    } faces[] = {{"IKsPropertySet", IID_IKsPropertySet},
                 {"IPersistPropertyBag", IID_IPersistPropertyBag},
                 {"IAMVideoControl", IID_IAMVideoControl},
                 {"IAMVideoProcAmp", IID_IAMVideoProcAmp},
                 {"ISpecifyPropertyPages", IID_ISpecifyPropertyPages},
                 {"IAMFilterMiscFlags", IID_IAMFilterMiscFlags}};
    for (const auto& f : faces) EXPECT_TRUE(Offers(camera.Get(), f.iid)) << f.what;
}

TEST_F(FactsTest, WindowsAudioCaptureDeviceNamesItsWaveInIdAndItsFilterIsASourceWithABag) {
    auto mic = rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName);
    ASSERT_TRUE(mic.moniker);
    ComPtr<IPropertyBag> bag;
    // Binding to storage reads the device's registered properties without creating its filter.
    ASSERT_EQ(S_OK, mic.moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()));
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(S_OK, bag->Read(L"WaveInId", &v, nullptr));
    // Converts the value in place to a 32-bit integer, whatever type the bag delivered, so that
    // reading lVal below is valid.
    ASSERT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_I4));
    EXPECT_EQ(static_cast<LONG>(rig::kMicrophoneWaveInId), v.lVal);
    VariantClear(&v);

    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(mic.moniker.Get(), filter.Out()));
    ComPtr<IAMFilterMiscFlags> flags;
    ASSERT_EQ(S_OK, filter->QueryInterface(IID_IAMFilterMiscFlags, flags.OutVoid()));
    EXPECT_EQ(static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE), flags->GetMiscFlags());
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, filter->QueryInterface(IID_IPersistPropertyBag, persist.OutVoid()));
    EXPECT_EQ(S_OK, persist->InitNew());
    // The bag is the one read from the device's moniker above, so the filter is given the values
    // that belong to it. The null argument means no error log.
    EXPECT_EQ(S_OK, persist->Load(bag.Get(), nullptr)) << "its own moniker's values";
}

}  // namespace
}  // namespace rigtest
