// Recording with the rig's stand-ins: the capture graph builder's
// SetOutputFileName and ControlStream, the AVI multiplexer and file writer,
// stream control on the camera and microphone, and the finished file read
// back with ffprobe.
#include <windows.h>
#include <dshow.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rig/drive/drive.h"
#include "rig_fixture.h"

namespace {

using rigcheck::ComPtr;
using rigtest::WaitUntil;

struct Stream {
    std::map<std::string, std::string> kv;
    std::string operator[](const char* k) const {
        auto it = kv.find(k);
        return it == kv.end() ? std::string() : it->second;
    }
};

std::string UnixPath(const std::wstring& windowsPath) {
    char narrow[MAX_PATH * 3] = {};
    WideCharToMultiByte(CP_ACP, 0, windowsPath.c_str(), -1, narrow, sizeof narrow - 1, nullptr, nullptr);
    return tdrive::UnixPathOf(narrow);
}

// ffprobe's view of each stream (frames counted by decoding); *said is all
// it printed.
std::vector<Stream> Probe(const std::wstring& file, std::string* said) {
    *said = tdrive::RunHost(
        "ffprobe -v error -count_frames -show_entries "
        "stream=index,codec_type,codec_name,width,height,sample_rate,channels,nb_frames,nb_read_frames "
        "-of compact=p=0 '" +
        UnixPath(file) + "'");
    std::vector<Stream> streams;
    std::stringstream lines(*said);
    std::string line;
    while (std::getline(lines, line)) {
        Stream s;
        std::stringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '|')) {
            while (!f.empty() && (f.back() == '\r' || f.back() == '\n')) f.pop_back();
            size_t eq = f.find('=');
            if (eq != std::string::npos) s.kv[f.substr(0, eq)] = f.substr(eq + 1);
        }
        if (!s["codec_type"].empty()) streams.push_back(s);
    }
    return streams;
}

std::wstring TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"rig_record_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
    DeleteFileW(path.c_str());
    return path;
}

int InputPins(IBaseFilter* f) {
    ComPtr<IEnumPins> pins;
    if (FAILED(f->EnumPins(pins.Out()))) return -1;
    int n = 0;
    IPin* p = nullptr;
    while (pins->Next(1, &p, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(p->QueryDirection(&d)) && d == PINDIR_INPUT) ++n;
        p->Release();
    }
    return n;
}

// The next EC_ERRORABORT among the graph's events (its HRESULT), or S_OK.
HRESULT ErrorAbort(IGraphBuilder* graph, DWORD waitMs) {
    ComPtr<IMediaEvent> events;
    if (FAILED(graph->QueryInterface(IID_IMediaEvent, events.OutVoid()))) return E_NOINTERFACE;
    DWORD start = GetTickCount();
    do {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (events->GetEvent(&code, &p1, &p2, 10) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_ERRORABORT) return static_cast<HRESULT>(p1);
        }
    } while (GetTickCount() - start < waitMs);
    return S_OK;
}

