// MPEG-2 routing of the graph builder wrapper against the rig: every route
// is judged by the filters and connections the graph holds afterwards. The
// rig's demultiplexer and file dump stand in for the platform's, and its
// MPEG-2 camera, plain capture devices, encoders and multiplexers are listed
// in their categories only for the test that needs them.
#include <windows.h>
#include <dshow.h>
#include <dvdmedia.h>
#include <mmreg.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "graphext/capbuilder.h"
#include "rig/control/rigcontrol.h"
#include "rig/drive/drive.h"

namespace {

using rig::Mpeg2DeviceId;

// Both class ids are written out as values, so the splitting test can create the two filters
// without a CLSID symbol from a library. They differ only in the first field, A0 against A4.
const CLSID kSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Creates a real instance and drops it again, so true means that the class can be loaded and
// built, not merely that a registry key exists. COM must already be initialised on the thread,
// which is why SetUp calls this after CoInitialize.
bool Registered(REFCLSID clsid) {
    ComPtr<IUnknown> probe;
    return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, probe.OutVoid()));
}

// A short label for a filter of the graph, from its class id.
std::string Label(IBaseFilter* f) {
    // Starts as GUID_NULL so that a filter whose GetClassID fails without writing is still
    // compared against a defined value.
    CLSID clsid = GUID_NULL;
    f->GetClassID(&clsid);
    if (IsEqualCLSID(clsid, CLSID_MPEG2Demultiplexer)) return "Demux";
    if (IsEqualCLSID(clsid, CLSID_FileDump)) return "Dump";
    struct Name {
        Mpeg2DeviceId id;
        const char* label;
    } names[] = {
        {Mpeg2DeviceId::Camera, "Camera"},
        {Mpeg2DeviceId::PlainStandard, "PlainStandard"},
        {Mpeg2DeviceId::PlainStandardSpecial, "PlainStandardSpecial"},
        {Mpeg2DeviceId::PlainSpecialB, "PlainSpecialB"},
        {Mpeg2DeviceId::PlainAvStandard, "PlainAvStandard"},
        {Mpeg2DeviceId::PlainAvSpecialA, "PlainAvSpecialA"},
        {Mpeg2DeviceId::EncoderStream, "EncoderStream"},
        {Mpeg2DeviceId::EncoderBusA, "EncoderBusA"},
        {Mpeg2DeviceId::EncoderBusB, "EncoderBusB"},
        {Mpeg2DeviceId::EncoderAv, "EncoderAv"},
        {Mpeg2DeviceId::EncoderElementary, "EncoderElementary"},
        {Mpeg2DeviceId::EncoderRefusing, "EncoderRefusing"},
        {Mpeg2DeviceId::AudioEncoder, "AudioEncoder"},
        {Mpeg2DeviceId::EncoderVideoBusA, "EncoderVideoBusA"},
        {Mpeg2DeviceId::AudioEncoderBusA, "AudioEncoderBusA"},
        {Mpeg2DeviceId::MultiplexerRefusing, "MultiplexerRefusing"},
        {Mpeg2DeviceId::Multiplexer, "Multiplexer"},
    };
    // The match is by class, not by instance: two filters of the same class get the same label.
    // FindMpeg2Device is dereferenced at once, so an id added to the table must be one the rig
    // knows.
    for (const Name& n : names)
        if (IsEqualCLSID(clsid, rig::FindMpeg2Device(n.id)->clsid)) return n.label;
    // A filter the table does not know, such as a decoder or a grabber, still gets a label. It
    // therefore appears in the picture and breaks an exact comparison instead of passing unseen.
    return "other";
}

std::string PinName(IPin* pin) {
    PIN_INFO info = {};
    pin->QueryPinInfo(&info);
    // QueryPinInfo hands back the owning filter with a reference added. Without this Release the
    // filter would outlive the graph, since a name is asked for at both ends of a connection.
    if (info.pFilter) info.pFilter->Release();
    char name[128] = {};
    WideCharToMultiByte(CP_UTF8, 0, info.achName, -1, name, sizeof name, nullptr, nullptr);
    return name;
}

// The filters of a graph by label, and every connection as
// "Up/pin -> Down/pin".
struct GraphPicture {
    // A multiset, because duplicates matter: a second demultiplexer in the graph makes "Demux"
    // count 2 and fails the comparison, where a set would hide it.
    std::multiset<std::string> filters;
    std::set<std::string> connections;
};

GraphPicture Picture(IGraphBuilder* graph) {
    GraphPicture p;
    ComPtr<IEnumFilters> filters;
    // A failure here yields an empty picture, which cannot equal any expectation that names a
    // filter, so the test still fails.
    if (FAILED(graph->EnumFilters(filters.Out()))) return p;
    ComPtr<IBaseFilter> f;
    while (filters->Next(1, f.Out(), nullptr) == S_OK) {
        p.filters.insert(Label(f.Get()));
        ComPtr<IEnumPins> pins;
        if (FAILED(f->EnumPins(pins.Out()))) continue;
        ComPtr<IPin> pin;
        while (pins->Next(1, pin.Out(), nullptr) == S_OK) {
            PIN_DIRECTION dir;
            ComPtr<IPin> peer;
            // Only the output end of a connection is recorded, so a link between two filters is
            // entered once, upstream to downstream. An unconnected pin makes ConnectedTo return
            // something other than S_OK and is skipped.
            if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT || pin->ConnectedTo(peer.Out()) != S_OK)
                continue;
            PIN_INFO info = {};
            peer->QueryPinInfo(&info);
            // Adopt wraps the reference that came with the pin info, the same kind of reference
            // PinName gives back by hand.
            ComPtr<IBaseFilter> down = ComPtr<IBaseFilter>::Adopt(info.pFilter);
            p.connections.insert(Label(f.Get()) + "/" + PinName(pin.Get()) + " -> " + Label(down.Get()) + "/" +
                                 PinName(peer.Get()));
        }
    }
    return p;
}

