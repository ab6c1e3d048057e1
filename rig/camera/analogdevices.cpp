/*
 * Builds the virtual analog capture hardware as DirectShow filters: two kinds of crossbar, a
 * camera with an analog input, a camera with driver dialogs, and the property page that shows a
 * crossbar's routing. The Create functions at the end are the way in; each makes one object and
 * passes it to QueryNew for the requested interface. Crossbars get their pins from layout tables,
 * and equal medium ids on two pins mark them as the two ends of one link: upstream crossbar,
 * downstream crossbar, capture filter. Routing is a table of input numbers kept under the filter
 * lock, which the page reads through IAMCrossbar.
 */
#include "rig/camera/analogdevices.h"

#include <ks.h>
#include <ksmedia.h>
#include <ocidl.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rig/camera/camerafilter.h"
#include "rig/camera/propertypage.h"
#include "rig/control/rigcontrol.h"
#include "rig/filterkit/filterkit.h"
#include "rig/filterkit/kspin.h"
#include "rig/filterkit/unknown.h"

namespace rigcam {

namespace {

// Medium ids within rig::kRigMediumSet; 0 means the standard medium (no
// particular connection wanted).
constexpr ULONG kMediumCaptureIn = 1;   // capture filter input <- downstream crossbar output
constexpr ULONG kMediumDecoderIn = 2;   // downstream crossbar input <- upstream crossbar video output
constexpr ULONG kMediumAudioOut = 3;    // upstream crossbar audio output (nothing takes it)
// Connector types from here up are audio and those below are video. The pin constructors and
// CanRoute both rely on this split.
constexpr long kFirstAudioType = 4096;  // PhysConn_Audio_Tuner

// A pin's one medium: the standard medium for 0, else that id within
// rig::kRigMediumSet.
std::vector<REGPINMEDIUM> MediumOf(ULONG medium) {
    // The list has one element in either case, so a pin with id 0 still has a medium to report.
    return {medium ? fkit::Medium(rig::kRigMediumSet, medium) : fkit::StandardMedium()};
}

// Compares the major type only, so a partner may propose an analog video standard other than the
// NTSC one AnalogMediaType offers. A null type is refused.
bool IsAnalogType(const AM_MEDIA_TYPE* mt, bool audio) {
    return mt && IsEqualGUID(mt->majortype, audio ? MEDIATYPE_AnalogAudio : MEDIATYPE_AnalogVideo);
}

// Overwrites *mt without freeing anything, so the caller must pass a structure that owns no format
// block. Zeroing also leaves pbFormat null and cbFormat 0, which goes with FORMAT_None.
HRESULT AnalogMediaType(bool audio, AM_MEDIA_TYPE* mt) {
    ZeroMemory(mt, sizeof *mt);
    mt->majortype = audio ? MEDIATYPE_AnalogAudio : MEDIATYPE_AnalogVideo;
    mt->subtype = audio ? GUID_NULL : MEDIASUBTYPE_AnalogVideo_NTSC_M;
    mt->formattype = FORMAT_None;
    mt->bFixedSizeSamples = TRUE;
    mt->lSampleSize = 1;
    return S_OK;
}

// An analog input: takes an analog connection, never a sample.
class AnalogInputPin : public fkit::InputPin, public IKsPropertySet, public fkit::KsMediums {
public:
    AnalogInputPin(fkit::BaseFilter* filter, const wchar_t* name, bool audio, ULONG medium, REFGUID category)
        : InputPin(filter, name), KsMediums(MediumOf(medium)), audio_(audio), category_(category) {}

    // IKsPropertySet and IKsPin each bring their own IUnknown methods. Forwarding them to InputPin
    // gives the object one reference count and one identity whichever interface a caller holds.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return InputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return InputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return InputPin::Release(); }

    // IKsPropertySet: the pin category
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_PROP_SET_UNSUPPORTED; }
    // The category is the one property this pin answers. Crossbar pins pass GUID_NULL for it,
    // while the analog camera's input passes PIN_CATEGORY_ANALOGVIDEOIN.
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD dataLen, DWORD* returned) override {
        return fkit::GetPinCategory(set, id, data, dataLen, returned, category_);
    }
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
        return fkit::PinCategorySupport(set, id, support);
    }

    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override { return IsAnalogType(mt, audio_) ? S_OK : S_FALSE; }
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        // There is a single type to offer, so each index but 0 gives S_FALSE, the end of the list.
        return index == 0 ? AnalogMediaType(audio_, mt) : S_FALSE;
    }