class RecordTest : public rigtest::RigTest {
protected:
    // Camera 1 (and the microphone) -> AVI multiplexer -> file writer,
    // through the builder's SetOutputFileName and RenderStream.
    // Direct: the capture pin straight into the multiplexer, no Smart Tee.
    void Build(const std::wstring& file, bool audio, bool direct = false) {
        auto cam = Camera(1);
        ASSERT_TRUE(cam.moniker);
        ASSERT_EQ(S_OK, g_.Create(cam.moniker.Get()));
        ASSERT_EQ(S_OK, g_.builder->SetOutputFileName(&MEDIASUBTYPE_Avi, file.c_str(), mux_.Out(), sink_.Out()));
        ASSERT_TRUE(mux_ && sink_);
        LPOLESTR name = nullptr;
        ASSERT_EQ(S_OK, sink_->GetCurFile(&name, nullptr));
        EXPECT_EQ(file, std::wstring(name));
        CoTaskMemFree(name);
        ComPtr<IConfigAviMux> config;
        ASSERT_EQ(S_OK, mux_->QueryInterface(IID_IConfigAviMux, config.OutVoid()));
        EXPECT_EQ(S_OK, config->SetOutputCompatibilityIndex(TRUE));
        EXPECT_EQ(S_OK, config->SetMasterStream(1));
        LONG master = -1;
        EXPECT_EQ(S_OK, config->GetMasterStream(&master));
        EXPECT_EQ(1, master);
        EXPECT_EQ(1, InputPins(mux_.Get()));
        if (direct) {
            ComPtr<IPin> capture, input;
            ASSERT_EQ(S_OK, g_.camera->FindPin(L"Capture", capture.Out()));
            ComPtr<IEnumPins> pins;
            ASSERT_EQ(S_OK, mux_->EnumPins(pins.Out()));
            IPin* p = nullptr;
            while (!input && pins->Next(1, &p, nullptr) == S_OK) {
                PIN_DIRECTION d;
                if (SUCCEEDED(p->QueryDirection(&d)) && d == PINDIR_INPUT)
                    input = ComPtr<IPin>::Adopt(p);
                else
                    p->Release();
            }
            ASSERT_TRUE(input);
            ASSERT_EQ(S_OK, g_.graph->ConnectDirect(capture.Get(), input.Get(), nullptr));
        } else {
            ASSERT_EQ(S_OK, g_.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g_.camera.Get(), nullptr,
                                                     mux_.Get()));
        }
        EXPECT_EQ(2, InputPins(mux_.Get())) << "a new input appears once one is connected";
        if (!audio) return;
        auto mic = rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName);
        ASSERT_TRUE(mic.moniker);
        ASSERT_EQ(S_OK, rigcheck::BindFilter(mic.moniker.Get(), mic_.Out()));
        ASSERT_EQ(S_OK, g_.graph->AddFilter(mic_.Get(), L"Microphone"));
        ASSERT_EQ(S_OK,
                  g_.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, mic_.Get(), nullptr, mux_.Get()));
    }
    void TearDown() override {
        mic_.Reset();
        sink_.Reset();
        mux_.Reset();
        g_.Release();
        rigtest::RigTest::TearDown();
    }
    // Run and Stop may answer S_FALSE while a filter paused on the way has not
    // completed its pause (a renderer waiting for a frame): a success.
    ::testing::AssertionResult Running() {
        HRESULT hr = g_.control->Run();
        if (FAILED(hr)) return ::testing::AssertionFailure() << "Run " << std::hex << hr;
        OAFilterState st = State_Stopped;
        g_.control->GetState(3000, &st);
        if (st != State_Running) return ::testing::AssertionFailure() << "state " << st;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Stopped() {
        HRESULT hr = g_.control->Stop();
        if (FAILED(hr)) return ::testing::AssertionFailure() << "Stop " << std::hex << hr;
        return ::testing::AssertionSuccess();
    }
    long Delivered() { return rigcheck::DeliveredFrames(g_.builder.Get(), g_.camera.Get()); }
    // Whether the stream control behind the camera's capture pin (the Smart
    // Tee's capture pin) throws samples away now.
    bool CaptureDiscarding() {
        ComPtr<IPin> capture, peer, teeCapture;
        PIN_INFO info{};
        if (FAILED(g_.camera->FindPin(L"Capture", capture.Out())) || FAILED(capture->ConnectedTo(peer.Out())) ||
            FAILED(peer->QueryPinInfo(&info)))
            return false;
        ComPtr<IBaseFilter> tee = ComPtr<IBaseFilter>::Adopt(info.pFilter);
        ComPtr<IAMStreamControl> control;
        AM_STREAM_INFO si{};
        return SUCCEEDED(tee->FindPin(L"Capture", teeCapture.Out())) &&
               SUCCEEDED(teeCapture->QueryInterface(IID_IAMStreamControl, control.OutVoid())) &&
               SUCCEEDED(control->GetInfo(&si)) && (si.dwFlags & AM_STREAM_INFO_DISCARDING);
    }
    // Frames in the file against those the camera sent since the release:
    // a frame on its way at the release may land on either side of the
    // count's base, as with any count read just after the release.
    static ::testing::AssertionResult WithinAFrame(long counted, const std::string& inFile) {
        const long n = std::atol(inFile.c_str());
        if (!inFile.empty() && n >= counted - 1 && n <= counted + 1) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << inFile << " frames in the file, " << counted << " sent after the release";
    }

    rigcheck::Graph g_;
    ComPtr<IBaseFilter> mux_, mic_;
    ComPtr<IFileSinkFilter> sink_;
};