// Used only behind << in the assertions, where gtest evaluates it on failure alone, so passing
// checks do not pay for building the text.
std::string Describe(const GraphPicture& p) {
    std::string s = "filters:";
    for (const auto& f : p.filters) s += " " + f;
    s += "\nconnections:";
    for (const auto& c : p.connections) s += "\n  " + c;
    return s;
}

// Gives a test a new graph and builder and an empty set of listed devices. Two tests also call
// TearDown and SetUp themselves between rounds, so the pair must stay repeatable and balanced: one
// CoUninitialize for one CoInitialize, and no member left pointing at the previous round's
// objects.
class Mpeg2Route : public ::testing::Test {
protected:
    void SetUp() override {
        // SUCCEEDED rather than S_OK, because CoInitialize returns S_FALSE when the thread is
        // already initialised. That result also has to be matched by a CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        // The test prefix always has them.
        ASSERT_TRUE(Registered(CLSID_MPEG2Demultiplexer) &&
                    Registered(rig::FindMpeg2Device(Mpeg2DeviceId::Camera)->clsid))
            << "the rig's MPEG-2 devices and stand-ins are not registered in this prefix";
        // The listings and the damage setting live in the rig, not in this object. They are reset
        // here as well as in TearDown, so a test starts from empty categories and a whole stream
        // even if an earlier run ended before cleaning up.
        rig::UnlistAllMpeg2Devices();
        rig::WriteMpeg2Damage(rig::Mpeg2Damage::None);
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         graph_.OutVoid()));
        builder_ = new ISampleCaptureGraphBuilder();
        ASSERT_TRUE(builder_->HasInnerBuilder());
        ASSERT_EQ(S_OK, builder_->SetFiltergraph(graph_.Get()));
    }
    void TearDown() override {
        // The graph pointer is null when SetUp stopped at an early assertion. Otherwise the graph
        // is stopped first, so that no streaming thread is still delivering samples while the
        // builder and the filters are taken down.
        if (graph_) {
            ComPtr<IMediaControl> control;
            if (SUCCEEDED(graph_->QueryInterface(IID_IMediaControl, control.OutVoid()))) control->Stop();
        }
        // The builder is a plain owned pointer, not a counted one. It and the graph go before
        // CoUninitialize, because both hold COM objects. Setting the pointer to null keeps a later
        // TearDown from deleting it twice if the next SetUp fails before creating a new one.
        delete builder_;
        builder_ = nullptr;
        graph_.Reset();
        rig::UnlistAllMpeg2Devices();
        rig::WriteMpeg2Damage(rig::Mpeg2Damage::None);
        CoUninitialize();
    }

    // Returns an empty pointer when the device cannot be created. gtest's ASSERT macros need a
    // void function, so failures are only recorded here and callers assert on the result before
    // they use it.
    ComPtr<IBaseFilter> AddDevice(Mpeg2DeviceId id) {
        ComPtr<IBaseFilter> f;
        EXPECT_EQ(S_OK, CoCreateInstance(rig::FindMpeg2Device(id)->clsid, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, f.OutVoid()));
        if (f) {
            EXPECT_EQ(S_OK, graph_->AddFilter(f.Get(), L"Device"));
        }
        return f;
    }
    // A failed ASSERT leaves only this helper, not the calling test. The test is marked as failed
    // but carries on with the devices listed so far.
    void List(REFGUID category, std::initializer_list<Mpeg2DeviceId> ids) {
        for (Mpeg2DeviceId id : ids) ASSERT_EQ(S_OK, rig::ListInCategory(category, id));
    }
    // Maps a null filter to "none", the same word the RouteCase table uses for a member that must
    // be empty.
    std::string Labelled(IBaseFilter* f) { return f ? Label(f) : "none"; }

    ComPtr<IGraphBuilder> graph_;
    ISampleCaptureGraphBuilder* builder_ = nullptr;
};

