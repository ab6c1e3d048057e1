// The virtual cameras as a client sees a capture driver's filter: live-source
// states, the interfaces the filter and its pins offer, the property bag,
// the image and camera controls, the stream-configuration rules, reference
// counts and binding.
#include "rig_fixture.h"

#include <mmreg.h>
#include <ocidl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rig/filterkit/mediatype.h"

using rigcheck::ComPtr;

namespace rigtest {
namespace {

using ConformanceTest = RigTest;

// A property bag over a map, as the device enumerator's or a client's.
class MapBag final : public IPropertyBag {
public:
    // Hands out the bag for its two identities and nulls the pointer for any other. No reference
    // is taken, because the counts below are constants.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
            *ppv = static_cast<IPropertyBag*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed and Release frees nothing: the bags are locals of a test, so their
    // scope ends them. A bag must therefore outlive whatever still uses it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // A name the map lacks fails with E_INVALIDARG, so an empty bag refuses each read. A hit is
    // returned as a fresh BSTR copy, which the reader has to free; the type requested in the
    // variant is not looked at.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
        auto it = values.find(name);
        if (it == values.end()) return E_INVALIDARG;
        v->vt = VT_BSTR;
        v->bstrVal = SysAllocString(it->second.c_str());
        return S_OK;
    }
    // Takes strings and nothing else. The text is copied into the map, so the variant stays the
    // caller's, and a second write under one name replaces the first.
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* v) override {
        if (v->vt != VT_BSTR) return E_INVALIDARG;
        values[name] = v->bstrVal;
        return S_OK;
    }
    // Public so that a test can look at what Save wrote. Indexing with a missing name yields an
    // empty string, so a path that was not saved shows up as a failed comparison.
    std::map<std::wstring, std::wstring> values;
};

// Looks the pin up by its identifier, such as L"Capture". The result code is dropped, so a failed
// lookup shows only as a null pointer.
ComPtr<IPin> PinOf(IBaseFilter* f, const wchar_t* name) {
    ComPtr<IPin> pin;
    f->FindPin(name, pin.Out());
    return pin;
}

::testing::AssertionResult FormatIsTheConnectionType(IPin* pin, IAMStreamConfig* sc) {
    // S_OK from ConnectionMediaType fills conn with a format block that this function then owns,
    // so each later return path has to free it.
    AM_MEDIA_TYPE conn{};
    if (pin->ConnectionMediaType(&conn) != S_OK) return ::testing::AssertionFailure() << "not connected";
    AM_MEDIA_TYPE* cur = nullptr;
    if (sc->GetFormat(&cur) != S_OK) {
        fkit::FreeMediaType(conn);
        return ::testing::AssertionFailure() << "no format";
    }
    // The block lengths are compared before the bytes, so memcmp never reads past the shorter
    // block. The flags for fixed size and temporal compression are not part of the comparison.
    const bool same = IsEqualGUID(conn.majortype, cur->majortype) && IsEqualGUID(conn.subtype, cur->subtype) &&
                      IsEqualGUID(conn.formattype, cur->formattype) && conn.lSampleSize == cur->lSampleSize &&
                      conn.cbFormat == cur->cbFormat && memcmp(conn.pbFormat, cur->pbFormat, conn.cbFormat) == 0;
    const auto* a = reinterpret_cast<const VIDEOINFOHEADER*>(conn.pbFormat);
    const auto* b = reinterpret_cast<const VIDEOINFOHEADER*>(cur->pbFormat);
    auto result = same ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure()
                             << "connection " << a->bmiHeader.biWidth << "x" << a->bmiHeader.biHeight << " interval "
                             << a->AvgTimePerFrame << " rate " << a->dwBitRate << ", format " << b->bmiHeader.biWidth
                             << "x" << b->bmiHeader.biHeight << " interval " << b->AvgTimePerFrame << " rate "
                             << b->dwBitRate;
    // Freed only after the message is built, since a and b point into these blocks. conn lives on
    // the stack and loses just its block; cur was allocated by GetFormat and goes as a whole.
    fkit::FreeMediaType(conn);
    fkit::DeleteMediaType(cur);
    return result;
}

// The filter's reference count, read by a balanced AddRef and Release.
ULONG Refs(IUnknown* u) {
    // AddRef comes first so that the Release cannot be the last one. With a single owner the count
    // goes 1, 2, 1 and the answer is 1.
    u->AddRef();
    return u->Release();
}