// The application's road: hold the capture streams, run (preview would flow),
// release them, record, stop; the file holds every frame the camera handed on
// after the release and as much sound as the recording lasted. The camera
// feeds a Smart Tee, which holds the capture while the camera runs on.
TEST_F(RecordTest, HeldThenReleasedCaptureRecordsEveryDeliveredFrameAndTheSound) {
    std::wstring file = TempFile(L"av.avi");
    Build(file, true);
    if (HasFatalFailure()) return;
    REFERENCE_TIME never = LLONG_MAX;
    ASSERT_EQ(S_OK, g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0));
    ASSERT_TRUE(Running());
    // Held: nothing reaches the file while the camera runs.
    ASSERT_TRUE(WaitUntil([&] { return Delivered() >= 5; }, 5000)) << "the camera itself was held";
    EXPECT_TRUE(CaptureDiscarding());
    ASSERT_EQ(S_OK, g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, &never, 0, 0));
    const long base = Delivered();
    EXPECT_TRUE(WaitUntil([&] { return !CaptureDiscarding(); }, 2000));
    DWORD started = GetTickCount();
    ASSERT_TRUE(WaitUntil([&] { return GetTickCount() - started >= 3000 && Delivered() > base; }, 10000));
    ASSERT_TRUE(Stopped());
    double seconds = (GetTickCount() - started) / 1000.0;
    long frames = Delivered() - base;
    ASSERT_GT(frames, 60);

    std::string said;
    auto streams = Probe(file, &said);
    ASSERT_EQ(2u, streams.size()) << said;
    EXPECT_EQ("video", streams[0]["codec_type"]);
    EXPECT_EQ("640", streams[0]["width"]);
    EXPECT_EQ("480", streams[0]["height"]);
    EXPECT_TRUE(WithinAFrame(frames, streams[0]["nb_read_frames"])) << said;
    EXPECT_EQ(streams[0]["nb_read_frames"], streams[0]["nb_frames"]) << said;
    EXPECT_EQ("audio", streams[1]["codec_type"]);
    EXPECT_EQ("pcm_s16le", streams[1]["codec_name"]);
    EXPECT_EQ("44100", streams[1]["sample_rate"]);
    EXPECT_EQ("2", streams[1]["channels"]);
    double audioSeconds = std::atof(streams[1]["nb_frames"].c_str()) / 44100.0;
    EXPECT_NEAR(seconds, audioSeconds, 0.35) << said;
    DeleteFileW(file.c_str());
}

// A camera without stream control: behind the Smart Tee the builder holds
// the tee's capture pin all the same; straight into the multiplexer
// ControlStream fails, so the application pauses the graph before its
// dialog and runs it afterwards, and the file is finished all the same.
TEST_F(RecordTest, CameraWithoutStreamControlIsHeldAtTheSmartTeeAndOtherwiseRecordsThroughPauseAndRun) {
    ASSERT_EQ(0, rigtest::Camctl("streamctl 1 off"));
    REFERENCE_TIME never = LLONG_MAX;
    std::wstring teeFile = TempFile(L"tee.avi");
    Build(teeFile, false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(S_OK, g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0));
    mux_.Reset();
    sink_.Reset();
    g_.Release();
    DeleteFileW(teeFile.c_str());

    std::wstring file = TempFile(L"v.avi");
    Build(file, false, true);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(FAILED(g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0)));
    ASSERT_TRUE(SUCCEEDED(g_.control->Pause()));
    ASSERT_TRUE(Running());
    ASSERT_TRUE(WaitUntil([&] { return Delivered() >= 30; }, 10000));
    ASSERT_TRUE(Stopped());
    long frames = Delivered();
    std::string said;
    auto streams = Probe(file, &said);
    ASSERT_EQ(1u, streams.size()) << said;
    EXPECT_EQ(std::to_string(frames), streams[0]["nb_read_frames"]) << said;
    DeleteFileW(file.c_str());
}