// A pin that offers MEDIATYPE_Stream / MPEG2_PROGRAM goes straight into the
// sink; no encoder is looked for although one is listed. With a renderer
// given, the demultiplexer gets no outputs.
TEST_F(Mpeg2Route, ProgramStreamPinGoesStraightToTheSink) {
    // The listed encoder gives the check on Encoder() its meaning: with an empty category the
    // member would be null whatever the builder did.
    List(rig::kEncoderCategory, {Mpeg2DeviceId::EncoderStream});
    ComPtr<IBaseFilter> camera = AddDevice(Mpeg2DeviceId::Camera);
    ASSERT_TRUE(camera);
    // The camera is passed as the source and again as the renderer. The picture below still holds
    // just two filters and one connection, so the stream ends in the demultiplexer and nothing is
    // rendered behind it.
    ASSERT_EQ(S_OK, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, camera.Get(), nullptr, camera.Get()));
    const GraphPicture p = Picture(graph_.Get());
    EXPECT_EQ((std::multiset<std::string>{"Camera", "Demux"}), p.filters) << Describe(p);
    EXPECT_EQ((std::set<std::string>{"Camera/Capture -> Demux/MPEG-2 Stream"}), p.connections) << Describe(p);
    EXPECT_EQ(nullptr, builder_->Encoder());
    EXPECT_EQ(nullptr, builder_->Multiplexer());
    ComPtr<IPin> pin;
    // Mpeg2Sink() is the demultiplexer here. A missing "MpegVideo" pin shows that no outputs were
    // made, in contrast to the later test that passes a null renderer and finds both pins.
    EXPECT_NE(S_OK, builder_->Mpeg2Sink()->FindPin(L"MpegVideo", pin.Out()));
}

// One case of the encoder routes: the device, what is listed in the encoder
// and multiplexer categories, and what the graph holds afterwards.
struct RouteCase {
    const char* name;
    Mpeg2DeviceId device;
    std::vector<Mpeg2DeviceId> encoders;
    std::vector<Mpeg2DeviceId> multiplexers;
    // Compared exactly, so another success code such as S_FALSE fails a row that expects S_OK.
    HRESULT result;
    // The entire content of the graph, the device included. A filter that was tried and rejected
    // must therefore be gone again, as EncoderRefusing is in the first row.
    std::multiset<std::string> filters;
    std::set<std::string> connections;
    const char* encoder;      // the encoder kept, "none"
    const char* multiplexer;  // the multiplexer kept, "none"
};

TEST_F(Mpeg2Route, EncoderRoutesFollowTheDevicesMediums) {
    // Rows state the complete end state. In the row with video and audio on a special medium,
    // video runs through EncoderVideoBusA and audio through AudioEncoderBusA, both meet in
    // Multiplexer, and that feeds Demux: five filters and five connections. EncoderStream is
    // listed there too but must not appear, and Encoder() reports the video encoder, not the audio
    // one.
    const RouteCase cases[] = {
        {"standard medium only: the zero-medium path takes the first encoder that connects",
         Mpeg2DeviceId::PlainStandard,
         {Mpeg2DeviceId::EncoderRefusing, Mpeg2DeviceId::EncoderStream},
         {},
         S_OK,
         {"PlainStandard", "EncoderStream", "Demux"},
         {"PlainStandard/Video -> EncoderStream/Video In", "EncoderStream/MPEG-2 Out -> Demux/MPEG-2 Stream"},
         "EncoderStream",
         "none"},
        {"standard then special medium: the encoder on the special medium",
         Mpeg2DeviceId::PlainStandardSpecial,
         {Mpeg2DeviceId::EncoderStream, Mpeg2DeviceId::EncoderBusA},
         {},
         S_OK,
         {"PlainStandardSpecial", "EncoderBusA", "Demux"},
         {"PlainStandardSpecial/Video -> EncoderBusA/Video In", "EncoderBusA/MPEG-2 Out -> Demux/MPEG-2 Stream"},
         "EncoderBusA",
         "none"},
        {"empty encoder category: E_INVALIDARG and the demultiplexer leaves the graph",
         Mpeg2DeviceId::PlainStandard,
         {},
         {},
         E_INVALIDARG,
         {"PlainStandard"},
         {},
         "none",
         "none"},
        {"encoder straight to the demultiplexer takes the audio too; no multiplexer",
         Mpeg2DeviceId::PlainAvStandard,
         {Mpeg2DeviceId::EncoderAv},
         {Mpeg2DeviceId::Multiplexer},
         S_OK,
         {"PlainAvStandard", "EncoderAv", "Demux"},
         {"PlainAvStandard/Video -> EncoderAv/Video In", "PlainAvStandard/Audio -> EncoderAv/Audio In",
          "EncoderAv/MPEG-2 Out -> Demux/MPEG-2 Stream"},
         "EncoderAv",
         "none"},
        {"audio the encoder refuses, no multiplexer: video only, the encoder stays",
         Mpeg2DeviceId::PlainAvStandard,
         {Mpeg2DeviceId::EncoderStream},
         {},
         S_OK,
         {"PlainAvStandard", "EncoderStream", "Demux"},
         {"PlainAvStandard/Video -> EncoderStream/Video In", "EncoderStream/MPEG-2 Out -> Demux/MPEG-2 Stream"},
         "EncoderStream",
         "none"},
        {"video and audio on a special medium: each through the encoder on it, joined by the multiplexer",
         Mpeg2DeviceId::PlainAvSpecialA,
         {Mpeg2DeviceId::EncoderStream, Mpeg2DeviceId::EncoderVideoBusA, Mpeg2DeviceId::AudioEncoderBusA},
         {Mpeg2DeviceId::Multiplexer},
         S_OK,
         {"PlainAvSpecialA", "EncoderVideoBusA", "AudioEncoderBusA", "Multiplexer", "Demux"},
         {"PlainAvSpecialA/Video -> EncoderVideoBusA/Video In", "EncoderVideoBusA/Video Out -> Multiplexer/Video In",
          "PlainAvSpecialA/Audio -> AudioEncoderBusA/Audio In", "AudioEncoderBusA/Audio Out -> Multiplexer/Audio In",
          "Multiplexer/MPEG-2 Out -> Demux/MPEG-2 Stream"},
         "EncoderVideoBusA",
         "Multiplexer"},
        {"elementary outputs: a multiplexer takes both, the refusing one leaves",
         Mpeg2DeviceId::PlainStandard,
         {Mpeg2DeviceId::EncoderElementary},
         {Mpeg2DeviceId::MultiplexerRefusing, Mpeg2DeviceId::Multiplexer},
         S_OK,
         {"PlainStandard", "EncoderElementary", "Multiplexer", "Demux"},
         {"PlainStandard/Video -> EncoderElementary/Video In", "EncoderElementary/Video Out -> Multiplexer/Video In",
          "EncoderElementary/Audio Out -> Multiplexer/Audio In", "Multiplexer/MPEG-2 Out -> Demux/MPEG-2 Stream"},
         "EncoderElementary",
         "Multiplexer"},
        {"only a refusing multiplexer: the encoder is removed and the route fails",
         Mpeg2DeviceId::PlainStandard,
         {Mpeg2DeviceId::EncoderElementary},
         {Mpeg2DeviceId::MultiplexerRefusing},
         E_FAIL,
         {"PlainStandard"},
         {},
         "none",
         "none"},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp before the body, so the first call here undoes that one, and
        // gtest's own TearDown closes the last round. The eight rows thus make nine balanced
        // pairs. The COM pointers of a round are loop locals and are released before the next
        // TearDown reaches CoUninitialize.
        TearDown();
        SetUp();
        for (Mpeg2DeviceId id : c.encoders) List(rig::kEncoderCategory, {id});
        for (Mpeg2DeviceId id : c.multiplexers) List(rig::kMultiplexerCategory, {id});
        ComPtr<IBaseFilter> device = AddDevice(c.device);
        // A fatal failure ends the whole test, so later rows do not run. The EXPECT checks below
        // let the remaining rows go on.
        ASSERT_TRUE(device);
        EXPECT_EQ(c.result, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, device.Get(), nullptr, device.Get()));
        const GraphPicture p = Picture(graph_.Get());
        EXPECT_EQ(c.filters, p.filters) << Describe(p);
        EXPECT_EQ(c.connections, p.connections) << Describe(p);
        // Labelled returns a std::string, so the table's const char* is compared by its text and
        // not by its address.
        EXPECT_EQ(c.encoder, Labelled(builder_->Encoder()));
        EXPECT_EQ(c.multiplexer, Labelled(builder_->Multiplexer()));
        // In the rows that fail, Demux is missing from the graph but still held by the builder.
        // The label comes from the filter itself, so it works outside a graph.
        EXPECT_EQ("Demux", Labelled(builder_->Mpeg2Sink())) << "the sink is kept whatever happened";
    }
}