// Takes each filter alone, without a graph or connected pins, through stopped, paused, running,
// paused and stopped, then repeats the pause through a whole graph. VFW_S_CANT_CUE is a success
// code, so the state checks compare exact values where SUCCEEDED would let a plain S_OK pass.
TEST_F(ConformanceTest, LiveSourcesPauseAtOnceAndCannotCue) {
    const rigcheck::Device devices[] = {Camera(1), Camera(2),
                                        rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName)};
    for (const auto& device : devices) {
        SCOPED_TRACE(rigcheck::Narrow(device.friendlyName));
        ASSERT_TRUE(device.moniker);
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(S_OK, rigcheck::BindFilter(device.moniker.Get(), f.Out()));
        // Starts at a state the filter must not report, so a GetState that leaves it unwritten
        // fails the next comparison.
        FILTER_STATE st = State_Running;
        EXPECT_EQ(S_OK, f->GetState(0, &st));
        EXPECT_EQ(State_Stopped, st);
        EXPECT_EQ(S_OK, f->Pause());
        EXPECT_EQ(VFW_S_CANT_CUE, f->GetState(0, &st));
        EXPECT_EQ(State_Paused, st);
        EXPECT_EQ(S_OK, f->Run(0));
        EXPECT_EQ(S_OK, f->GetState(0, &st));
        EXPECT_EQ(State_Running, st);
        EXPECT_EQ(S_OK, f->Pause()) << "from running";
        EXPECT_EQ(VFW_S_CANT_CUE, f->GetState(0, &st));
        EXPECT_EQ(S_OK, f->Stop());
        EXPECT_EQ(S_OK, f->GetState(0, &st));
        EXPECT_EQ(State_Stopped, st);
    }

    // The graph passes no "cannot cue" up from Run or Stop; only its state
    // while paused says so. (A first Run may answer S_FALSE while the
    // renderer waits for its first frame.)
    rigcheck::Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    ASSERT_TRUE(SUCCEEDED(g.BuildPreview(GUID_NULL, nullptr)));
    const HRESULT run = g.control->Run();
    EXPECT_TRUE(run == S_OK || run == S_FALSE) << std::hex << run;
    OAFilterState gs = State_Stopped;
    // The wait of up to two seconds covers a Run that answered S_FALSE because the change was
    // still under way.
    EXPECT_EQ(S_OK, g.control->GetState(2000, &gs));
    EXPECT_EQ(State_Running, gs);
    EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
    EXPECT_EQ(VFW_S_CANT_CUE, g.control->GetState(2000, &gs));
    EXPECT_EQ(State_Paused, gs);
    EXPECT_EQ(S_OK, g.control->Run());
    EXPECT_EQ(S_OK, g.control->Stop());
    g.Release();
}

// Each table row names an interface and whether the filter must have it. The rows marked false
// check the refusals: IAMStreamConfig is asked of the filter and must fail, while the pins further
// down must grant it.
TEST_F(ConformanceTest, FilterAndPinsOfferTheInterfacesOfACaptureDriver) {
    for (int n = 1; n <= rig::kCameraCount; ++n) {
        SCOPED_TRACE(n);
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(n).moniker.Get(), f.Out()));
        struct Case {
            const char* what;
            IID iid;
            bool offered;
        };
        const Case onFilter[] = {
            {"IAMVideoControl", IID_IAMVideoControl, true},
            {"IAMVideoProcAmp", IID_IAMVideoProcAmp, true},
            {"IAMCameraControl", IID_IAMCameraControl, true},
            {"IAMFilterMiscFlags", IID_IAMFilterMiscFlags, true},
            {"IPersistPropertyBag", IID_IPersistPropertyBag, true},
            {"ISpecifyPropertyPages", IID_ISpecifyPropertyPages, true},
            {"IAMStreamConfig", IID_IAMStreamConfig, false},
            {"IPin", IID_IPin, false},
            {"IReferenceClock", IID_IReferenceClock, false},
        };
        // COM identity rests on IUnknown: each query for it on one object must give the same
        // pointer, which is why this one is kept to compare with.
        ComPtr<IUnknown> identity;
        ASSERT_EQ(S_OK, f->QueryInterface(IID_IUnknown, identity.OutVoid()));
        for (const Case& c : onFilter) {
            ComPtr<IUnknown> u;
            EXPECT_EQ(c.offered ? S_OK : E_NOINTERFACE, f->QueryInterface(c.iid, u.OutVoid())) << c.what;
            if (!u) continue;
            // Every interface leads back to the one object.
            ComPtr<IUnknown> back;
            ASSERT_EQ(S_OK, u->QueryInterface(IID_IUnknown, back.OutVoid()));
            EXPECT_EQ(identity.Get(), back.Get()) << c.what;
        }
        ComPtr<IAMFilterMiscFlags> misc;
        ASSERT_EQ(S_OK, f->QueryInterface(IID_IAMFilterMiscFlags, misc.OutVoid()));
        // Equality rather than a bit test: the filter must claim to be a source and set no other
        // flag.
        EXPECT_EQ(static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE), misc->GetMiscFlags());

        for (const wchar_t* name : {L"Capture", L"Still"}) {
            auto pin = PinOf(f.Get(), name);
            ASSERT_TRUE(pin);
            ComPtr<IAMStreamConfig> sc;
            ComPtr<IKsPropertySet> ks;
            EXPECT_EQ(S_OK, pin.As(sc));
            EXPECT_EQ(S_OK, pin.As(ks));
            GUID category = GUID_NULL;
            DWORD got = 0;
            ASSERT_EQ(S_OK,
                      ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &got));
            EXPECT_TRUE(IsEqualGUID(category, name[0] == L'C' ? PIN_CATEGORY_CAPTURE : PIN_CATEGORY_STILL));
        }
    }
}