protected:
    // The casts matter because each interface sits at its own address within the object. The
    // reference is added only for the interfaces handled here; the base call returns before
    // AddRef, so nothing is counted twice.
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IKsPropertySet))
            *ppv = static_cast<IKsPropertySet*>(this);
        else if (IsEqualIID(riid, IID_IKsPin))
            *ppv = static_cast<IKsPin*>(this);
        else
            return InputPin::QueryExtra(riid, ppv);
        AddRef();
        return S_OK;
    }
    // Should a sample arrive all the same, it is accepted and dropped.
    HRESULT OnReceive(IMediaSample*) override { return S_OK; }

private:
    bool audio_;
    GUID category_;
};

// An analog output of a crossbar.
class AnalogOutputPin : public fkit::OutputPin, public fkit::KsMediums {
public:
    AnalogOutputPin(fkit::BaseFilter* filter, const wchar_t* name, bool audio, ULONG medium)
        : OutputPin(filter, name, GUID_NULL), KsMediums(MediumOf(medium)), audio_(audio) {}

    // Forwarded for the same reason as in AnalogInputPin: the IUnknown methods of IKsPin must
    // share OutputPin's count.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }

    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override { return IsAnalogType(mt, audio_) ? S_OK : S_FALSE; }
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        return index == 0 ? AnalogMediaType(audio_, mt) : S_FALSE;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES&) override {
        // One buffer of one byte, alignment 1, no prefix: the least that lets the connection agree
        // on an allocator. It matches the sample size of 1 in AnalogMediaType, and the other
        // side's wishes are ignored.
        ALLOCATOR_PROPERTIES want{1, 1, 1, 0}, actual{};
        return alloc->SetProperties(&want, &actual);
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IKsPin)) return OutputPin::QueryExtra(riid, ppv);
        *ppv = static_cast<IKsPin*>(this);
        AddRef();
        return S_OK;
    }

private:
    bool audio_;
};

// ---------------------------------------------------------------- crossbars

struct CrossbarPin {
    // Not owned: the text must outlive each filter built from the layout, so it is a literal or
    // comes from the static names in UpstreamLayoutWith.
    const wchar_t* name;
    long type;     // PhysConn_ value
    long related;  // index of the companion pin on the same side, -1 for none
    ULONG medium;
    bool routable;  // an input CanRoute accepts
};

// The position in each vector is the pin index that IAMCrossbar callers use. initialRoutes needs
// one entry per output, because Route and get_IsRoutedTo check the index against the number of
// outputs and then use it on the routes.
struct CrossbarLayout {
    std::vector<CrossbarPin> inputs;
    std::vector<CrossbarPin> outputs;
    std::vector<long> initialRoutes;  // per output
};

// Composite, SVideo, Tuner, an audio line and an RGB input the decoder
// cannot take; a video decoder output and its audio companion.
const CrossbarLayout& UpstreamLayout() {
    // Companions point at each other: inputs 0 and 3 pair composite video with the audio line,
    // outputs 0 and 1 pair the decoder outputs. The numbers in the names run on from inputs to
    // outputs, so "5:" is output 0. The initial routes {0, 3} send composite to the video output
    // and the audio line to the audio output.
    static const CrossbarLayout layout = {
        {{L"0: Video Composite In", PhysConn_Video_Composite, 3, 0, true},
         {L"1: Video SVideo In", PhysConn_Video_SVideo, -1, 0, true},
         {L"2: Video Tuner In", PhysConn_Video_Tuner, -1, 0, true},
         {L"3: Audio Line In", PhysConn_Audio_Line, 0, 0, true},
         {L"4: Video RGB In", PhysConn_Video_RGB, -1, 0, false}},
        {{L"5: Video Decoder Out", PhysConn_Video_VideoDecoder, 1, kMediumDecoderIn, true},
         {L"6: Audio Decoder Out", PhysConn_Audio_AudioDecoder, 0, kMediumAudioOut, true}},
        {0, 3}};
    return layout;
}