// A device whose only pin is on a medium no listed encoder has: the encoder
// comes from the filter mapper's search by that medium.
TEST_F(Mpeg2Route, SpecialOnlyMediumFindsItsEncoderThroughTheFilterMapper) {
    // Neither listed encoder is the expected one. EncoderBusB is in no category here, so finding
    // it in the graph means that it did not come from the category list.
    List(rig::kEncoderCategory, {Mpeg2DeviceId::EncoderStream, Mpeg2DeviceId::EncoderBusA});
    ComPtr<IBaseFilter> device = AddDevice(Mpeg2DeviceId::PlainSpecialB);
    ASSERT_TRUE(device);
    EXPECT_EQ(S_OK, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, device.Get(), nullptr, device.Get()));
    const GraphPicture p = Picture(graph_.Get());
    EXPECT_EQ((std::multiset<std::string>{"PlainSpecialB", "EncoderBusB", "Demux"}), p.filters) << Describe(p);
    EXPECT_EQ("EncoderBusB", Labelled(builder_->Encoder()));
}

// A failed build leaves its demultiplexer in the member; the next build uses
// that same filter (back in the graph) until ReleaseFilters drops it.
TEST_F(Mpeg2Route, SinkOfAFailedBuildServesTheNextUntilReleased) {
    // Nothing is listed yet, so the first build fails with E_INVALIDARG, like the row with the
    // empty encoder category.
    ComPtr<IBaseFilter> device = AddDevice(Mpeg2DeviceId::PlainStandard);
    ASSERT_TRUE(device);
    ASSERT_EQ(E_INVALIDARG, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, device.Get(), nullptr, device.Get()));
    // Holding the filter here keeps its address from being used again by a new object, so the
    // pointer comparison after the second build proves that it is the same filter.
    ComPtr<IBaseFilter> first(builder_->Mpeg2Sink());
    ASSERT_TRUE(first);

    List(rig::kEncoderCategory, {Mpeg2DeviceId::EncoderStream});
    ASSERT_EQ(S_OK, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, device.Get(), nullptr, device.Get()));
    EXPECT_EQ(first.Get(), builder_->Mpeg2Sink());
    const GraphPicture p = Picture(graph_.Get());
    // The count would be 2 if the second build had added another demultiplexer beside the kept
    // one, and 0 if it had not put the old one back.
    EXPECT_EQ(1u, p.filters.count("Demux")) << Describe(p);
    EXPECT_EQ(1u, p.connections.count("EncoderStream/MPEG-2 Out -> Demux/MPEG-2 Stream")) << Describe(p);

    builder_->ReleaseFilters();
    EXPECT_EQ(nullptr, builder_->Mpeg2Sink());
    EXPECT_EQ(nullptr, builder_->Encoder());
}

