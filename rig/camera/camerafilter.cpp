/*
 * Serves the virtual camera to DirectShow: a filter object owns two pins, and each pin's stream
 * loop makes pictures and passes them downstream. PrepareStream must run before StreamLoop, which
 * works from the format and counters set there. The capture loop paces itself by stream interval
 * and advances the filter's frame number, while the still loop sleeps until SetMode reaches
 * Trigger and then reuses the latest number. Both loops read the camera state again for each
 * picture, so a changed rate, stall or unplugging takes effect in mid-stream. The zoom comes from
 * registers that clients write through the vendor property set, guarded by regLock_.
 */
#include "rig/camera/camerafilter.h"

#include <cstring>
#include <initializer_list>

namespace rigcam {

const GUID kVendorPropertySet = {0x68bbd0b0, 0x61a4, 0x4b83, {0x90, 0xb7, 0xa6, 0x21, 0x5f, 0x3c, 0x4f, 0x70}};

namespace {
// Upper bound on the slot numbers a pin keeps for GetDroppedInfo; dropped_ goes on counting beyond
// it.
constexpr size_t kDroppedHistory = 64;
// The failure a device gives when it cannot start streaming.
const HRESULT kStartFailure = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
// The failure of a camera another program holds.
const HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);

// The array comes from CoTaskMemAlloc and passes to the caller, who frees it with CoTaskMemFree.
// When allocation fails, the count is zero, so a caller that walks the result finds nothing.
HRESULT ListPages(CAUUID* pages, std::initializer_list<CLSID> ids) {
    if (!pages) return E_POINTER;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * ids.size()));
    if (!pages->pElems) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pages->cElems = 0;
    for (const CLSID& id : ids) pages->pElems[pages->cElems++] = id;
    return S_OK;
}
}  // namespace

// ---------------------------------------------------------------- pin

CameraPin::CameraPin(CameraFilter* filter, PinKind kind)
    : CameraPin(filter, kind,
                kind == PinKind::Still ? rig::ReadCameraState(filter->Info().number).stillFormats
                                       : rig::ReadCameraState(filter->Info().number).captureFormats) {}

// The public constructor reads the format set once and hands it on here, so the table given to the
// base class and formatSet_, which Parse and Caps use later, cannot disagree if the state changes
// in between.
CameraPin::CameraPin(CameraFilter* filter, PinKind kind, DWORD formatSet)
    : StreamConfigPin(filter, kind == PinKind::Capture ? L"Capture" : L"Still",
                      kind == PinKind::Capture ? PIN_CATEGORY_CAPTURE : PIN_CATEGORY_STILL,
                      FormatTableOf(kind, formatSet)),
      cam_(filter),
      kind_(kind),
      formatSet_(formatSet),
      control_(filter) {
    InitializeCriticalSection(&statsLock_);
    const rig::CameraState state = rig::ReadCameraState(filter->Info().number);
    // Fixed at construction, so QueryExtra gives the same answer about IAMStreamControl for the
    // life of the pin, as COM requires.
    streamControl_ = kind == PinKind::Capture && !state.noStreamControl;
    countersFail_ = kind == PinKind::Capture && state.failCounters;
}

CameraPin::~CameraPin() {
    // The stream must end before anything else here goes: StreamLoop takes statsLock_ and uses
    // this class's members.
    Inactive();
    DeleteCriticalSection(&statsLock_);
}

HRESULT CameraPin::QueryExtra(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IAMDroppedFrames)) {
        *ppv = static_cast<IAMDroppedFrames*>(this);
    } else if (IsEqualIID(riid, IID_ISpecifyPropertyPages)) {
        *ppv = static_cast<ISpecifyPropertyPages*>(this);
    } else if (IsEqualIID(riid, IID_IAMStreamControl) && streamControl_) {
        *ppv = static_cast<IAMStreamControl*>(this);
    } else {
        // The base class does its own reference counting for what it hands out, so this path must
        // not reach the AddRef below. A still pin asked for IAMStreamControl also ends here.
        return StreamConfigPin::QueryExtra(riid, ppv);
    }
    AddRef();
    return S_OK;
}