// The upstream layout with `extra` more routable composite inputs after its
// own, as a capture card with many inputs has (at most kMaxExtraInputs).
constexpr DWORD kMaxExtraInputs = 32;
// Returns a copy, so the shared base layout stays unchanged. New inputs go at the end, which keeps
// the companion indexes and initial routes valid. With extra = 2, inputs 5 and 6 are added as
// "Video Composite In 2" and "Video Composite In 3".
CrossbarLayout UpstreamLayoutWith(DWORD extra) {
    // Static because the layout keeps bare pointers into these strings. The list is complete
    // before the first c_str() is taken, so no later growth can move the text.
    static const std::vector<std::wstring> names = [] {
        std::vector<std::wstring> v;
        for (DWORD i = 0; i < kMaxExtraInputs; ++i) v.push_back(L"Video Composite In " + std::to_wstring(i + 2));
        return v;
    }();
    CrossbarLayout layout = UpstreamLayout();
    for (DWORD i = 0; i < extra && i < kMaxExtraInputs; ++i)
        layout.inputs.push_back({names[i].c_str(), PhysConn_Video_Composite, -1, 0, true});
    return layout;
}

// One video input fed by the upstream crossbar, one output to the capture filter.
const CrossbarLayout& DownstreamLayout() {
    // The input carries the same medium id as the upstream video output, and the output the same
    // id as the analog camera's input pin. Changing an id on one side only would break the match
    // that graph building uses to find the partner.
    static const CrossbarLayout layout = {
        {{L"0: Video Decoder In", PhysConn_Video_VideoDecoder, -1, kMediumDecoderIn, true}},
        {{L"1: Video Decoder Out", PhysConn_Video_VideoDecoder, -1, kMediumCaptureIn, true}},
        {0}};
    return layout;
}

// Pins and layout are fixed once the constructor is done; only routes_ changes afterwards, so only
// routes_ needs the filter lock.
class CrossbarFilter final : public fkit::BaseFilter, public IAMCrossbar, public ISpecifyPropertyPages {
public:
    CrossbarFilter(const rig::CrossbarInfo& info, CrossbarLayout layout)
        : BaseFilter(info.clsid), layout_(std::move(layout)), routes_(layout_.initialRoutes) {
        for (const auto& p : layout_.inputs)
            inputs_.push_back(
                std::make_unique<AnalogInputPin>(this, p.name, p.type >= kFirstAudioType, p.medium, GUID_NULL));
        for (const auto& p : layout_.outputs)
            outputs_.push_back(std::make_unique<AnalogOutputPin>(this, p.name, p.type >= kFirstAudioType, p.medium));
    }
    // Stops here, while the pins and the overrides that return them still exist; both are gone by
    // the time the base destructor runs.
    ~CrossbarFilter() override { Stop(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    int InputCount() const override { return static_cast<int>(inputs_.size()); }
    fkit::InputPin* InputAt(int i) const override {
        return i >= 0 && i < InputCount() ? inputs_[static_cast<size_t>(i)].get() : nullptr;
    }
    int OutputCount() const override { return static_cast<int>(outputs_.size()); }
    fkit::OutputPin* OutputAt(int i) const override {
        return i >= 0 && i < OutputCount() ? outputs_[static_cast<size_t>(i)].get() : nullptr;
    }

    // IAMCrossbar
    STDMETHODIMP get_PinCounts(long* outputs, long* inputs) override {
        if (!outputs || !inputs) return E_POINTER;
        *outputs = OutputCount();
        *inputs = InputCount();
        return S_OK;
    }
    // Three answers: E_INVALIDARG for a pin number out of range, S_FALSE for existing pins that
    // cannot be joined, S_OK otherwise. It reads only the constant layout and so takes no lock.
    STDMETHODIMP CanRoute(long output, long input) override {
        if (output < 0 || output >= OutputCount() || input < -1 || input >= InputCount()) return E_INVALIDARG;
        if (input == -1) return S_OK;  // disconnecting an output
        const CrossbarPin& in = layout_.inputs[static_cast<size_t>(input)];
        const CrossbarPin& out = layout_.outputs[static_cast<size_t>(output)];
        // Both pins must be on the same side of kFirstAudioType. Upstream, input 3 (audio line) to
        // output 0 (video) gives S_FALSE since one is audio and the other is not; input 4 (RGB)
        // fails already because it is not routable.
        return in.routable && (in.type >= kFirstAudioType) == (out.type >= kFirstAudioType) ? S_OK : S_FALSE;
    }
    STDMETHODIMP Route(long output, long input) override {
        HRESULT hr = CanRoute(output, input);
        // S_FALSE counts as success for a caller that tests with FAILED, so a refused route is
        // turned into E_FAIL.
        if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
        fkit::Lock lock(FilterLock());
        // Changes this one output only: the companion audio output keeps its route, and one input
        // may feed several outputs. An input of -1 is stored as it is and reported as such by
        // get_IsRoutedTo.
        routes_[static_cast<size_t>(output)] = input;
        return S_OK;
    }
    STDMETHODIMP get_IsRoutedTo(long output, long* input) override {
        if (!input) return E_POINTER;
        if (output < 0 || output >= OutputCount()) return E_INVALIDARG;
        fkit::Lock lock(FilterLock());
        *input = routes_[static_cast<size_t>(output)];
        return S_OK;
    }
    STDMETHODIMP get_CrossbarPinInfo(BOOL isInput, long index, long* related, long* type) override {
        if (!related || !type) return E_POINTER;
        const auto& pins = isInput ? layout_.inputs : layout_.outputs;
        // The limit depends on the chosen side: upstream, index 3 is a valid input but is refused
        // as an output, since there are only two.
        if (index < 0 || index >= static_cast<long>(pins.size())) return E_INVALIDARG;
        *related = pins[static_cast<size_t>(index)].related;
        *type = pins[static_cast<size_t>(index)].type;
        return S_OK;
    }
    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pages) override {
        if (!pages) return E_POINTER;
        // COM rules give this array to the caller, who releases it with CoTaskMemFree, so it must
        // come from the COM allocator and not from new.
        pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
        if (!pages->pElems) {
            // A zero count keeps a caller from reading through the null pointer.
            pages->cElems = 0;
            return E_OUTOFMEMORY;
        }
        pages->cElems = 1;
        pages->pElems[0] = rig::CLSID_RigCrossbarPage;
        return S_OK;
    }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IAMCrossbar))
            *ppv = static_cast<IAMCrossbar*>(this);
        else if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
            *ppv = static_cast<ISpecifyPropertyPages*>(this);
        else
            return BaseFilter::QueryExtra(riid, ppv);
        AddRef();
        return S_OK;
    }
    bool IsLiveSource() const override { return false; }