// Without a renderer the demultiplexer gets its two outputs with exactly
// the media types and format blocks the route needs, mapped to 0xE0 / 0xC0.
TEST_F(Mpeg2Route, DemultiplexerOutputsCarryTheirExactTypes) {
    ComPtr<IBaseFilter> camera = AddDevice(Mpeg2DeviceId::Camera);
    ASSERT_TRUE(camera);
    // Rendering MPEG-2 video needs a decoder, which this platform may lack;
    // the outputs are made either way.
    builder_->RenderStream(nullptr, &MEDIATYPE_Stream, camera.Get(), nullptr, nullptr);
    // A borrowed pointer: the builder keeps the filter alive, so it must not be released here or
    // used after ReleaseFilters.
    IBaseFilter* demux = builder_->Mpeg2Sink();
    ASSERT_TRUE(demux);

    ComPtr<IPin> video, audio;
    ASSERT_EQ(S_OK, demux->FindPin(L"MpegVideo", video.Out()));
    ASSERT_EQ(S_OK, demux->FindPin(L"MpegAudio", audio.Out()));
    // ASSERT inside the lambda leaves only the lambda, hence the out parameter and the null checks
    // after the calls. Next may take a null count because a single type is asked for. The caller
    // owns the returned type and its format block.
    auto firstType = [](IPin* pin, AM_MEDIA_TYPE** mt) {
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(S_OK, pin->EnumMediaTypes(types.Out()));
        ASSERT_EQ(S_OK, types->Next(1, mt, nullptr));
    };
    AM_MEDIA_TYPE* vt = nullptr;
    firstType(video.Get(), &vt);
    ASSERT_TRUE(vt);
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, vt->majortype));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_MPEG2_VIDEO, vt->subtype));
    EXPECT_TRUE(IsEqualGUID(FORMAT_MPEG2Video, vt->formattype));
    EXPECT_EQ(TRUE, vt->bFixedSizeSamples);
    EXPECT_EQ(FALSE, vt->bTemporalCompression);
    EXPECT_EQ(0u, vt->lSampleSize);
    // The fixed part of MPEG2VIDEOINFO takes 132 bytes up to dwSequenceHeader, and the sequence
    // header adds 86: 132 + 86 = 218. This is an ASSERT because the fields and header bytes read
    // below lie inside that block.
    ASSERT_EQ(218u, vt->cbFormat);
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(vt->pbFormat);
    EXPECT_EQ(720, info->hdr.rcSource.right);
    EXPECT_EQ(480, info->hdr.rcSource.bottom);
    EXPECT_EQ(4000000u, info->hdr.dwBitRate);
    // In units of 100 ns: 10,000,000 / 333,667 gives about 29.97 pictures a second.
    EXPECT_EQ(333667, info->hdr.AvgTimePerFrame);
    EXPECT_EQ(4u, info->hdr.dwPictAspectRatioX);
    EXPECT_EQ(3u, info->hdr.dwPictAspectRatioY);
    EXPECT_EQ(40u, info->hdr.bmiHeader.biSize);
    EXPECT_EQ(720, info->hdr.bmiHeader.biWidth);
    EXPECT_EQ(480, info->hdr.bmiHeader.biHeight);
    EXPECT_EQ(0, info->hdr.bmiHeader.biPlanes);
    EXPECT_EQ(2000, info->hdr.bmiHeader.biXPelsPerMeter);
    EXPECT_EQ(53031, info->hdr.bmiHeader.biYPelsPerMeter);
    EXPECT_EQ(0x0006F498u, info->dwStartTimeCode);
    EXPECT_EQ(86u, info->cbSequenceHeader);
    EXPECT_EQ(2u, info->dwProfile);
    EXPECT_EQ(2u, info->dwLevel);
    // The member is declared as a one-element DWORD array but holds cbSequenceHeader bytes, so it
    // is read through a byte pointer.
    const BYTE* seq = reinterpret_cast<const BYTE*>(info->dwSequenceHeader);
    const BYTE seqStart[] = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0x09, 0xC4, 0x23, 0x81};
    const BYTE seqEnd[] = {0x21, 0x00, 0x00, 0x01, 0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(seq, seqStart, sizeof seqStart));
    // Compares the tail: 86 - 11 = 75, so bytes 75 to 85. Together with the first 12 bytes this
    // pins both ends of the header; the 63 bytes between are not compared.
    EXPECT_EQ(0, memcmp(seq + 86 - sizeof seqEnd, seqEnd, sizeof seqEnd));
    // The format block is a separate allocation reached through the type, so it has to be freed
    // first.
    CoTaskMemFree(vt->pbFormat);
    CoTaskMemFree(vt);

    AM_MEDIA_TYPE* at = nullptr;
    firstType(audio.Get(), &at);
    ASSERT_TRUE(at);
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Audio, at->majortype));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_MPEG2_AUDIO, at->subtype));
    EXPECT_TRUE(IsEqualGUID(FORMAT_WaveFormatEx, at->formattype));
    // An 18-byte WAVEFORMATEX plus the 22 extra bytes announced in cbSize.
    ASSERT_EQ(40u, at->cbFormat);
    const auto* wave = reinterpret_cast<const MPEG1WAVEFORMAT*>(at->pbFormat);
    EXPECT_EQ(0x0050, wave->wfx.wFormatTag);
    EXPECT_EQ(2, wave->wfx.nChannels);
    EXPECT_EQ(48000u, wave->wfx.nSamplesPerSec);
    // Agrees with the header's bit rate: 256000 / 8 = 32000. The block size follows as well: a
    // Layer II frame of 1152 samples lasts 24 ms at 48000 Hz, and 32000 * 0.024 = 768 bytes.
    EXPECT_EQ(32000u, wave->wfx.nAvgBytesPerSec);
    EXPECT_EQ(768, wave->wfx.nBlockAlign);
    EXPECT_EQ(22, wave->wfx.cbSize);
    EXPECT_EQ(2, wave->fwHeadLayer);
    EXPECT_EQ(256000u, wave->dwHeadBitrate);
    EXPECT_EQ(1, wave->fwHeadMode);
    EXPECT_EQ(1, wave->fwHeadModeExt);
    EXPECT_EQ(1, wave->wHeadEmphasis);
    EXPECT_EQ(0x001C, wave->fwHeadFlags);
    CoTaskMemFree(at->pbFormat);
    CoTaskMemFree(at);
}