VideoFormat CameraPin::CurrentFormat() {
    // The default goes in first so that a pin without a current type still yields a usable format.
    VideoFormat f = DefaultFormat(kind_, formatSet_);
    fkit::MediaType mt;
    if (SUCCEEDED(CurrentType(&mt))) Parse(mt.Get(), &f);
    return f;
}

REFERENCE_TIME CameraPin::CurrentInterval() {
    // CurrentFormat expects the filter lock to be held. Clients reach this method through
    // GetCurrentActualFrameRate, which does not take it.
    fkit::Lock lock(Filter()->FilterLock());
    return CurrentFormat().interval;
}

// Raises the downstream request to what the pin needs and never lowers it. A capture request for 1
// buffer of 0 bytes becomes 4 buffers of FrameBytes(f), while a request for 8 larger ones stays as
// it is.
HRESULT CameraPin::DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) {
    const VideoFormat f = CurrentFormat();
    ALLOCATOR_PROPERTIES want = request;
    long need = FrameBytes(f);
    if (want.cBuffers < (kind_ == PinKind::Capture ? 4 : 2)) want.cBuffers = kind_ == PinKind::Capture ? 4 : 2;
    if (want.cbBuffer < need) want.cbBuffer = need;
    if (want.cbAlign < 1) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than it was asked for, and a buffer smaller than one frame is of
    // no use.
    return actual.cbBuffer >= need ? S_OK : E_FAIL;
}

void CameraPin::PrepareStream() {
    // StreamLoop works from this copy, so it needs no filter lock while it runs.
    streamFormat_ = CurrentFormat();
    delivered_ = 0;
    dropped_ = 0;
    bytes_ = 0;
    // Drops triggers left from an earlier stream; otherwise the new one would begin with a still
    // nobody asked for.
    triggers_ = 0;
    {
        fkit::Lock lock(statsLock_);
        droppedFrames_.clear();
    }
}

bool CameraPin::Trigger() {
    if (kind_ != PinKind::Still || !thread_ || !running_) return false;
    // Counted before the event is set, so the woken loop finds it. The count also keeps triggers
    // apart when several arrive before the thread wakes: three calls give three stills.
    ++triggers_;
    SetEvent(wake_);
    return true;
}

bool CameraPin::DeliverFrame(const VideoFormat& f, uint32_t number, REFERENCE_TIME now, REFERENCE_TIME period) {
    fkit::ComPtr<IMediaSample> sample;
    if (FAILED(GetDeliveryBuffer(sample.Out()))) return false;  // decommitted: stopping
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return false;
    long size = ProduceFrame(f, number, cam_->CurrentZoom(), data, sample->GetSize(), scratch_);
    if (size <= 0) return false;
    // What follows a compressed still in its buffer is a known filler, so a
    // receiver's copy of the whole buffer can be checked.
    if (kind_ == PinKind::Still && sample->GetSize() > size) memset(data + size, 0xA5, sample->GetSize() - size);
    // Taken after the fill and over the whole buffer, not just the picture's bytes. RecordStill
    // publishes it along with both lengths.
    if (kind_ == PinKind::Still) stillCrc_ = rig::Crc32(data, static_cast<size_t>(sample->GetSize()));
    sample->SetActualDataLength(size);
    // Sample times are relative to the start of the run. A frame whose time was taken 20000 units
    // before that start, with a period of 333333, is stamped 0 to 333333 instead of going
    // negative.
    REFERENCE_TIME start = now - runStart_, stop = start + period;
    if (start < 0) start = 0, stop = period;
    // A held stream makes its frames but hands none on, and counts none.
    if (streamControl_ && !control_.Allows(start)) return true;
    sample->SetTime(&start, &stop);
    // Media time is the frame number. Held frames have used up a number and leave a gap, while
    // slots missed in StreamLoop take none and do not. Stills made between two capture frames
    // share one number.
    LONGLONG mstart = number, mstop = number + 1LL;
    sample->SetMediaTime(&mstart, &mstop);
    sample->SetSyncPoint(TRUE);
    // delivered_ grows only on success, so the mark stays on until a first sample has been
    // accepted.
    sample->SetDiscontinuity(delivered_ == 0);
    HRESULT hr = Deliver(sample.Get());
    if (hr == S_OK || hr == S_FALSE) {
        ++delivered_;
        bytes_ += size;
        if (kind_ == PinKind::Still)
            RecordStill(sample.Get(), number, size);
        else
            rig::WriteLastFrameTick(cam_->Info().number, GetTickCount());
        return true;
    }
    return false;
}