private:
    // Must stay declared before routes_: members are initialized in declaration order, and routes_
    // copies its start values from here after the constructor's parameter has been moved from.
    const CrossbarLayout layout_;
    // Indexed by output; the value is an input index, or -1 for a disconnected output. Read and
    // written under FilterLock.
    std::vector<long> routes_;
    std::vector<std::unique_ptr<AnalogInputPin>> inputs_;
    std::vector<std::unique_ptr<AnalogOutputPin>> outputs_;
};

// ---------------------------------------------------------------- devices

// The camera with an analog video input pin in front of its capture pin.
class AnalogCameraFilter final : public CameraFilter {
public:
    explicit AnalogCameraFilter(const rig::CameraInfo& info)
        : CameraFilter(info),
          analogIn_(std::make_unique<AnalogInputPin>(this, L"Analog Video In", false, kMediumCaptureIn,
                                                     PIN_CATEGORY_ANALOGVIDEOIN)) {}
    // Stops while analogIn_ is still there, since it is destroyed before the CameraFilter base.
    ~AnalogCameraFilter() override { Stop(); }

    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? analogIn_.get() : nullptr; }

private:
    std::unique_ptr<AnalogInputPin> analogIn_;
};

// A null result means there is no such dialog; HasDialog and ShowDialog both use it to check the
// number.
const wchar_t* DialogTitle(int dialog) {
    switch (dialog) {
        case VfwCaptureDialog_Format:
            return L"Rig Video Format";
        case VfwCaptureDialog_Source:
            return L"Rig Video Source";
        case VfwCaptureDialog_Display:
            return L"Rig Video Display";
        default:
            return nullptr;
    }
}