// Counts what reaches one demultiplexer output.
class Counter final : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // Hands out the object without counting, since AddRef and Release keep no count here.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed values that never reach zero: references do not control the lifetime. The object must
    // therefore outlive any filter that holds it, which its static storage in the test provides.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
    // Runs on a streaming thread while the test thread waits, hence the atomic counters.
    STDMETHODIMP BufferCB(double, BYTE* data, long size) override {
        ++samples;
        // Keeps the first four bytes of the first buffer that has that many. If a 3-byte buffer
        // came first, it would count as a sample but leave head to the next one. The flag is set
        // after the copy, so head is complete once started reads true.
        if (size >= 4 && !started) {
            memcpy(head, data, 4);
            started = true;
        }
        bytes += size;
        return S_OK;
    }
    std::atomic<long> samples{0};
    std::atomic<long long> bytes{0};
    std::atomic<bool> started{false};
    BYTE head[4] = {};
};

// The camera's program stream, whole, cut mid-packet or with garbage, is
// split onto the outputs: video starts with its sequence header, audio with
// an MPEG audio frame sync, and damage costs packets, never the process.
TEST_F(Mpeg2Route, DemultiplexerSplitsTheCamerasStreamWholeCutOrDamaged) {
    for (rig::Mpeg2Damage damage : {rig::Mpeg2Damage::None, rig::Mpeg2Damage::Cut, rig::Mpeg2Damage::Garbage}) {
        SCOPED_TRACE(static_cast<int>(damage));
        TearDown();
        SetUp();
        // Has to follow SetUp, which puts the setting back to None, and come before the graph
        // runs.
        rig::WriteMpeg2Damage(damage);
        ComPtr<IBaseFilter> camera = AddDevice(Mpeg2DeviceId::Camera);
        ASSERT_TRUE(camera);
        ASSERT_EQ(S_OK, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, camera.Get(), nullptr, camera.Get()));
        ComPtr<IMpeg2Demultiplexer> demux;
        ASSERT_EQ(S_OK, builder_->Mpeg2Sink()->QueryInterface(IID_IMpeg2Demultiplexer, demux.OutVoid()));
        static Counter counters[2];  // outlives the grabbers that point at it
        for (Counter& c : counters) {
            c.samples = 0;
            c.bytes = 0;
            // Clearing the flag is what lets the next round's first buffer overwrite head, which
            // is not cleared itself.
            c.started = false;
        }
        // Builds one branch per stream, 0 for video and 1 for audio: demultiplexer output, then
        // grabber, then null renderer. The RenderStream call above was given a renderer, so the
        // demultiplexer had no outputs of its own yet.
        for (int i = 0; i < 2; ++i) {
            AM_MEDIA_TYPE mt = {};
            mt.majortype = i == 0 ? MEDIATYPE_Video : MEDIATYPE_Audio;
            mt.subtype = i == 0 ? MEDIASUBTYPE_MPEG2_VIDEO : MEDIASUBTYPE_MPEG2_AUDIO;
            ComPtr<IPin> out;
            ASSERT_EQ(S_OK, demux->CreateOutputPin(&mt, const_cast<LPWSTR>(i == 0 ? L"V" : L"A"), out.Out()));
            ComPtr<IMPEG2StreamIdMap> map;
            ASSERT_EQ(S_OK, out->QueryInterface(IID_IMPEG2StreamIdMap, map.OutVoid()));
            // The id selects which packets of the program stream reach this pin. Mapping them as
            // an elementary stream is what the head checks at the end rely on: samples start with
            // video or audio data, not with a packet header.
            ASSERT_EQ(S_OK, map->MapStreamId(i == 0 ? 0xE0 : 0xC0, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0));
            ComPtr<IBaseFilter> grabber, sink;
            ASSERT_EQ(S_OK, CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             grabber.OutVoid()));
            ASSERT_EQ(S_OK,
                      CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, sink.OutVoid()));
            ASSERT_EQ(S_OK, graph_->AddFilter(grabber.Get(), i == 0 ? L"Video grabber" : L"Audio grabber"));
            ASSERT_EQ(S_OK, graph_->AddFilter(sink.Get(), i == 0 ? L"Video sink" : L"Audio sink"));
            ComPtr<ISampleGrabber> grab;
            ASSERT_EQ(S_OK, grabber->QueryInterface(IID_ISampleGrabber, grab.OutVoid()));
            // The 1 selects BufferCB, so the counter receives a pointer and a length; SampleCB is
            // not used.
            grab->SetCallback(&counters[i], 1);
            ComPtr<IPin> in, grabOut, sinkIn;
            ComPtr<IEnumPins> pins;
            grabber->EnumPins(pins.Out());
            ComPtr<IPin> pin;
            // The grabber has one pin in each direction, so sorting by direction finds both
            // without relying on their order or names.
            while (pins->Next(1, pin.Out(), nullptr) == S_OK) {
                PIN_DIRECTION d;
                pin->QueryDirection(&d);
                (d == PINDIR_INPUT ? in : grabOut) = pin;
            }
            sink->EnumPins(pins.Out());
            ASSERT_EQ(S_OK, pins->Next(1, sinkIn.Out(), nullptr));
            // ConnectDirect never inserts filters in between, so the grabber sees exactly what the
            // demultiplexer's pin delivers.
            ASSERT_EQ(S_OK, graph_->ConnectDirect(out.Get(), in.Get(), nullptr));
            ASSERT_EQ(S_OK, graph_->ConnectDirect(grabOut.Get(), sinkIn.Get(), nullptr));
        }
        // The samples are counted as they come, not rendered on time.
        ComPtr<IMediaFilter> timing;
        ASSERT_EQ(S_OK, graph_->QueryInterface(IID_IMediaFilter, timing.OutVoid()));
        timing->SetSyncSource(nullptr);
        ComPtr<IMediaControl> control;
        ASSERT_EQ(S_OK, graph_->QueryInterface(IID_IMediaControl, control.OutVoid()));
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        // The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, or 512 ms.
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 3000) Sleep(50);
        // Stopping before the checks ends delivery, so the plain head bytes are no longer being
        // written when they are read.
        control->Stop();
        // Packets of about 25 pictures and 12 audio packets a second reach
        // their pins; damage costs some of them.
        EXPECT_GT(counters[0].samples.load(), 30);
        // Three seconds at the rates above would bring about 75 video and 36 audio samples. The
        // limits of 30 and 15 leave room for a slow start and for packets lost to damage.
        EXPECT_GT(counters[1].samples.load(), 15);
        // Only the whole stream is checked for its first bytes, because damage may cost the packet
        // that would have come first.
        if (damage == rig::Mpeg2Damage::None) {
            const BYTE sequence[] = {0x00, 0x00, 0x01, 0xB3};
            EXPECT_EQ(0, memcmp(counters[0].head, sequence, 4));
            EXPECT_EQ(0xFF, counters[1].head[0]);
            // An MPEG audio frame starts with eleven set bits: all of the first byte and the top
            // three of the second. The mask drops the lower five bits, so 0xFD passes as 0xE0.
            EXPECT_EQ(0xE0, counters[1].head[1] & 0xE0);
        }
    }
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector, which
// the callers' size checks then reject.
std::vector<BYTE> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<BYTE>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The MPEG-2 capture file: SetOutputFileName puts the dump filter in the
// graph and hands out its file sink; the camera's stream goes straight into
// it, and the file holds exactly the bytes the camera handed on.
TEST_F(Mpeg2Route, DumpFileHoldsExactlyTheDeliveredBytes) {
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    const std::string file = std::string(dir) + "tessarin-mpeg2-dump.mpg";
    WCHAR wide[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, file.c_str(), -1, wide, MAX_PATH);

    ComPtr<IBaseFilter> camera = AddDevice(Mpeg2DeviceId::Camera);
    ASSERT_TRUE(camera);
    // A marker address that is only compared, never dereferenced. If the call wrote anything to
    // this output, even null, the check below would notice.
    IBaseFilter* mux = reinterpret_cast<IBaseFilter*>(0x1);  // must stay untouched
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(S_OK, builder_->SetOutputFileName(&MEDIASUBTYPE_Mpeg2File, wide, &mux, sink.Out()));
    EXPECT_EQ(reinterpret_cast<IBaseFilter*>(0x1), mux);
    ComPtr<IBaseFilter> dump;
    ASSERT_EQ(S_OK, sink->QueryInterface(IID_IBaseFilter, dump.OutVoid()));
    // The file sink handed out and the filter the builder keeps are the same object, so the
    // capture can be rendered into either pointer.
    EXPECT_EQ(dump.Get(), builder_->Mpeg2Sink());
    sink.Reset();  // the graph and the member keep the filter
    ASSERT_EQ(S_OK, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, camera.Get(), nullptr, dump.Get()));
    const GraphPicture p = Picture(graph_.Get());
    EXPECT_EQ((std::set<std::string>{"Camera/Capture -> Dump/Input"}), p.connections) << Describe(p);

    ComPtr<IMediaControl> control;
    ASSERT_EQ(S_OK, graph_->QueryInterface(IID_IMediaControl, control.OutVoid()));
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 2000) Sleep(50);
    // Stopped before both sides are read, so that the camera's totals and the file no longer
    // change while they are compared.
    ASSERT_TRUE(SUCCEEDED(control->Stop()));
    const rig::Mpeg2Delivery delivered = rig::ReadMpeg2Delivery();
    const std::vector<BYTE> bytes = ReadFile(file);
    DeleteFileA(file.c_str());
    // Guards against an empty success: with nothing delivered and an empty file, the size
    // comparison below would pass as 0 == 0.
    EXPECT_GT(delivered.bytes, 100000u);
    EXPECT_EQ(delivered.bytes, bytes.size());
    EXPECT_EQ(delivered.crc, rig::Crc32(bytes.data(), bytes.size()));
}