void CameraPin::RecordStill(IMediaSample* sample, uint32_t number, long dataBytes) {
    const int camera = cam_->Info().number;
    // Starts from the stored record, so its delivered count carries on across streams, unlike
    // delivered_, which PrepareStream sets to zero.
    rig::StillRecord r = rig::ReadStillRecord(camera);
    r.delivered++;
    r.frame = number;
    r.bufferBytes = static_cast<DWORD>(sample->GetSize());
    r.dataBytes = static_cast<DWORD>(dataBytes);
    r.crc = stillCrc_;
    rig::WriteStillRecord(camera, r);
}

// Every wait is followed by a return to the top, where exit_, running_ and newRun_ are looked at
// again. The loop therefore need not know why wake_ was set, and whoever changes one of these must
// set the event to be noticed promptly.
void CameraPin::StreamLoop() {
    const VideoFormat f = streamFormat_;
    const int camera = cam_->Info().number;
    REFERENCE_TIME nextDue = 0;
    bool lossReported = false;
    while (!exit_) {
        if (!running_) {
            WaitForSingleObject(wake_, INFINITE);
            continue;
        }
        // Reading and clearing in one step keeps a run that begins at this moment from being
        // overlooked. Without the new schedule, the time between two runs would be counted as
        // dropped frames.
        if (newRun_.exchange(false)) {
            nextDue = 0;
            lossReported = false;
        }
        REFERENCE_TIME now = Now();

        if (kind_ == PinKind::Still) {
            if (triggers_ <= 0) {
                WaitForSingleObject(wake_, INFINITE);
                continue;
            }
            // The trigger is used up before the state is checked, so one that meets a silent
            // camera is lost and does not produce a late picture when the camera returns.
            --triggers_;
            rig::CameraState st = rig::ReadCameraState(camera);
            if (!st.plugged || st.stalled) continue;  // a silent device takes no pictures
            DeliverFrame(f, cam_->LastFrameNumber(), now, f.interval);
            continue;
        }

        // Zero means that no slot is planned yet, so the first frame of a run is due at once.
        if (nextDue == 0) nextDue = now;
        if (now < nextDue) {
            // Converts 100 ns units to milliseconds, rounding up: 333333 units give 34 ms. Rounded
            // down, a rest below 10000 units would be a wait of 0 and the loop would spin until
            // the slot came.
            DWORD ms = static_cast<DWORD>((nextDue - now + 9999) / 10000);
            WaitForSingleObject(wake_, ms);
            continue;
        }
        rig::CameraState st = rig::ReadCameraState(camera);
        REFERENCE_TIME period = f.interval;
        // rateMilli is in thousandths of a frame per second and overrides the agreed interval:
        // 15000 gives 666666 units, or 15 frames a second. Zero leaves the format's interval in
        // force.
        if (st.rateMilli) period = static_cast<REFERENCE_TIME>(10000000.0 * 1000.0 / st.rateMilli);
        if (!st.plugged || st.stalled) {
            // A camera pulled out of a running stream fails it, as a USB
            // device's stream does: the graph hears of it once per run.
            if (!st.plugged && !lossReported) {
                lossReported = true;
                cam_->NotifyEvent(EC_ERRORABORT, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED), 0);
            }
            // The slot passes without touching dropped_, so silence is not reported as loss, and
            // the schedule keeps up, so no backlog awaits when the camera returns.
            nextDue += period;
            continue;
        }
        // Slots that passed while this thread could not keep up are frames
        // the camera lost; say so honestly.
        if (now - nextDue >= period) {
            // Counts whole periods only. At a period of 333333 and 1000000 units late, 3 slots are
            // lost, nextDue moves on by 999999, and the slot now due is still delivered, 1 unit
            // late.
            long missed = static_cast<long>((now - nextDue) / period);
            dropped_ += missed;
            {
                fkit::Lock lock(statsLock_);
                for (long i = 0; i < missed && i < static_cast<long>(kDroppedHistory); ++i) {
                    // Numbers the slots of the stream from zero, delivered and dropped together.
                    // With 10 delivered, 2 dropped earlier and 3 missed now, dropped_ is already
                    // 5, so the entries are 12, 13 and 14.
                    droppedFrames_.push_back(delivered_ + dropped_ - missed + i);
                    if (droppedFrames_.size() > kDroppedHistory) droppedFrames_.pop_front();
                }
            }
            nextDue += missed * period;
        }
        // Stepping from the planned time rather than from now keeps small delays from adding up.
        // It is done before delivery, so a slow receiver shows up as missed slots on the next
        // pass.
        nextDue += period;
        uint32_t number = cam_->NextFrameNumber();
        DeliverFrame(f, number, now, period);
    }
}

