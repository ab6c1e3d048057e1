// The graph builder wrapper against the platform's own builder: ordinary
// requests come back exactly as the platform answers them, the two MPEG-2
// paths check their arguments first, and the auxiliary filters can be
// dropped at any time.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "graphext/capbuilder.h"

namespace {

const CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

class CaptureBuilder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&graph_)));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_ALL, IID_ICaptureGraphBuilder2,
                                         reinterpret_cast<void**>(&platform_)));
        ASSERT_EQ(S_OK, platform_->SetFiltergraph(graph_));
        builder_ = new ISampleCaptureGraphBuilder();
        ASSERT_TRUE(builder_->HasInnerBuilder());
        ASSERT_EQ(S_OK, builder_->SetFiltergraph(graph_));
    }
    void TearDown() override {
        delete builder_;
        if (platform_) platform_->Release();
        if (graph_) graph_->Release();
        CoUninitialize();
    }
    IGraphBuilder* graph_ = nullptr;
    ICaptureGraphBuilder2* platform_ = nullptr;
    ISampleCaptureGraphBuilder* builder_ = nullptr;
};

TEST_F(CaptureBuilder, StartsEmptyAndDropsItsFiltersAsOftenAsAsked) {
    EXPECT_EQ(nullptr, builder_->Mpeg2Sink());
    EXPECT_EQ(224u, builder_->VideoStreamId());
    EXPECT_EQ(192u, builder_->AudioStreamId());
    builder_->ReleaseFilters();
    builder_->ReleaseFilters();
    EXPECT_EQ(nullptr, builder_->Mpeg2Sink());
}

TEST_F(CaptureBuilder, GivesBackTheGraphItWasGiven) {
    IGraphBuilder* got = nullptr;
    ASSERT_EQ(S_OK, builder_->GetFiltergraph(&got));
    EXPECT_EQ(graph_, got);
    got->Release();
}

// Whatever the platform answers, success codes and failures alike, is what
// the caller sees.
TEST_F(CaptureBuilder, OrdinaryRequestsReturnThePlatformsAnswer) {
    IBaseFilter* renderer = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void**>(&renderer)));
    ASSERT_EQ(S_OK, graph_->AddFilter(renderer, L"Null"));
    const GUID* types[] = {nullptr, &MEDIATYPE_Video};
    for (const GUID* type : types) {
        EXPECT_EQ(platform_->RenderStream(&PIN_CATEGORY_PREVIEW, type, renderer, nullptr, nullptr),
                  builder_->RenderStream(&PIN_CATEGORY_PREVIEW, type, renderer, nullptr, nullptr));
    }
    IAMStreamConfig* config = nullptr;
    IAMStreamConfig* direct = nullptr;
    EXPECT_EQ(platform_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, renderer, IID_IAMStreamConfig,
                                       reinterpret_cast<void**>(&direct)),
              builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, renderer, IID_IAMStreamConfig,
                                      reinterpret_cast<void**>(&config)));
    if (config) config->Release();
    if (direct) direct->Release();
    IBaseFilter* mux = nullptr;
    IFileSinkFilter* sink = nullptr;
    IBaseFilter* directMux = nullptr;
    IFileSinkFilter* directSink = nullptr;
    EXPECT_EQ(platform_->SetOutputFileName(&MEDIASUBTYPE_Avi, L"C:\\unused.avi", &directMux, &directSink),
              builder_->SetOutputFileName(&MEDIASUBTYPE_Avi, L"C:\\unused.avi", &mux, &sink));
    for (IUnknown* u : {static_cast<IUnknown*>(mux), static_cast<IUnknown*>(sink), static_cast<IUnknown*>(directMux),
                        static_cast<IUnknown*>(directSink)})
        if (u) u->Release();
    renderer->Release();
}