// The camera whose driver shows its own format, source and display dialogs.
class VfwCameraFilter final : public CameraFilter, public IAMVfwCaptureDialogs {
public:
    explicit VfwCameraFilter(const rig::CameraInfo& info) : CameraFilter(info) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return CameraFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return CameraFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CameraFilter::Release(); }

    STDMETHODIMP HasDialog(int dialog) override {
        // Bit n of the mask stands for dialog number n, so number 4 tests the value 16. The range
        // test comes first because shifting by a negative amount or by 32 and more is undefined.
        const bool lacking = dialog >= 0 && dialog < 32 && (rig::LackingDriverDialogs() & (1u << dialog));
        return DialogTitle(dialog) && !lacking ? S_OK : S_FALSE;
    }
    STDMETHODIMP ShowDialog(int dialog, HWND owner) override {
        const wchar_t* title = DialogTitle(dialog);
        if (!title) return E_INVALIDARG;
        // Counted before the box opens, because MessageBoxW returns only once the user has closed
        // it; the count is already up while the dialog is showing.
        rig::CountDriverDialog(dialog);
        MessageBoxW(owner, L"The virtual camera's driver dialog.", title, MB_OK);
        return S_OK;
    }
    STDMETHODIMP SendDriverMessage(int, int, long, long) override { return E_NOTIMPL; }

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IAMVfwCaptureDialogs)) return CameraFilter::QueryExtra(riid, ppv);
        *ppv = static_cast<IAMVfwCaptureDialogs*>(this);
        AddRef();
        return S_OK;
    }
};

// ---------------------------------------------------------------- crossbar page

// Shows the crossbar's routing, one line per output.
class CrossbarPage final : public PropertyPage {
public:
    CrossbarPage() : PropertyPage(L"Crossbar", {240, 120}) {}

    // The text is put together once, here, so a route changed later shows only after the page is
    // activated again. Without a crossbar the page shows just the heading.
    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL) override {
        if (!rect) return E_POINTER;
        std::wstring text = L"Routing:";
        long outputs = 0, inputs = 0;
        if (crossbar_ && crossbar_->get_PinCounts(&outputs, &inputs) == S_OK) {
            for (long o = 0; o < outputs; ++o) {
                // Starts at -1 so that a failed query reads like a disconnected output. With the
                // upstream crossbar's initial routes the lines are "output 0 <- input 0" and
                // "output 1 <- input 3".
                long in = -1;
                crossbar_->get_IsRoutedTo(o, &in);
                text += L"\r\noutput " + std::to_wstring(o) + L" <- input " + std::to_wstring(in);
            }
        }
        // RECT holds edges while CreateWindowExW wants a width and a height, hence the
        // subtractions. Without WS_VISIBLE the window is created hidden.
        SetPageWindow(CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD, rect->left, rect->top,
                                      rect->right - rect->left, rect->bottom - rect->top, parent, nullptr, nullptr,
                                      nullptr));
        return PageWindow() ? S_OK : E_FAIL;
    }
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override {
        // The old crossbar is let go first, so a count of 0, which is how a page site clears a
        // page, leaves none held. Of several objects only the first is used.
        crossbar_.Reset();
        if (count == 0) return S_OK;
        if (!objects || !objects[0]) return E_POINTER;
        return objects[0]->QueryInterface(IID_IAMCrossbar, crossbar_.OutVoid());
    }
    // Shows only; nothing to apply.
    STDMETHODIMP Apply() override { return S_OK; }

private:
    // Holds a reference, so the crossbar stays alive until SetObjects replaces it or the page is
    // destroyed.
    fkit::ComPtr<IAMCrossbar> crossbar_;
};

}  // namespace

// info must point to a rig::CameraInfo, as the cast cannot check it. new (std::nothrow) yields
// null when memory runs out, so no bad_alloc from that allocation crosses the COM boundary.
HRESULT CreateAnalogCamera(const void* info, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) AnalogCameraFilter(*static_cast<const rig::CameraInfo*>(info)), riid, ppv);
}

HRESULT CreateVfwCamera(const void* info, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) VfwCameraFilter(*static_cast<const rig::CameraInfo*>(info)), riid, ppv);
}

HRESULT CreateCrossbar(const void* info, REFIID riid, void** ppv) {
    const auto* x = static_cast<const rig::CrossbarInfo*>(info);
    // The crossbar is recognised by its address, so info must be the very object UpstreamCrossbar
    // returns; a copy of it would get the downstream layout. The number of extra inputs is read at
    // this moment, so a later change affects only crossbars created after it.
    CrossbarLayout layout =
        x == &rig::UpstreamCrossbar() ? UpstreamLayoutWith(rig::ExtraAnalogInputs()) : DownstreamLayout();
    return fkit::QueryNew(new (std::nothrow) CrossbarFilter(*x, std::move(layout)), riid, ppv);
}

// The page takes no info; it learns its crossbar later, through SetObjects.
HRESULT CreateCrossbarPage(const void*, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) CrossbarPage(), riid, ppv);
}

}  // namespace rigcam