STDMETHODIMP CameraPin::GetNumDropped(long* dropped) {
    if (!dropped) return E_POINTER;
    if (countersFail_) return E_FAIL;
    *dropped = dropped_;
    return S_OK;
}

STDMETHODIMP CameraPin::GetNumNotDropped(long* notDropped) {
    if (!notDropped) return E_POINTER;
    if (countersFail_) return E_FAIL;
    *notDropped = delivered_;
    return S_OK;
}

STDMETHODIMP CameraPin::GetDroppedInfo(long size, long* frames, long* copied) {
    if (!frames || !copied) return E_POINTER;
    if (size <= 0) return E_INVALIDARG;
    // The stream thread adds and removes entries while clients read. Entries are copied oldest
    // first, and a stream without loss gives S_OK with a count of zero.
    fkit::Lock lock(statsLock_);
    long n = 0;
    for (auto it = droppedFrames_.begin(); it != droppedFrames_.end() && n < size; ++it) frames[n++] = *it;
    *copied = n;
    return S_OK;
}

STDMETHODIMP CameraPin::GetAverageFrameSize(long* avg) {
    if (!avg) return E_POINTER;
    // Read once, because the stream thread can change the counter, or a restart can zero it,
    // between the test and the division.
    long n = delivered_;
    *avg = n ? static_cast<long>(bytes_ / n) : 0;
    return S_OK;
}

// Each pin shows the format page over its own stream configuration.
STDMETHODIMP CameraPin::GetPages(CAUUID* pages) { return ListPages(pages, {rig::CLSID_RigFormatPage}); }

// ---------------------------------------------------------------- filter

CameraFilter::CameraFilter(const rig::CameraInfo& info)
    : BaseFilter(info.clsid),
      info_(info),
      procAmp_(static_cast<IBaseFilter*>(this), info.number, ControlGroup::ProcAmp),
      cameraControl_(static_cast<IBaseFilter*>(this), info.number, ControlGroup::Camera) {
    // The pins are made in the body, after info_ is bound, because their constructors call Info()
    // on this filter. info_ is a reference, so the CameraInfo passed in must outlive the filter.
    InitializeCriticalSection(&regLock_);
    capture_ = std::make_unique<CameraPin>(this, PinKind::Capture);
    still_ = std::make_unique<CameraPin>(this, PinKind::Still);
}

CameraFilter::~CameraFilter() {
    // Streaming ends first and the pins go next, while regLock_ still exists: their threads take
    // it through CurrentZoom for each picture.
    Stop();
    capture_.reset();
    still_.reset();
    DeleteCriticalSection(&regLock_);
}

