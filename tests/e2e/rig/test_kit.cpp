// The filter kit's input pins and stream configuration, seen through the
// rig's own filters: the stand-ins' input pins and the cameras' and the
// microphone's IAMStreamConfig.
#include "rig_fixture.h"

#include <mmreg.h>

#include <cstring>
#include <string>
#include <vector>

#include "rig/filterkit/mediatype.h"

using rigcheck::ComPtr;

namespace rigtest {
namespace {

using KitTest = RigTest;

// {301056D0-6DFF-11D2-9EEB-006008039E37}
const CLSID kMjpegDecompressor = {0x301056d0, 0x6dff, 0x11d2, {0x9e, 0xeb, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// A media type over a format block the caller owns.
AM_MEDIA_TYPE TypeOver(const GUID& major, const GUID& subtype, const GUID& formatType, void* format, ULONG size) {
    // The braces zero the fields not set here, so pUnk stays null. The result only borrows the
    // format block: the header must outlive every use of the type, and the type must not go
    // through FreeMediaType, which would free memory the caller owns.
    AM_MEDIA_TYPE mt{};
    mt.majortype = major;
    mt.subtype = subtype;
    mt.formattype = formatType;
    mt.cbFormat = size;
    mt.pbFormat = static_cast<BYTE*>(format);
    return mt;
}

// A video media type over a header the caller owns.
AM_MEDIA_TYPE VideoType(const GUID& subtype, VIDEOINFOHEADER* vih, int w, int h, WORD bits) {
    // Clearing the header also leaves AvgTimePerFrame at 0, an open frame interval, until a caller
    // fills it in.
    ZeroMemory(vih, sizeof *vih);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = w;
    vih->bmiHeader.biHeight = h;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = bits;
    // For subtypes built from a FourCC, the GUID's first field is the FourCC itself, which is what
    // biCompression wants. RGB24 is not such a subtype and needs BI_RGB.
    vih->bmiHeader.biCompression = IsEqualGUID(subtype, MEDIASUBTYPE_RGB24) ? BI_RGB : subtype.Data1;
    // Multiplying before dividing keeps 12-bit formats exact: 640 x 480 x 12 / 8 gives 460800
    // bytes, and 16 x 16 x 24 / 8 gives 768.
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(w * h * bits / 8);
    return TypeOver(MEDIATYPE_Video, subtype, FORMAT_VideoInfo, vih, sizeof *vih);
}

// Builds a PCM type over the caller's wfx with the derived fields kept consistent: 44100 Hz, 2
// channels and 16 bits give a block of 4 bytes and 176400 bytes per second. As with the video
// types, wfx must outlive the result.
AM_MEDIA_TYPE PcmType(WAVEFORMATEX* wfx, DWORD rate, WORD channels, WORD bits) {
    ZeroMemory(wfx, sizeof *wfx);
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = channels;
    wfx->nSamplesPerSec = rate;
    wfx->wBitsPerSample = bits;
    wfx->nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx->nAvgBytesPerSec = rate * wfx->nBlockAlign;
    return TypeOver(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, wfx, sizeof *wfx);
}

// The values a format choice is about: the kind and size (or rate and
// channels) and the frame interval.
bool SameChoice(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b) {
    // Once the format types are known to match, a's alone decides how both blocks are read.
    // Anything but FORMAT_WaveFormatEx is read as a VIDEOINFOHEADER, so callers must pass audio or
    // FORMAT_VideoInfo types with non-null blocks.
    if (!IsEqualGUID(a->subtype, b->subtype) || !IsEqualGUID(a->formattype, b->formattype)) return false;
    if (IsEqualGUID(a->formattype, FORMAT_WaveFormatEx)) {
        const auto* x = reinterpret_cast<const WAVEFORMATEX*>(a->pbFormat);
        const auto* y = reinterpret_cast<const WAVEFORMATEX*>(b->pbFormat);
        // Sample width is not compared, so two types differing only in bits per sample count as
        // the same choice.
        return x->nSamplesPerSec == y->nSamplesPerSec && x->nChannels == y->nChannels;
    }
    const auto* x = reinterpret_cast<const VIDEOINFOHEADER*>(a->pbFormat);
    const auto* y = reinterpret_cast<const VIDEOINFOHEADER*>(b->pbFormat);
    return x->bmiHeader.biWidth == y->bmiHeader.biWidth && x->bmiHeader.biHeight == y->bmiHeader.biHeight &&
           x->AvgTimePerFrame == y->AvgTimePerFrame;
}

// Returns the pin's id as a narrow string. QueryId allocates the wide string for its caller, hence
// the CoTaskMemFree. A failure yields "?", which matches no expected pin name, so the comparison
// in the test reports it.
std::string PinId(IPin* pin) {
    LPWSTR id = nullptr;
    if (FAILED(pin->QueryId(&id))) return "?";
    std::string s = rigcheck::Narrow(id);
    CoTaskMemFree(id);
    return s;
}

TEST_F(KitTest, StandInInputPinsFollowTheConnectionAndStreamingRules) {
    // The media types below point into these headers, so they are declared here to stay alive
    // through both cases.
    VIDEOINFOHEADER rgbHeader, mjpgHeader;
    const AM_MEDIA_TYPE rgb = VideoType(MEDIASUBTYPE_RGB24, &rgbHeader, 16, 16, 24);
    const AM_MEDIA_TYPE mjpg = VideoType(MEDIASUBTYPE_MJPG, &mjpgHeader, 16, 16, 24);
    WAVEFORMATEX wfx;
    const AM_MEDIA_TYPE pcm = PcmType(&wfx, 44100, 2, 16);
    // What differs between the two filters. A renderer's Pause stays incomplete (S_FALSE) until a
    // sample arrives to show, while the decompressor pauses at once. canBlock is the expected
    // ReceiveCanBlock answer, where S_OK means Receive may block.
    struct Case {
        const char* what;
        CLSID clsid;
        const wchar_t* input;
        int pins;
        const AM_MEDIA_TYPE* accepted;
        HRESULT firstPause;  // before any sample arrived
        HRESULT canBlock;
    } cases[] = {
        {"renderer", rigcheck::kEnhancedVideoRenderer, L"EVR Input0", 1, &rgb, S_FALSE, S_FALSE},
        {"decompressor", kMjpegDecompressor, L"XForm In", 2, &mjpg, S_OK, S_OK},
    };
    // The connector only has to be an output pin; the camera's serves.
    ComPtr<IBaseFilter> cam;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), cam.Out()));
    ComPtr<IPin> source;
    ASSERT_EQ(S_OK, cam->FindPin(L"Capture", source.Out()));
    // The upstream's allocator, which the stand-in is told about.
    ComPtr<IMemAllocator> alloc;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                     alloc.OutVoid()));
    // Two buffers of 768 bytes, one 16 x 16 RGB24 frame each, with alignment 1 and no prefix. Both
    // cases share this allocator, so each has to hand it back decommitted with no sample held.
    ALLOCATOR_PROPERTIES want{2, 16 * 16 * 3, 1, 0}, got{};
    ASSERT_EQ(S_OK, alloc->SetProperties(&want, &got));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(S_OK, CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.OutVoid()));
        ComPtr<IPin> in;
        ASSERT_EQ(S_OK, f->FindPin(c.input, in.Out()));
        ComPtr<IMemInputPin> mem;
        ASSERT_EQ(S_OK, in.As(mem));

        // Identity: listed first, an input, named alike everywhere, proposes no types.
        ComPtr<IEnumPins> pins;
        ASSERT_EQ(S_OK, f->EnumPins(pins.Out()));
        // Three slots is more than either filter has pins (1 and 2), so Next must come up short
        // with S_FALSE and n is the full pin count.
        IPin* listed[3] = {};
        ULONG n = 0;
        EXPECT_EQ(S_FALSE, pins->Next(3, listed, &n));
        EXPECT_EQ(static_cast<ULONG>(c.pins), n);
        EXPECT_EQ(in.Get(), listed[0]);
        // Next hands out a reference with each pin, and these are raw pointers, so they are
        // released by hand.
        for (ULONG i = 0; i < n; ++i) listed[i]->Release();
        PIN_INFO info{};
        ASSERT_EQ(S_OK, in->QueryPinInfo(&info));
        EXPECT_EQ(PINDIR_INPUT, info.dir);
        EXPECT_EQ(f.Get(), info.pFilter);
        EXPECT_EQ(rigcheck::Narrow(c.input), rigcheck::Narrow(info.achName));
        // QueryPinInfo adds a reference to the filter it reports.
        if (info.pFilter) info.pFilter->Release();
        EXPECT_EQ(rigcheck::Narrow(c.input), PinId(in.Get()));
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(S_OK, in->EnumMediaTypes(types.Out()));
        AM_MEDIA_TYPE* proposed = nullptr;
        EXPECT_EQ(S_FALSE, types->Next(1, &proposed, nullptr));
        EXPECT_EQ(c.canBlock, mem->ReceiveCanBlock());

        // The connection handshake.
        EXPECT_EQ(S_FALSE, in->QueryAccept(&pcm));
        EXPECT_EQ(S_OK, in->QueryAccept(c.accepted));
        // Both refusals come before the real connection, so the ConnectedTo check that follows
        // also shows that a refused attempt leaves no peer behind.
        EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, in->ReceiveConnection(source.Get(), &pcm));
        EXPECT_EQ(VFW_E_INVALID_DIRECTION, in->ReceiveConnection(in.Get(), c.accepted));
        ComPtr<IPin> peer;
        EXPECT_EQ(VFW_E_NOT_CONNECTED, in->ConnectedTo(peer.Out()));
        ASSERT_EQ(S_OK, in->ReceiveConnection(source.Get(), c.accepted));
        EXPECT_EQ(VFW_E_ALREADY_CONNECTED, in->ReceiveConnection(source.Get(), c.accepted));
        ASSERT_EQ(S_OK, in->ConnectedTo(peer.Out()));
        EXPECT_EQ(source.Get(), peer.Get());
        AM_MEDIA_TYPE now{};
        ASSERT_EQ(S_OK, in->ConnectionMediaType(&now));
        EXPECT_TRUE(IsEqualGUID(c.accepted->subtype, now.subtype));
        // The pin fills in a struct on this stack but allocates its format block, so only the
        // block is freed.
        fkit::FreeMediaType(now);
        ComPtr<IMemAllocator> offered;
        EXPECT_EQ(VFW_E_NO_ALLOCATOR, mem->GetAllocator(offered.Out())) << "the upstream brings its own";
        ASSERT_EQ(S_OK, mem->NotifyAllocator(alloc.Get(), FALSE));
        // The test plays the upstream here: GetBuffer fails on an allocator that has not been
        // committed.
        ASSERT_EQ(S_OK, alloc->Commit());

        // Samples only while paused or running and not flushing.
        ComPtr<IMediaSample> sample;
        ASSERT_EQ(S_OK, alloc->GetBuffer(sample.Out(), nullptr, nullptr, 0));
        sample->SetActualDataLength(16 * 16 * 3);
        // The filter is connected but still stopped. The same sample is accepted after Pause, so
        // only the state can be the reason for this refusal.
        EXPECT_EQ(VFW_E_WRONG_STATE, mem->Receive(sample.Get()));
        EXPECT_EQ(c.firstPause, f->Pause());
        EXPECT_EQ(S_OK, mem->Receive(sample.Get()));
        FILTER_STATE st;
        EXPECT_EQ(S_OK, f->GetState(0, &st)) << "paused and cued once a sample arrived";
        EXPECT_EQ(State_Paused, st);
        EXPECT_EQ(VFW_E_NOT_STOPPED, in->Disconnect());
        EXPECT_EQ(S_OK, in->BeginFlush());
        // A flush turns samples away with S_FALSE, unlike the error a stopped filter gives.
        EXPECT_EQ(S_FALSE, mem->Receive(sample.Get()));
        EXPECT_EQ(S_OK, in->EndFlush());
        EXPECT_EQ(S_OK, f->Run(0));
        long done = 0;
        // One sample delivered twice is enough here, since only the count of processed samples is
        // checked.
        IMediaSample* batch[2] = {sample.Get(), sample.Get()};
        EXPECT_EQ(S_OK, mem->ReceiveMultiple(batch, 2, &done));
        EXPECT_EQ(2, done);

        // Stop refuses further samples and decommits the upstream's
        // allocator, so an upstream thread waiting for a buffer wakes up.
        sample.Reset();
        EXPECT_EQ(S_OK, f->Stop());
        ComPtr<IMediaSample> late;
        EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(late.Out(), nullptr, nullptr, 0));
        // Stop left the allocator decommitted. It is committed again just to obtain a sample,
        // which shows that the pin itself refuses delivery while stopped.
        ASSERT_EQ(S_OK, alloc->Commit());
        ASSERT_EQ(S_OK, alloc->GetBuffer(late.Out(), nullptr, nullptr, 0));
        EXPECT_EQ(VFW_E_WRONG_STATE, mem->Receive(late.Get()));
        late.Reset();
        // Leaves the allocator as the next case expects to find it.
        alloc->Decommit();

        EXPECT_EQ(S_OK, in->Disconnect());
        // With nothing connected any more, a second Disconnect is a harmless S_FALSE, whereas
        // BeginFlush below reports an error.
        EXPECT_EQ(S_FALSE, in->Disconnect());
        EXPECT_EQ(VFW_E_NOT_CONNECTED, in->ConnectedTo(peer.Out()));
        EXPECT_EQ(VFW_E_NOT_CONNECTED, in->BeginFlush());
    }
}