// A full disk (a small tmpfs): the multiplexer posts EC_ERRORABORT with the
// disk-full HRESULT, takes nothing more, and the file plays up to its last
// whole chunk, its headers telling the truth.
TEST_F(RecordTest, FullDiskPostsErrorAbortAndLeavesAPlayableFile) {
    const std::string point = "/tmp/rig-full-" + std::to_string(GetCurrentProcessId());
    std::string said =
        tdrive::RunHost("mkdir -p " + point + " && mount -t tmpfs -o size=6m tmpfs " + point + " && echo mounted");
    ASSERT_NE(said.find("mounted"), std::string::npos) << "the small disk could not be mounted (needs root): " << said;
    struct Unmount {
        std::string point;
        ~Unmount() { tdrive::RunHost("umount -l " + point + "; rmdir " + point); }
    } unmount{point};
    std::wstring file = L"Z:";
    for (char c : point) file += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    file += L"\\full.avi";
    Build(file, true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Running());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), ErrorAbort(g_.graph.Get(), 15000));
    ASSERT_TRUE(Stopped());
    auto streams = Probe(file, &said);
    ASSERT_EQ(2u, streams.size()) << said;
    EXPECT_GT(std::atoi(streams[0]["nb_read_frames"].c_str()), 0) << said;
    EXPECT_EQ(streams[0]["nb_frames"], streams[0]["nb_read_frames"]) << said;
    EXPECT_EQ("audio", streams[1]["codec_type"]) << said;
}

// The application's recording graph also previews: the capture pin feeds
// the multiplexer and, through the Smart Tee the builder puts in, the
// renderer stand-in. The camera keeps its pace and the file every frame
// delivered after the release.
TEST_F(RecordTest, RecordingWithAPreviewBranchKeepsThePace) {
    std::wstring file = TempFile(L"preview.avi");
    Build(file, true);
    if (HasFatalFailure()) return;
    rigcheck::GrabberCounter shown;
    HRESULT hr = g_.BuildPreview(rigcheck::kEnhancedVideoRenderer, &shown);
    ASSERT_TRUE(hr == S_OK || hr == VFW_S_NOPREVIEWPIN) << std::hex << hr;
    REFERENCE_TIME never = LLONG_MAX;
    HRESULT control = g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0);
    ASSERT_TRUE(Running());
    ASSERT_EQ(S_OK, control);
    ASSERT_EQ(S_OK, g_.builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, &never, 0, 0));
    const long base = Delivered();
    DWORD started = GetTickCount();
    ASSERT_TRUE(WaitUntil([&] { return GetTickCount() - started >= 3000; }, 10000));
    long delivered = Delivered();
    double seconds = (GetTickCount() - started) / 1000.0;
    ASSERT_TRUE(Stopped());
    // A preview branch that held the capture pin back would cost far more
    // than a busy machine does; the pace itself is measured in bench/.
    EXPECT_GT(delivered, 15 * seconds) << "the camera fell behind its 30 fps: " << delivered << " in " << seconds
                                       << " s";
    EXPECT_GT(shown.Count(), 0);
    std::string said;
    auto streams = Probe(file, &said);
    ASSERT_EQ(2u, streams.size()) << said;
    EXPECT_TRUE(WithinAFrame(Delivered() - base, streams[0]["nb_read_frames"])) << said;
    DeleteFileW(file.c_str());
}

}  // namespace