fkit::OutputPin* CameraFilter::OutputAt(int i) const {
    return i == 0 ? static_cast<fkit::OutputPin*>(capture_.get()) : (i == 1 ? still_.get() : nullptr);
}

CameraPin* CameraFilter::PinFromInterface(IPin* pin) const {
    if (!pin) return nullptr;
    // A pin has several interface bases, so the comparison must be made on its IPin address. A pin
    // of another filter matches neither and gives null, which the callers turn into E_INVALIDARG.
    if (pin == static_cast<IPin*>(capture_.get())) return capture_.get();
    if (pin == static_cast<IPin*>(still_.get())) return still_.get();
    return nullptr;
}

HRESULT CameraFilter::QueryExtra(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IAMVideoControl)) {
        *ppv = static_cast<IAMVideoControl*>(this);
    } else if (IsEqualIID(riid, IID_IKsPropertySet)) {
        *ppv = static_cast<IKsPropertySet*>(this);
    } else if (IsEqualIID(riid, IID_ISpecifyPropertyPages)) {
        *ppv = static_cast<ISpecifyPropertyPages*>(this);
    } else if (IsEqualIID(riid, IID_IAMVideoProcAmp)) {
        *ppv = static_cast<IAMVideoProcAmp*>(&procAmp_);
    } else if (IsEqualIID(riid, IID_IAMCameraControl)) {
        *ppv = static_cast<IAMCameraControl*>(&cameraControl_);
    } else if (IsEqualIID(riid, IID_IAMFilterMiscFlags)) {
        *ppv = static_cast<IAMFilterMiscFlags*>(this);
    } else if (IsEqualIID(riid, IID_IPersistPropertyBag)) {
        *ppv = static_cast<IPersistPropertyBag*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // One AddRef on the filter serves the two control parts as well, since their Release is
    // forwarded to it.
    AddRef();
    return S_OK;
}

HRESULT CameraFilter::OnJoin(IFilterGraph*) {
    rig::CameraState st = rig::ReadCameraState(info_.number);
    // Checked before the plug, so a camera that is both held and unplugged answers busy.
    if (st.busy == 1) return kBusy;
    if (!st.plugged) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    return S_OK;
}

HRESULT CameraFilter::OnRun(REFERENCE_TIME) {
    // A repeated Run on a running filter must not use up a failure meant for the next real start.
    if (State() == State_Running) return S_OK;
    if (rig::ConsumeRunFailure(info_.number)) return kStartFailure;
    return S_OK;
}

rigpic::Zoom CameraFilter::CurrentZoom() {
    // Pin threads call this for each picture while a client may be writing registers through Set.
    fkit::Lock lock(regLock_);
    return regs_.Zoom();
}

STDMETHODIMP CameraFilter::GetCaps(IPin* pin, long* flags) {
    if (!flags) return E_POINTER;
    CameraPin* p = PinFromInterface(pin);
    if (!p) return E_INVALIDARG;
    *flags = p->Kind() == PinKind::Still ? (VideoControlFlag_Trigger | VideoControlFlag_ExternalTriggerEnable) : 0;
    return S_OK;
}

STDMETHODIMP CameraFilter::SetMode(IPin* pin, long mode) {
    CameraPin* p = PinFromInterface(pin);
    if (!p) return E_INVALIDARG;
    // The capture pin has no modes, so only zero, meaning nothing switched on, is accepted.
    if (p->Kind() != PinKind::Still) return mode == 0 ? S_OK : E_INVALIDARG;
    // Only the lasting bit is stored. A mode with both flags queues one still, and GetMode
    // afterwards reports just VideoControlFlag_ExternalTriggerEnable.
    stillMode_ = mode & VideoControlFlag_ExternalTriggerEnable;
    if (mode & VideoControlFlag_Trigger) {
        if (!p->Trigger()) return VFW_E_NOT_RUNNING;
    }
    return S_OK;
}