TEST_F(ConformanceTest, PropertyBagTakesTheMonikersValuesAndSavesTheDevicePath) {
    auto cam = Camera(1);
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(cam.moniker.Get(), f.Out()));
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, f->QueryInterface(IID_IPersistPropertyBag, persist.OutVoid()));
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, persist->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(rig::FindCamera(1)->clsid, clsid));
    EXPECT_EQ(S_OK, persist->InitNew());
    EXPECT_EQ(E_POINTER, persist->Load(nullptr, nullptr));

    // The moniker's own bag loads.
    ComPtr<IPropertyBag> monikerBag;
    ASSERT_EQ(S_OK, cam.moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, monikerBag.OutVoid()));
    EXPECT_EQ(S_OK, persist->Load(monikerBag.Get(), nullptr));

    // Save writes the device path; it loads into a new filter of the same
    // camera but not into the other camera's.
    MapBag saved;
    ASSERT_EQ(S_OK, persist->Save(&saved, TRUE, TRUE));
    EXPECT_EQ(cam.devicePath, saved.values[L"DevicePath"]);
    ComPtr<IBaseFilter> again, other;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(cam.moniker.Get(), again.Out()));
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(2).moniker.Get(), other.Out()));
    ComPtr<IPersistPropertyBag> p1, p2;
    ASSERT_EQ(S_OK, again->QueryInterface(IID_IPersistPropertyBag, p1.OutVoid()));
    ASSERT_EQ(S_OK, other->QueryInterface(IID_IPersistPropertyBag, p2.OutVoid()));
    // One bag, two outcomes: the path saved from camera 1 matches p1 and contradicts p2, so Load
    // has to compare it with the filter's own device.
    EXPECT_EQ(S_OK, p1->Load(&saved, nullptr));
    EXPECT_TRUE(FAILED(p2->Load(&saved, nullptr))) << "another device's path";
    // Reading from this bag fails with E_INVALIDARG, and Load must take that as nothing to check,
    // not as an error.
    MapBag empty;
    EXPECT_EQ(S_OK, p2->Load(&empty, nullptr)) << "a bag without a device path names no other device";
}