// A dump file on a drive that fills up: the filter tells the graph
// EC_ERRORABORT with the disk-full error and keeps what reached the disk,
// which is what the camera handed on. The drive is a 1 MB tmpfs given to
// Wine as T:.
TEST_F(Mpeg2Route, DumpOnAFullDriveAbortsWithTheDiskFullError) {
    // The process id keeps the mount points of different runs apart.
    const std::string point = "/tmp/tessarin-mpeg2-full-" + std::to_string(GetCurrentProcessId());
    // The steps are joined with &&, so the final word is printed only if the directory, the mount
    // and the drive link all succeeded. The assertion looks for that word in the output.
    const std::string mounted = tdrive::RunHost("mkdir -p " + point + " && mount -t tmpfs -o size=1m tmpfs " + point +
                                                " && ln -sfn " + point + " $WINEPREFIX/dosdevices/t: && echo mounted");
    ASSERT_NE(std::string::npos, mounted.find("mounted")) << mounted;
    // Created only once the mount is confirmed, its destructor then cleans up on every later way
    // out of the test, a failed ASSERT included. Its commands are joined with semicolons, so one
    // that fails does not hold back the rest.
    struct Unmount {
        std::string point;
        ~Unmount() {
            tdrive::RunHost("rm -f $WINEPREFIX/dosdevices/t: ; umount " + point + " ; rmdir " + point + " ; echo");
        }
    } unmount{point};

    ComPtr<IBaseFilter> camera = AddDevice(Mpeg2DeviceId::Camera);
    ASSERT_TRUE(camera);
    IBaseFilter* mux = nullptr;
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(S_OK, builder_->SetOutputFileName(&MEDIASUBTYPE_Mpeg2File, L"T:\\dump.mpg", &mux, sink.Out()));
    ASSERT_EQ(S_OK, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, camera.Get(), nullptr, builder_->Mpeg2Sink()));
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(S_OK, graph_->QueryInterface(IID_IMediaEvent, events.OutVoid()));
    ComPtr<IMediaControl> control;
    ASSERT_EQ(S_OK, graph_->QueryInterface(IID_IMediaControl, control.OutVoid()));
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool aborted = false;
    // Waits up to 20 seconds in steps of at most 100 ms. A timed-out GetEvent goes round again,
    // and events other than the abort are read, freed and passed over.
    for (DWORD start = GetTickCount(); !aborted && GetTickCount() - start < 20000;) {
        if (events->GetEvent(&code, &p1, &p2, 100) != S_OK) continue;
        aborted = code == EC_ERRORABORT;
        if (aborted) {
            // The first parameter of EC_ERRORABORT carries the HRESULT of the failure in a
            // pointer-sized integer, hence the cast back.
            EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), static_cast<HRESULT>(p1));
        }
        // Each event that was fetched is freed, the abort included, because its parameters may own
        // memory.
        events->FreeEventParams(code, p1, p2);
    }
    control->Stop();
    ASSERT_TRUE(aborted) << "no EC_ERRORABORT";
    const rig::Mpeg2Delivery delivered = rig::ReadMpeg2Delivery();
    const std::vector<BYTE> bytes = ReadFile("T:\\dump.mpg");
    // The file may be longer than the delivered count, so only its first delivered.bytes are
    // checked. This is an ASSERT because the checksum below reads that many bytes from the buffer.
    ASSERT_GE(bytes.size(), delivered.bytes);
    // Shows that the drive really took data before it filled up: the 1 MB file system holds
    // 1,048,576 bytes, so nearly half of it must have been delivered.
    EXPECT_GT(delivered.bytes, 500000u);
    EXPECT_EQ(delivered.crc, rig::Crc32(bytes.data(), delivered.bytes)) << "the file does not hold what was delivered";
}

}  // namespace