STDMETHODIMP CameraFilter::GetMode(IPin* pin, long* mode) {
    if (!mode) return E_POINTER;
    CameraPin* p = PinFromInterface(pin);
    if (!p) return E_INVALIDARG;
    *mode = p->Kind() == PinKind::Still ? stillMode_ : 0;
    return S_OK;
}

STDMETHODIMP CameraFilter::GetCurrentActualFrameRate(IPin* pin, LONGLONG* interval) {
    if (!interval) return E_POINTER;
    CameraPin* p = PinFromInterface(pin);
    if (!p) return E_INVALIDARG;
    if (State() != State_Running) return VFW_E_NOT_RUNNING;
    rig::CameraState st = rig::ReadCameraState(info_.number);
    *interval = st.rateMilli ? static_cast<LONGLONG>(10000000.0 * 1000.0 / st.rateMilli) : p->CurrentInterval();
    return S_OK;
}

// The capability a frame-rate question names: entry index of the pin's list,
// which must have the size given.
const VideoCapability* CameraFilter::CapabilityFor(IPin* pin, long index, SIZE dims) const {
    CameraPin* p = PinFromInterface(pin);
    if (!p) return nullptr;
    const auto& caps = p->Caps();
    if (index < 0 || index >= static_cast<long>(caps.size())) return nullptr;
    const VideoCapability& c = caps[index];
    // An index that is valid but paired with another entry's size is refused, so a caller holding
    // a stale list does not get the rates of a different format.
    return dims.cx == c.width && dims.cy == c.height ? &c : nullptr;
}

STDMETHODIMP CameraFilter::GetMaxAvailableFrameRate(IPin* pin, long index, SIZE dims, LONGLONG* interval) {
    if (!interval) return E_POINTER;
    const VideoCapability* cap = CapabilityFor(pin, index, dims);
    if (!cap) return E_INVALIDARG;
    // The highest rate is the shortest interval: of 333333 and 666666, the answer is 333333. Each
    // capability must list at least one interval, since front() on an empty list is undefined.
    LONGLONG best = cap->intervals.front();
    for (REFERENCE_TIME v : cap->intervals) best = v < best ? v : best;
    *interval = best;
    return S_OK;
}

STDMETHODIMP CameraFilter::GetFrameRateList(IPin* pin, long index, SIZE dims, long* count, LONGLONG** rates) {
    if (!count) return E_POINTER;
    const VideoCapability* cap = CapabilityFor(pin, index, dims);
    if (!cap) return E_INVALIDARG;
    const VideoCapability& c = *cap;
    *count = static_cast<long>(c.intervals.size());
    // A caller may pass no array to learn the count alone. Otherwise it receives a CoTaskMemAlloc
    // block that it must free.
    if (!rates) return S_OK;
    *rates = static_cast<LONGLONG*>(CoTaskMemAlloc(sizeof(LONGLONG) * c.intervals.size()));
    if (!*rates) return E_OUTOFMEMORY;
    for (size_t i = 0; i < c.intervals.size(); ++i) (*rates)[i] = c.intervals[i];
    return S_OK;
}

STDMETHODIMP CameraFilter::Set(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID, DWORD) {
    if (!IsEqualGUID(set, kVendorPropertySet) || !info_.vendorPropertySet) return E_PROP_SET_UNSUPPORTED;
    if (id != kVendorRegister) return E_PROP_ID_UNSUPPORTED;
    // The request travels in the instance data, not the property data: two DWORDs, a register
    // number or kRegisterReadSelect, then the value. They are copied out with memcpy because the
    // caller's buffer need not be aligned.
    if (!inst || instLen < 8) return E_INVALIDARG;
    DWORD a, b;
    memcpy(&a, inst, 4);
    memcpy(&b, static_cast<BYTE*>(inst) + 4, 4);
    fkit::Lock lock(regLock_);
    if (a == kRegisterReadSelect)
        readSelect_ = b;  // the next Get reads register b
    else
        regs_.Write(a, b);
    return S_OK;
}