// Every control of the interfaces: the camera has it with a sound range, or
// answers E_PROP_ID_UNSUPPORTED; values persist per camera.
TEST_F(ConformanceTest, ImageAndCameraControlsKeepRangesStepsAndAutoFlags) {
    // Rows are keyed by interface and id together, because the two interfaces number their
    // properties separately: VideoProcAmp_Brightness and CameraControl_Pan are both 0.
    struct Expect {
        bool procAmp;
        long id;
        bool camera1, camera2;  // which cameras have it
        bool canAuto;
    };
    const Expect controls[] = {
        {true, VideoProcAmp_Brightness, true, true, false},
        {true, VideoProcAmp_Contrast, true, true, false},
        {true, VideoProcAmp_Hue, true, true, false},
        {true, VideoProcAmp_Saturation, true, true, false},
        {true, VideoProcAmp_Sharpness, true, true, false},
        {true, VideoProcAmp_Gamma, true, true, false},
        {true, VideoProcAmp_ColorEnable, false, false, false},
        {true, VideoProcAmp_WhiteBalance, true, true, true},
        {true, VideoProcAmp_BacklightCompensation, true, true, false},
        {true, VideoProcAmp_Gain, true, true, false},
        {false, CameraControl_Pan, false, false, false},
        {false, CameraControl_Zoom, true, true, false},
        {false, CameraControl_Exposure, true, true, true},
        {false, CameraControl_Focus, true, false, true},
    };
    // Both cameras stay bound for the whole test, so the checks after the loops can set camera 2
    // while camera 1's values are read.
    ComPtr<IBaseFilter> cams[2];
    ComPtr<IAMVideoProcAmp> amps[2];
    ComPtr<IAMCameraControl> ctls[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(i + 1).moniker.Get(), cams[i].Out()));
        ASSERT_EQ(S_OK, cams[i]->QueryInterface(IID_IAMVideoProcAmp, amps[i].OutVoid()));
        ASSERT_EQ(S_OK, cams[i]->QueryInterface(IID_IAMCameraControl, ctls[i].OutVoid()));
    }
    for (int i = 0; i < 2; ++i) {
        for (const Expect& e : controls) {
            SCOPED_TRACE(testing::Message() << "camera " << i + 1 << (e.procAmp ? " procamp " : " camera ") << e.id);
            auto range = [&](long* mn, long* mx, long* st, long* df, long* caps) {
                return e.procAmp ? amps[i]->GetRange(e.id, mn, mx, st, df, caps)
                                 : ctls[i]->GetRange(e.id, mn, mx, st, df, caps);
            };
            auto get = [&](long* v, long* fl) {
                return e.procAmp ? amps[i]->Get(e.id, v, fl) : ctls[i]->Get(e.id, v, fl);
            };
            auto set = [&](long v, long fl) {
                return e.procAmp ? amps[i]->Set(e.id, v, fl) : ctls[i]->Set(e.id, v, fl);
            };
            long mn = 0, mx = 0, st = 0, df = 0, caps = 0, v = 0, fl = 0;
            if (!(i == 0 ? e.camera1 : e.camera2)) {
                EXPECT_EQ(E_PROP_ID_UNSUPPORTED, range(&mn, &mx, &st, &df, &caps));
                EXPECT_EQ(E_PROP_ID_UNSUPPORTED, get(&v, &fl));
                // The 2 is the manual flag and 1 the automatic one, with the same values in both
                // interfaces; a manual set, which every supported control takes, shows that the id
                // itself is refused.
                EXPECT_EQ(E_PROP_ID_UNSUPPORTED, set(0, 2));
                continue;
            }
            ASSERT_EQ(S_OK, range(&mn, &mx, &st, &df, &caps));
            EXPECT_LT(mn, mx);
            EXPECT_GT(st, 0);
            // Counts from the minimum, not from zero: a range of 1 to 10 with a step of 3 passes,
            // as 9 % 3 is 0, though 10 % 3 is not.
            EXPECT_EQ(0, (mx - mn) % st) << "the maximum lies on a step";
            EXPECT_TRUE(df >= mn && df <= mx && (df - mn) % st == 0) << "default " << df;
            EXPECT_EQ(e.canAuto ? 3 : 2, caps) << "manual always, auto where the camera can";
            // A camera that was never touched reports its defaults.
            ASSERT_EQ(S_OK, get(&v, &fl));
            EXPECT_EQ(df, v);
            EXPECT_EQ(e.canAuto ? 1 : 2, fl) << "what can set itself starts automatic";

            // Refusals change nothing.
            const long target = mx - st;
            // mx + st and mn - st still lie on the step grid, so the range alone can be the cause
            // of the refusal.
            EXPECT_EQ(E_INVALIDARG, set(mx + st, 2)) << "above the range";
            EXPECT_EQ(E_INVALIDARG, set(mn - st, 2)) << "below the range";
            // With a step of 1, target + 1 is the maximum itself and therefore legal.
            if (st > 1) {
                EXPECT_EQ(E_INVALIDARG, set(target + 1, 2)) << "between steps";
            }
            EXPECT_EQ(E_INVALIDARG, set(target, 0)) << "no mode";
            EXPECT_EQ(E_INVALIDARG, set(target, 3)) << "both modes";
            if (!e.canAuto) {
                EXPECT_EQ(E_INVALIDARG, set(target, 1)) << "auto where there is none";
            }
            ASSERT_EQ(S_OK, get(&v, &fl));
            EXPECT_EQ(df, v);

            ASSERT_EQ(S_OK, set(target, 2));
            ASSERT_EQ(S_OK, get(&v, &fl));
            EXPECT_EQ(target, v);
            EXPECT_EQ(2, fl);
            if (e.canAuto) {
                // mn is passed along with the automatic flag to show that it is ignored: target,
                // set by hand just before, has to come back.
                ASSERT_EQ(S_OK, set(mn, 1));
                ASSERT_EQ(S_OK, get(&v, &fl));
                EXPECT_EQ(1, fl);
                EXPECT_EQ(target, v) << "auto keeps the value the camera had";
                ASSERT_EQ(S_OK, set(target, 2));
            }
        }
    }
    // The values belong to the camera: a new filter of camera 1 sees them,
    // camera 2's own stay where they were set.
    ComPtr<IBaseFilter> again;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), again.Out()));
    ComPtr<IAMVideoProcAmp> amp;
    ASSERT_EQ(S_OK, again->QueryInterface(IID_IAMVideoProcAmp, amp.OutVoid()));
    // Camera 2 is moved to another value before camera 1 is read; if the two shared storage, the
    // read would give -10 instead of 63.
    ASSERT_EQ(S_OK, amps[1]->Set(VideoProcAmp_Brightness, -10, 2));
    long v = 0, fl = 0;
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Brightness, &v, &fl));
    // 63 is mx - st for brightness, left by camera 1's pass through the loop and read by a filter
    // that did not set it.
    EXPECT_EQ(63, v);
    // A power-on (camctl reset) brings back the defaults.
    ASSERT_EQ(0, Camctl("reset"));
    // The filter was bound before the reset and is not bound again, so it must notice the change
    // in the stored values by itself.
    ASSERT_EQ(S_OK, amp->Get(VideoProcAmp_Brightness, &v, &fl));
    EXPECT_EQ(0, v);
}

