// The recording's pieces inside the test process: the frame-rate fix-up
// with the recording's times as the statistics left them, and what a failed
// recording build leaves in the filter graph.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "base/errorbox.h"
#include "capfile/capfile.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graphext/capbuilder.h"
#include "rig/control/rigcontrol.h"
#include "tests/unit/avifix/avifix_case.h"

namespace {

using namespace avifixcase;

std::string TempFile(const char* name) {
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + "tessarin_record_" + name + "_" + std::to_string(GetCurrentProcessId());
}

// The times StartRecord, the statistics and StopRecord leave behind.
struct TimeCase {
    const char* name;
    DWORD start, firstFrame, stop;
    uint32_t expectScale;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class FixUpTimes : public ::testing::TestWithParam<TimeCase> {
protected:
    void SetUp() override {
        ResetCaptureState();
        file_ = TempFile("fixup");
    }
    void TearDown() override {
        DeleteFileA(file_.c_str());
        CloseErrorBox();
    }
    std::string file_;
};

// A video-only file of 300 frames, announced at 25 fps: the fix-up rates it
// by the recording time, which starts at the first counted frame when the
// statistics saw one, and at the recording's start otherwise.
TEST_P(FixUpTimes, RecordingTimeStartsAtTheFirstFrameOrElseAtTheStart) {
    const TimeCase& c = GetParam();
    Header video;
    video.scale = 400000;
    video.rate = 10000000;
    video.length = 300;
    ASSERT_TRUE(WriteFile(file_, MakeFile(4096, 1, video, nullptr)));
    gcap.dwCapStartTime = c.start;
    gcap.dwFirstFrameTime = c.firstFrame;
    gcap.dwCapStopTime = c.stop;

    EXPECT_EQ(1, UpdateCaptureFileFrameRate(file_.c_str()));
    EXPECT_EQ(c.expectScale, Get32(ReadFile(file_), 128));
}

const DWORD kHourUp = 3600000;  // the machine has been up an hour

INSTANTIATE_TEST_SUITE_P(
    Cases, FixUpTimes,
    ::testing::Values(TimeCase{"FirstFrameAtTheStart", kHourUp, kHourUp, kHourUp + 10000, 333333},
                      TimeCase{"FirstFrameLaterThanTheStartCounts", kHourUp, kHourUp + 500, kHourUp + 10500, 333333},
                      // Counters that never answered leave no first frame.
                      TimeCase{"NoFirstFrameUsesTheStart", kHourUp, 0, kHourUp + 10000, 333333},
                      // The final statistics after the stop can count the first frame.
                      TimeCase{"FirstFrameAfterTheStopUsesTheStart", kHourUp, kHourUp + 10010, kHourUp + 10000, 333333},
                      TimeCase{"NoFirstFrameAcrossTheTimerWrap", 0xFFFFEC78u, 0, 0x00001388u, 333333},
                      TimeCase{"FirstFrameAcrossTheTimerWrap", 0xFFFFEC78u, 0x00000064u, 0x00002774u, 333333},
                      // No time at all counts as one second.
                      TimeCase{"NoFirstFrameAndNoTime", kHourUp, 0, kHourUp, 33333}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

// Names of the filters a graph holds.
std::multiset<std::string> FilterNames(IGraphBuilder* graph) {
    std::multiset<std::string> names;
    ComPtr<IEnumFilters> filters;
    if (FAILED(graph->EnumFilters(filters.Out()))) return names;
    ComPtr<IBaseFilter> f;
    while (filters->Next(1, f.Out(), nullptr) == S_OK) {
        FILTER_INFO info = {};
        f->QueryFilterInfo(&info);
        if (info.pGraph) info.pGraph->Release();
        char name[128] = {};
        WideCharToMultiByte(CP_UTF8, 0, info.achName, -1, name, sizeof name, nullptr, nullptr);
        names.insert(name);
    }
    return names;
}

class FailedRecordBuild : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ResetCaptureState();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&gcap.pFilterGraph)));
        gcap.pBuilder = new ISampleCaptureGraphBuilder();
        ASSERT_TRUE(gcap.pBuilder->HasInnerBuilder());
        ASSERT_EQ(S_OK, gcap.pBuilder->SetFiltergraph(gcap.pFilterGraph));
        // A device whose only pin carries no capture category: the capture
        // stream cannot be rendered, after the file's filters are in.
        const rig::Mpeg2Device* device = rig::FindMpeg2Device(rig::Mpeg2DeviceId::PlainStandard);
        ASSERT_EQ(S_OK, CoCreateInstance(device->clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(&gcap.pVideoDeviceFilter)))
            << "the rig's devices are not registered in this prefix";
        ASSERT_EQ(S_OK, gcap.pFilterGraph->AddFilter(gcap.pVideoDeviceFilter, L"Device"));
        file_ = TempFile("failed") + ".avi";
        lstrcpynA(gcap.szCaptureFile, file_.c_str(), MAX_PATH);
        gcap.fWantPreview = 0;
        gcap.fCaptureAudio = 0;
    }
    void TearDown() override {
        CloseErrorBox();
        DismantleGraph();
        delete gcap.pBuilder;
        gcap.pBuilder = nullptr;
        SafeRelease(&gcap.pVideoDeviceFilter);
        SafeRelease(&gcap.pFilterGraph);
        DeleteFileA(file_.c_str());
        CoUninitialize();
    }
    std::string file_;
};

// The multiplexer and the file writer are joined to each other only; a
// failed build takes them out of the graph, so the preview that follows
// runs without them and the next build does not add a second pair.
TEST_F(FailedRecordBuild, LeavesNeitherMultiplexerNorFileWriterInTheGraph) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(BuildRecordGraph());
        EXPECT_STREQ("Cannot render video capture stream", szErrorText);
        EXPECT_EQ(std::multiset<std::string>{"Device"}, FilterNames(gcap.pFilterGraph));
        EXPECT_EQ(nullptr, gcap.pMux);
        EXPECT_EQ(nullptr, gcap.pFileSink);
        EXPECT_EQ(0, gcap.fCaptureGraphBuilt);
    }
}

}  // namespace