TEST_F(CaptureBuilder, OutputFileNeedsEveryArgumentBeforeAnythingIsAsked) {
    IBaseFilter* mux = nullptr;
    IFileSinkFilter* sink = nullptr;
    struct Case {
        const GUID* type;
        LPCOLESTR file;
        IBaseFilter** ppf;
        IFileSinkFilter** ppSink;
    } cases[] = {
        {nullptr, L"a.avi", &mux, &sink},
        {&MEDIASUBTYPE_Avi, nullptr, &mux, &sink},
        {&MEDIASUBTYPE_Avi, L"a.avi", nullptr, &sink},
        {&MEDIASUBTYPE_Avi, L"a.avi", &mux, nullptr},
        {&MEDIASUBTYPE_Mpeg2File, L"a.mpg", &mux, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(E_INVALIDARG, builder_->SetOutputFileName(c.type, c.file, c.ppf, c.ppSink));
    EXPECT_EQ(nullptr, mux);
    EXPECT_EQ(nullptr, sink);
}

// A machine without the file dump filter, for this process only: a class
// object of the process for the filter's class id, which creates nothing and
// answers as an unregistered class does. The process's own class objects
// come before the registry, so the filter the test prefix registers stays
// out of reach while this lives.
class FileDumpUnavailable : public IClassFactory {
public:
    FileDumpUnavailable() {
        hr_ = CoRegisterClassObject(CLSID_FileDump, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
    }
    ~FileDumpUnavailable() {
        if (hr_ == S_OK) CoRevokeClassObject(cookie_);
    }
    HRESULT Registered() const { return hr_; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Lives on the test's stack, past its revocation.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return REGDB_E_CLASSNOTREG;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    HRESULT hr_ = E_FAIL;
    DWORD cookie_ = 0;
};

TEST_F(CaptureBuilder, Mpeg2FileWithoutTheDumpFilterReportsItAndKeepsNothing) {
    FileDumpUnavailable unavailable;
    ASSERT_EQ(S_OK, unavailable.Registered());
    IUnknown* probe = nullptr;
    const HRESULT created =
        CoCreateInstance(CLSID_FileDump, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&probe));
    if (probe) probe->Release();
    ASSERT_EQ(REGDB_E_CLASSNOTREG, created) << "the file dump filter is still within reach";

    IBaseFilter* mux = reinterpret_cast<IBaseFilter*>(0x1);  // must stay untouched
    IFileSinkFilter* sink = nullptr;
    const HRESULT hr = builder_->SetOutputFileName(&MEDIASUBTYPE_Mpeg2File, L"C:\\unused.mpg", &mux, &sink);
    EXPECT_EQ(created, hr);
    EXPECT_EQ(reinterpret_cast<IBaseFilter*>(0x1), mux);
    EXPECT_EQ(nullptr, sink);
    EXPECT_EQ(nullptr, builder_->Mpeg2Sink());
}

// Slot of a virtual operation in the object's table, read from the
// operation's member pointer (in this compiler's ABI a virtual one holds
// 1 + its byte offset in the table); -1 for an operation that is not virtual.
template <class F>
long SlotOf(F member) {
    static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t), "member pointers of two words");
    std::uintptr_t words[2];
    std::memcpy(words, &member, sizeof words);
    if ((words[0] & 1) == 0) return -1;
    return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// The operations sit in the table in alphabetical order from the first
// slot; nothing, the destructor included, comes before them.
TEST(CaptureBuilderLayout, OperationsTakeTheirSlotsInAlphabeticalOrder) {
    using B = ISampleCaptureGraphBuilder;
    EXPECT_EQ(0, SlotOf(&B::AllocCapFile));
    EXPECT_EQ(1, SlotOf(&B::ControlStream));
    EXPECT_EQ(2, SlotOf(&B::CopyCaptureFile));
    EXPECT_EQ(3, SlotOf(&B::FindInterface));
    EXPECT_EQ(4, SlotOf(&B::FindPin));
    EXPECT_EQ(5, SlotOf(&B::GetFiltergraph));
    EXPECT_EQ(6, SlotOf(&B::RenderStream));
    EXPECT_EQ(7, SlotOf(&B::SetFiltergraph));
    EXPECT_EQ(8, SlotOf(&B::SetOutputFileName));
    EXPECT_EQ(-1, SlotOf(&B::ReleaseFilters));
}

TEST_F(CaptureBuilder, Mpeg2StreamFromSomethingThatIsNoFilterIsRefused) {
    EXPECT_EQ(E_INVALIDARG, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, graph_, nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, builder_->RenderStream(nullptr, &MEDIATYPE_Stream, nullptr, nullptr, nullptr));
}

}  // namespace