// SetFormat refuses another major type and a size no capability offers,
// GetStreamCaps ends with S_FALSE, every listed frame rate lies inside its
// capability's interval range (also with the long rate lists), and while
// connected GetFormat is the connection's type.
TEST_F(ConformanceTest, StreamConfigurationFollowsTheCaptureDriverRules) {
    // Runs the rules once for each frame-rate setting. The state is written before the filter is
    // bound, so the filter starts out with it.
    for (DWORD rates : {rig::kCaptureNormal, rig::kCaptureLongRates}) {
        SCOPED_TRACE(rates);
        rig::CameraState st;
        st.captureFormats = rates;
        ASSERT_TRUE(rig::WriteCameraState(1, st));
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
        ComPtr<IAMVideoControl> vc;
        ASSERT_EQ(S_OK, f->QueryInterface(IID_IAMVideoControl, vc.OutVoid()));
        for (const wchar_t* name : {L"Capture", L"Still"}) {
            SCOPED_TRACE(rigcheck::Narrow(name));
            auto pin = PinOf(f.Get(), name);
            ComPtr<IAMStreamConfig> sc;
            ASSERT_EQ(S_OK, pin.As(sc));
            int count = 0, size = 0;
            ASSERT_EQ(S_OK, sc->GetNumberOfCapabilities(&count, &size));
            // 128 is the size of VIDEO_STREAM_CONFIG_CAPS, the buffer that GetStreamCaps fills.
            EXPECT_EQ(128, size);
            ASSERT_GT(count, 0);
            VIDEO_STREAM_CONFIG_CAPS caps;
            AM_MEDIA_TYPE* mt = nullptr;
            // Valid indexes run from 0 to count - 1, so count is the first one past the end.
            // S_FALSE is a success code: a client that tests with SUCCEEDED would go on to use the
            // null type.
            EXPECT_EQ(S_FALSE, sc->GetStreamCaps(count, &mt, reinterpret_cast<BYTE*>(&caps)));
            EXPECT_EQ(nullptr, mt);
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(S_OK, sc->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)));
                EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, mt->majortype));
                EXPECT_TRUE(IsEqualGUID(FORMAT_VideoInfo, caps.guid));
                auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
                EXPECT_TRUE(vih->AvgTimePerFrame >= caps.MinFrameInterval &&
                            vih->AvgTimePerFrame <= caps.MaxFrameInterval);
                SIZE dims = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
                long n = 0;
                LONGLONG* list = nullptr;
                // The list comes back in memory the caller owns, hence the CoTaskMemFree after the
                // loop. The size passed is the entry's own, since the rates are asked for one
                // index and size together.
                ASSERT_EQ(S_OK, vc->GetFrameRateList(pin.Get(), i, dims, &n, &list)) << "entry " << i;
                ASSERT_GT(n, 0);
                for (long k = 0; k < n; ++k)
                    EXPECT_TRUE(list[k] >= caps.MinFrameInterval && list[k] <= caps.MaxFrameInterval)
                        << "entry " << i << " rate " << list[k] << " outside " << caps.MinFrameInterval << ".."
                        << caps.MaxFrameInterval;
                CoTaskMemFree(list);

                // The same kind at a size no capability has, and the entry's
                // size under another major type, are both refused.
                AM_MEDIA_TYPE odd;
                ASSERT_EQ(S_OK, fkit::CopyMediaType(&odd, mt));
                // The width goes back before the major type is changed, so each refusal has a
                // single cause. A 640 wide entry is tried as 648.
                reinterpret_cast<VIDEOINFOHEADER*>(odd.pbFormat)->bmiHeader.biWidth += 8;
                EXPECT_TRUE(FAILED(sc->SetFormat(&odd)));
                reinterpret_cast<VIDEOINFOHEADER*>(odd.pbFormat)->bmiHeader.biWidth -= 8;
                odd.majortype = MEDIATYPE_Audio;
                EXPECT_TRUE(FAILED(sc->SetFormat(&odd)));
                odd.majortype = MEDIATYPE_Video;
                // Taking the restored copy shows that the two refusals came from the edits and not
                // from the copying.
                EXPECT_EQ(S_OK, sc->SetFormat(&odd)) << "the entry itself is taken";
                fkit::FreeMediaType(odd);
                fkit::DeleteMediaType(mt);
                mt = nullptr;
            }
        }
    }
    // Puts the default state back; otherwise the long-rate setting of the last pass would stay in
    // force for the graph below.
    rig::WriteCameraState(1, rig::CameraState{});

    // While connected, GetFormat is exactly the connection's type, also after
    // a format change reconnected the pin.
    rigcheck::Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    ASSERT_TRUE(SUCCEEDED(g.BuildPreview(GUID_NULL, nullptr)));
    auto pin = PinOf(g.camera.Get(), L"Capture");
    ComPtr<IAMStreamConfig> sc;
    ASSERT_EQ(S_OK, pin.As(sc));
    EXPECT_TRUE(FormatIsTheConnectionType(pin.Get(), sc.Get()));
    // Another size of the same kind: the pin reconnects.
    AM_MEDIA_TYPE* cur = nullptr;
    ASSERT_EQ(S_OK, sc->GetFormat(&cur));
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(cur->pbFormat);
    // Width, height, image size and sample size have to change together, or the type would
    // contradict itself. At three bytes a pixel the image is 320 * 240 * 3 = 230400 bytes, and a
    // row of 960 bytes needs no padding.
    vih->bmiHeader.biWidth = 320;
    vih->bmiHeader.biHeight = 240;
    vih->bmiHeader.biSizeImage = cur->lSampleSize = 320 * 240 * 3;
    EXPECT_EQ(S_OK, sc->SetFormat(cur));
    fkit::DeleteMediaType(cur);
    EXPECT_TRUE(FormatIsTheConnectionType(pin.Get(), sc.Get()));

    // A client may connect with a complete type of its own, here with the
    // frame interval and bit rate left open: GetFormat answers that type, not
    // one rebuilt from its values.
    auto still = PinOf(g.camera.Get(), L"Still");
    ComPtr<IAMStreamConfig> stillConfig;
    ASSERT_EQ(S_OK, still.As(stillConfig));
    ComPtr<IBaseFilter> sink;
    ASSERT_EQ(S_OK, CoCreateInstance(rigcheck::kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     sink.OutVoid()));
    ASSERT_EQ(S_OK, g.graph->AddFilter(sink.Get(), L"Still sink"));
    ComPtr<IEnumPins> pins;
    ComPtr<IPin> in;
    ASSERT_EQ(S_OK, sink->EnumPins(pins.Out()));
    ASSERT_EQ(S_OK, pins->Next(1, in.Out(), nullptr));
    VIDEO_STREAM_CONFIG_CAPS caps;
    ASSERT_EQ(S_OK, stillConfig->GetStreamCaps(1, &cur, reinterpret_cast<BYTE*>(&caps)));
    vih = reinterpret_cast<VIDEOINFOHEADER*>(cur->pbFormat);
    // Zero in both fields makes the type recognisable: a GetFormat that filled in the usual
    // interval and rate would differ in these bytes, and the memcmp in FormatIsTheConnectionType
    // would catch it.
    vih->AvgTimePerFrame = 0;
    vih->dwBitRate = 0;
    // ConnectDirect puts no other filter between the pins and uses the given type, so cur itself
    // is what has to come back.
    ASSERT_EQ(S_OK, g.graph->ConnectDirect(still.Get(), in.Get(), cur));
    fkit::DeleteMediaType(cur);
    EXPECT_TRUE(FormatIsTheConnectionType(still.Get(), stillConfig.Get()));
    g.Release();
}

