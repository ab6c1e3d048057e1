
#include <cstring>

#include "rig/picture/testpattern.h"
#include "rig_fixture.h"

using rigcheck::ComPtr;
using rigcheck::Graph;
using rigcheck::GrabberCounter;

namespace rigtest {
namespace {

const GUID kVendorSet = {0x68bbd0b0, 0x61a4, 0x4b83, {0x90, 0xb7, 0xa6, 0x21, 0x5f, 0x3c, 0x4f, 0x70}};

HRESULT VendorGet(IBaseFilter* f, DWORD id, DWORD a, DWORD b, BYTE out[32]) {
    ComPtr<IKsPropertySet> ks;
    HRESULT hr = f->QueryInterface(IID_IKsPropertySet, ks.OutVoid());
    if (FAILED(hr)) return hr;
    DWORD inst[2] = {a, b}, got = 0;
    memset(out, 0, 32);
    return ks->Get(kVendorSet, id, inst, sizeof inst, out, 32, &got);
}

HRESULT VendorSet(IBaseFilter* f, DWORD a, DWORD b) {
    ComPtr<IKsPropertySet> ks;
    HRESULT hr = f->QueryInterface(IID_IKsPropertySet, ks.OutVoid());
    if (FAILED(hr)) return hr;
    DWORD inst[2] = {a, b};
    BYTE data[32] = {};
    memcpy(data + 24, inst, 8);
    return ks->Set(kVendorSet, 7, inst, sizeof inst, data, sizeof data);
}

HRESULT ReadRegister(IBaseFilter* f, DWORD reg, DWORD* value) {
    VendorSet(f, 0x62, reg);
    BYTE data[32];
    HRESULT hr = VendorGet(f, 7, 0x62, reg, data);
    if (SUCCEEDED(hr)) memcpy(value, data + 28, 4);
    return hr;
}

using DevicesTest = RigTest;

TEST_F(DevicesTest, BothCamerasAndTheMicrophoneAreListedWithNamesAndPaths) {
    auto video = rigcheck::ListDevices(rig::kVideoInputCategory);
    for (int n = 1; n <= 2; ++n) {
        const rig::CameraInfo* cam = rig::FindCamera(n);
        bool found = false;
        for (auto& d : video) {
            if (d.friendlyName != cam->friendlyName) continue;
            found = true;
            EXPECT_EQ(std::wstring(cam->devicePath), d.devicePath);
            // The display name parses back into a moniker of the same device.
            ComPtr<IBindCtx> ctx;
            ASSERT_EQ(S_OK, CreateBindCtx(0, ctx.Out()));
            ComPtr<IMoniker> parsed;
            ULONG eaten = 0;
            ASSERT_EQ(S_OK, MkParseDisplayName(ctx.Get(), d.displayName.c_str(), &eaten, parsed.Out()));
            EXPECT_EQ(S_OK, parsed->IsEqual(d.moniker.Get()));
        }
        EXPECT_TRUE(found) << "camera " << n << " not listed";
    }
    auto mic = rigcheck::FindDevice(rig::kAudioInputCategory, rig::Microphone().friendlyName);
    EXPECT_TRUE(mic.moniker) << "microphone not listed";
}

TEST_F(DevicesTest, OnlyCameraOneAnswersTheVendorPropertySet) {
    for (int n = 1; n <= 2; ++n) {
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(n).moniker.Get(), f.Out()));
        BYTE data[32];
        HRESULT hr = VendorGet(f.Get(), 6, 0, 0, data);
        if (n == 1)
            EXPECT_TRUE(SUCCEEDED(hr));
        else
            EXPECT_TRUE(FAILED(hr));
    }
}

TEST_F(DevicesTest, ZoomRegistersReadBackThroughTheSelectProtocol) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, rigcheck::BindFilter(Camera(1).moniker.Get(), f.Out()));
    DWORD v = 0;
    ASSERT_EQ(S_OK, ReadRegister(f.Get(), 0x101, &v));
    EXPECT_EQ(100u, v);
    ASSERT_EQ(S_OK, VendorSet(f.Get(), 0x101, 250));
    ASSERT_EQ(S_OK, VendorSet(f.Get(), 0x102, (120u << 16) | 160u));
    ASSERT_EQ(S_OK, ReadRegister(f.Get(), 0x101, &v));
    EXPECT_EQ(250u, v);
    ASSERT_EQ(S_OK, ReadRegister(f.Get(), 0x102, &v));
    EXPECT_EQ((120u << 16) | 160u, v);
    // Bytes 24..27 of the answer name the register that was read.
    BYTE data[32];
    ASSERT_EQ(S_OK, VendorGet(f.Get(), 7, 0x62, 0x101, data));
    DWORD reg = 0;
    memcpy(&reg, data + 24, 4);
    EXPECT_EQ(0x101u, reg);
}

TEST_F(DevicesTest, PreviewThroughTheCaptureGraphBuilderDeliversAtTheAnnouncedRate) {
    Graph g;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    HRESULT hr = g.BuildPreview(CLSID_VideoRenderer, nullptr);
    ASSERT_TRUE(hr == S_OK || hr == VFW_S_NOPREVIEWPIN) << std::hex << hr;
    EXPECT_EQ(VFW_S_NOPREVIEWPIN, hr) << "a camera without a preview pin previews through a Smart Tee";
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(WaitUntil([&] { return rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get()) > 0; }, 3000));
    long n0 = rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get());
    DWORD t0 = GetTickCount();
    Sleep(2000);
    long n1 = rigcheck::DeliveredFrames(g.builder.Get(), g.camera.Get());
    double secs = (GetTickCount() - t0) / 1000.0;
    double fps = (n1 - n0) / secs;
    EXPECT_NEAR(30.0, fps, 3.0) << "delivered " << (n1 - n0) << " frames in " << secs << " s";
    g.Release();
}

TEST_F(DevicesTest, GrabbedFrameShowsTheNumberOfItsSample) {
    Graph g;
    GrabberCounter counter;
    ASSERT_EQ(S_OK, g.Create(Camera(1).moniker.Get()));
    HRESULT hr = g.BuildPreview(GUID_NULL, &counter, &MEDIASUBTYPE_RGB24);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(counter.WaitFor(5, 3000));
    g.Stop();
    auto data = counter.LastData();
    ASSERT_EQ(static_cast<size_t>(640 * 3 * 480), data.size());
    uint32_t number = 0;
    ASSERT_TRUE(rigpic::ReadFrameNumber(data.data(), 640, 480, 640 * 3, true, &number));
    EXPECT_EQ(counter.LastMediaTime(), static_cast<LONGLONG>(number));
    EXPECT_GE(number, 4u);
    g.Release();
}

}  // namespace
}  // namespace rigtest