STDMETHODIMP CameraFilter::Get(REFGUID set, DWORD id, LPVOID inst, DWORD instLen, LPVOID data, DWORD dataLen,
                               DWORD* returned) {
    if (!IsEqualGUID(set, kVendorPropertySet) || !info_.vendorPropertySet) return E_PROP_SET_UNSUPPORTED;
    if (!data) return E_POINTER;
    if (id == kVendorIdentify) {
        BYTE ident[32] = {'T', 'S', 'R', 'N', 0x0d, 0xf0, 0x00, 0x52, 1, 0};
        // A shorter buffer receives the beginning of the block, and the returned length says how
        // much.
        DWORD n = dataLen < sizeof ident ? dataLen : sizeof ident;
        memcpy(data, ident, n);
        if (returned) *returned = n;
        return S_OK;
    }
    if (id != kVendorRegister) return E_PROP_ID_UNSUPPORTED;
    if (dataLen < 32) return E_INVALIDARG;
    if (rig::ShortRegisterReads()) {
        // A faulty driver: success, with only the first 8 bytes answered and
        // the rest of the caller's buffer left as it was.
        memset(data, 0, 8);
        if (returned) *returned = 8;
        return S_OK;
    }
    DWORD reg;
    {
        // Held from choosing the register to reading it, so a Set on another thread cannot change
        // the selection or the value halfway.
        fkit::Lock lock(regLock_);
        reg = readSelect_;
        if (inst && instLen >= 8) {
            DWORD a, b;
            memcpy(&a, inst, 4);
            memcpy(&b, static_cast<BYTE*>(inst) + 4, 4);
            // A selection sent along with the Get applies to this call only; readSelect_ keeps
            // what the last Set chose.
            if (a == kRegisterReadSelect) reg = b;
        }
        DWORD value = regs_.Read(reg);
        auto* out = static_cast<BYTE*>(data);
        // The reply is 32 bytes: zeros, then the register number at offset 24 and its value at
        // offset 28, so the caller can tell which register was answered.
        memset(out, 0, 32);
        memcpy(out + 24, &reg, 4);
        memcpy(out + 28, &value, 4);
    }
    if (returned) *returned = 32;
    return S_OK;
}

STDMETHODIMP CameraFilter::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    if (!IsEqualGUID(set, kVendorPropertySet) || !info_.vendorPropertySet) return E_PROP_SET_UNSUPPORTED;
    if (id == kVendorIdentify) {
        // support may be null; the return code alone then tells whether the property exists.
        if (support) *support = KSPROPERTY_SUPPORT_GET;
        return S_OK;
    }
    if (id == kVendorRegister) {
        if (support) *support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
        return S_OK;
    }
    return E_PROP_ID_UNSUPPORTED;
}

STDMETHODIMP CameraFilter::GetPages(CAUUID* pages) {
    return ListPages(pages, {rig::CLSID_RigProcAmpPage, rig::CLSID_RigCameraControlPage});
}

// The device enumerator hands the moniker's values over before the filter is
// used. A device path, when there is one, must name this camera: a filter
// cannot open another device.
STDMETHODIMP CameraFilter::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // A bag without a path is accepted, since there is nothing to contradict this camera.
    if (FAILED(bag->Read(L"DevicePath", &v, log))) return S_OK;
    HRESULT hr = S_OK;
    // Case is ignored, so a path that differs only in capitals still names this camera.
    if (v.vt != VT_BSTR || !v.bstrVal || lstrcmpiW(v.bstrVal, info_.devicePath) != 0)
        hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    VariantClear(&v);
    return hr;
}

STDMETHODIMP CameraFilter::Save(IPropertyBag* bag, BOOL, BOOL) {
    if (!bag) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // Writes the same value that Load compares, so a bag saved here loads again into a filter for
    // the same camera. VariantClear frees the string whether or not the write succeeded.
    v.bstrVal = SysAllocString(info_.devicePath);
    if (!v.bstrVal) return E_OUTOFMEMORY;
    HRESULT hr = bag->Write(L"DevicePath", &v);
    VariantClear(&v);
    return hr;
}

}  // namespace rigcam