// A graph released after it ran lets go of every reference to the camera,
// and so do property pages; the last release destroys the filter.
TEST_F(ConformanceTest, ReferencesReturnToZeroOnceTheGraphIsReleased) {
    // A raw pointer, so that the last Release is called by hand and its return value can be
    // checked.
    IBaseFilter* cam = nullptr;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), &cam));
    ASSERT_EQ(1u, Refs(cam));
    {
        // The block ends the life of each smart pointer in it before the count is read; a pointer
        // declared outside would keep a reference and spoil the result.
        ComPtr<IGraphBuilder> graph;
        ComPtr<ICaptureGraphBuilder2> builder;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         graph.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_ICaptureGraphBuilder2, builder.OutVoid()));
        ASSERT_EQ(S_OK, builder->SetFiltergraph(graph.Get()));
        ASSERT_EQ(S_OK, graph->AddFilter(cam, L"Camera"));
        ComPtr<IBaseFilter> sink1, sink2;
        ASSERT_EQ(S_OK, CoCreateInstance(rigcheck::kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         sink1.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(rigcheck::kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         sink2.OutVoid()));
        ASSERT_EQ(S_OK, graph->AddFilter(sink1.Get(), L"Sink 1"));
        ASSERT_EQ(S_OK, graph->AddFilter(sink2.Get(), L"Sink 2"));
        ASSERT_EQ(S_OK, builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, cam, nullptr, sink1.Get()));
        ASSERT_EQ(S_OK, builder->RenderStream(&PIN_CATEGORY_STILL, &MEDIATYPE_Video, cam, nullptr, sink2.Get()));
        ComPtr<IMediaControl> control;
        ASSERT_EQ(S_OK, graph.As(control));
        // S_FALSE: the renderers have nothing to show yet.
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ComPtr<IAMVideoControl> vc;
        ASSERT_EQ(S_OK, cam->QueryInterface(IID_IAMVideoControl, vc.OutVoid()));
        auto still = PinOf(cam, L"Still");
        // A trigger may be refused until the stream is running, so it is repeated for up to three
        // seconds until one is accepted.
        ASSERT_TRUE(WaitUntil([&] { return SUCCEEDED(vc->SetMode(still.Get(), VideoControlFlag_Trigger)); }, 3000));
        ASSERT_EQ(S_OK, control->Stop());
        // The pages hold the filter while they show it, and no longer.
        ComPtr<ISpecifyPropertyPages> spp;
        ASSERT_EQ(S_OK, cam->QueryInterface(IID_ISpecifyPropertyPages, spp.OutVoid()));
        CAUUID pages{};
        ASSERT_EQ(S_OK, spp->GetPages(&pages));
        spp.Reset();
        for (ULONG i = 0; i < pages.cElems; ++i) {
            ComPtr<IPropertyPage> page;
            ASSERT_EQ(S_OK, CoCreateInstance(pages.pElems[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                             page.OutVoid()));
            IUnknown* object = cam;
            // SetObjects with one object lets the page take its references; with a count of zero
            // it must give them back.
            ASSERT_EQ(S_OK, page->SetObjects(1, &object));
            ASSERT_EQ(S_OK, page->SetObjects(0, nullptr));
        }
        CoTaskMemFree(pages.pElems);
    }
    EXPECT_EQ(1u, Refs(cam)) << "only the test's own reference is left";
    EXPECT_EQ(0u, cam->Release());
}