// The rules every stream configuration of the rig shares: the capability
// list ends with S_FALSE, SetFormat takes only what a capability offers,
// fills an open frame interval with the capability's default, and waits for
// a stopped filter.
TEST_F(KitTest, StreamConfigurationTakesOnlyWhatACapabilityOffers) {
    auto cam = Camera(1);
    auto mic = rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName);
    ASSERT_TRUE(mic.moniker);
    // One header per table entry. The types only point at them, so sharing one would let a later
    // entry overwrite an earlier one.
    VIDEOINFOHEADER h[7];
    WAVEFORMATEX w[4];
    struct SetCase {
        AM_MEDIA_TYPE mt;
        HRESULT expected;
    };
    // The type is passed by value but its format block is shared, so this writes the interval into
    // the h[] entry itself. Units are 100 ns: 1000000 is 10 frames per second, 333333 about 30.
    auto withInterval = [](AM_MEDIA_TYPE mt, REFERENCE_TIME t) {
        reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame = t;
        return mt;
    };
    // The first entry of sets must be the accepted one and the rest refused, because the checks
    // after the loop compare against sets[0] and set it again.
    struct Case {
        const char* what;
        IMoniker* device;
        const wchar_t* pin;
        int count;
        int capsSize;
        std::vector<SetCase> sets;
        REFERENCE_TIME openIntervalBecomes;  // 0: audio
    } cases[] = {
        {"camera capture",
         cam.moniker.Get(),
         L"Capture",
         10,
         128,
         {{withInterval(VideoType(MEDIASUBTYPE_YUY2, &h[0], 320, 240, 16), 1000000), S_OK},
          {withInterval(VideoType(MEDIASUBTYPE_YUY2, &h[1], 1280, 720, 16), 2000000), E_FAIL},
          {withInterval(VideoType(MEDIASUBTYPE_MJPG, &h[6], 640, 480, 24), 100000), E_FAIL},
          {VideoType(MEDIASUBTYPE_RGB24, &h[2], 800, 600, 24), E_FAIL},
          {PcmType(&w[0], 44100, 2, 16), E_FAIL}},
         333333},
        {"camera still",
         cam.moniker.Get(),
         L"Still",
         6,
         128,
         {{withInterval(VideoType(MEDIASUBTYPE_MJPG, &h[3], 1280, 720, 24), 333333), S_OK},
          {VideoType(MEDIASUBTYPE_MJPG, &h[4], 320, 240, 24), E_FAIL},
          {VideoType(MEDIASUBTYPE_NV12, &h[5], 640, 480, 12), E_FAIL}},
         333333},
        {"microphone",
         mic.moniker.Get(),
         L"Capture",
         4,
         static_cast<int>(sizeof(AUDIO_STREAM_CONFIG_CAPS)),
         {{PcmType(&w[1], 48000, 1, 16), S_OK},
          {PcmType(&w[2], 22050, 2, 16), VFW_E_INVALIDMEDIATYPE},
          {PcmType(&w[3], 44100, 2, 8), VFW_E_INVALIDMEDIATYPE}},
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(S_OK, rigcheck::BindFilter(c.device, f.Out()));
        ComPtr<IPin> pin;
        ASSERT_EQ(S_OK, f->FindPin(c.pin, pin.Out()));
        ComPtr<IAMStreamConfig> sc;
        ASSERT_EQ(S_OK, pin.As(sc));
        int count = 0, size = 0;
        ASSERT_EQ(S_OK, sc->GetNumberOfCapabilities(&count, &size));
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.capsSize, size);
        // Must hold the largest capsSize in the table, 128 bytes.
        BYTE caps[256];
        AM_MEDIA_TYPE* mt = nullptr;
        // Valid indexes run from 0 to count - 1, so count is the first one past the end. Index 0
        // is valid, which leaves the null buffer as the sole cause of E_POINTER below.
        EXPECT_EQ(S_FALSE, sc->GetStreamCaps(count, &mt, caps));
        EXPECT_EQ(S_FALSE, sc->GetStreamCaps(-1, &mt, caps));
        EXPECT_EQ(E_POINTER, sc->GetStreamCaps(0, &mt, nullptr));

        for (size_t i = 0; i < c.sets.size(); ++i)
            EXPECT_EQ(c.sets[i].expected, sc->SetFormat(&c.sets[i].mt)) << "case " << i;
        // The refusals left the accepted choice in place.
        AM_MEDIA_TYPE* cur = nullptr;
        ASSERT_EQ(S_OK, sc->GetFormat(&cur));
        EXPECT_TRUE(SameChoice(cur, &c.sets[0].mt));
        fkit::DeleteMediaType(cur);

        // An open interval takes the capability's default.
        if (c.openIntervalBecomes) {
            AM_MEDIA_TYPE open = c.sets[0].mt;
            // Works on a copy of the header so that sets[0] keeps its own interval for the calls
            // further down. For the camera's capture pin the interval set before was 1000000, so
            // reading back 333333 proves the default was applied and not the previous value kept.
            VIDEOINFOHEADER copy = *reinterpret_cast<VIDEOINFOHEADER*>(open.pbFormat);
            copy.AvgTimePerFrame = 0;
            open.pbFormat = reinterpret_cast<BYTE*>(&copy);
            ASSERT_EQ(S_OK, sc->SetFormat(&open));
            ASSERT_EQ(S_OK, sc->GetFormat(&cur));
            EXPECT_EQ(c.openIntervalBecomes, reinterpret_cast<VIDEOINFOHEADER*>(cur->pbFormat)->AvgTimePerFrame);
            fkit::DeleteMediaType(cur);
        }

        // Only a stopped filter changes its format.
        ASSERT_TRUE(SUCCEEDED(f->Pause()));
        EXPECT_EQ(VFW_E_NOT_STOPPED, sc->SetFormat(&c.sets[0].mt));
        EXPECT_EQ(S_OK, f->Stop());
        // The very type refused while paused is taken again, so the refusal came from the filter's
        // state and not from the format.
        EXPECT_EQ(S_OK, sc->SetFormat(&c.sets[0].mt));
    }
}

}  // namespace
}  // namespace rigtest