// A graph taken down around the camera (every other filter removed) and
// built again: the pins, no longer connected, offer their full format again
// and the preview and still branches connect and run as the first time.
TEST_F(ConformanceTest, PinsOfAGraphTakenDownConnectAgain) {
    rigcheck::Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    // The graph and the camera filter stay the same for three rounds while the rest is rebuilt, so
    // state left over in a pin can show up in the second or third round.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The counters last for one round. others is declared later and so is destroyed first,
        // which together with the resets below lets go of the grabbers before their counters end.
        rigcheck::GrabberCounter frames, stills;
        HRESULT hr = g.BuildPreview(rigcheck::kEnhancedVideoRenderer, &frames);
        ASSERT_EQ(VFW_S_NOPREVIEWPIN, hr) << std::hex << hr;
        ASSERT_EQ(S_OK, g.BuildStill(&stills));
        ASSERT_EQ(S_OK, g.Run());
        EXPECT_TRUE(frames.WaitFor(3, 3000));
        EXPECT_EQ(S_OK, g.control->Stop());

        ComPtr<IEnumFilters> filters;
        ASSERT_EQ(S_OK, g.graph->EnumFilters(filters.Out()));
        std::vector<ComPtr<IBaseFilter>> others;
        ComPtr<IBaseFilter> f;
        // The filters are collected first and removed afterwards, because removing one during the
        // walk would put the enumerator out of step with the graph. The camera is left out, as it
        // has to survive.
        while (filters->Next(1, f.Out(), nullptr) == S_OK)
            if (f.Get() != g.camera.Get()) others.push_back(f);
        for (auto& other : others) EXPECT_EQ(S_OK, g.graph->RemoveFilter(other.Get()));
        // The helper's own references have to go too, or the old renderer and grabbers would live
        // on into the next round.
        g.renderer.Reset();
        g.grabberFilter.Reset();
        g.grabber.Reset();
        g.stillGrabberFilter.Reset();
        g.stillGrabber.Reset();
        g.nullRenderer.Reset();

        for (const wchar_t* name : {L"Capture", L"Still"}) {
            auto pin = PinOf(g.camera.Get(), name);
            ComPtr<IPin> peer;
            EXPECT_EQ(VFW_E_NOT_CONNECTED, pin->ConnectedTo(peer.Out()));
            ComPtr<IAMStreamConfig> sc;
            ASSERT_EQ(S_OK, pin.As(sc));
            AM_MEDIA_TYPE* mt = nullptr;
            ASSERT_EQ(S_OK, sc->GetFormat(&mt));
            EXPECT_TRUE(IsEqualGUID(FORMAT_VideoInfo, mt->formattype));
            EXPECT_EQ(sizeof(VIDEOINFOHEADER), mt->cbFormat) << rigcheck::Narrow(name) << " offers no format block";
            fkit::DeleteMediaType(mt);
        }
    }
    g.Release();
}

TEST_F(ConformanceTest, TwoBindsOfOneMonikerGiveTwoFilters) {
    auto cam = Camera(2);
    ComPtr<IBaseFilter> a, b;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(cam.moniker.Get(), a.Out()));
    ASSERT_EQ(S_OK, rigcheck::BindFilter(cam.moniker.Get(), b.Out()));
    // Two objects are told apart by their IUnknown pointers, since comparing other interface
    // pointers proves nothing about identity in COM.
    ComPtr<IUnknown> ua, ub;
    ASSERT_EQ(S_OK, a->QueryInterface(IID_IUnknown, ua.OutVoid()));
    ASSERT_EQ(S_OK, b->QueryInterface(IID_IUnknown, ub.OutVoid()));
    EXPECT_NE(ua.Get(), ub.Get());
    // Each has pins and states of its own.
    EXPECT_NE(PinOf(a.Get(), L"Capture").Get(), PinOf(b.Get(), L"Capture").Get());
    // Only a is paused; b has to stay stopped, which shows that the state is kept per filter even
    // though both stand for one camera.
    ASSERT_EQ(S_OK, a->Pause());
    FILTER_STATE st = State_Running;
    EXPECT_EQ(S_OK, b->GetState(0, &st));
    EXPECT_EQ(State_Stopped, st);
    EXPECT_EQ(S_OK, a->Stop());
}

}  // namespace
}  // namespace rigtest
