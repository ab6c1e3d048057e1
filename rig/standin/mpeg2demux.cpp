/*
 * Splits an MPEG-2 program stream into its elementary streams inside a DirectShow filter. Input
 * samples go from OnReceive into the packet splitter, whose callback Route works out a start time
 * and offers each packet to the output pins; a pin that carries the packet's stream id copies the
 * payload into samples of its own. The application creates pins while the filter is stopped,
 * because the streaming code walks the pin list without a lock. Stream ids may be mapped at any
 * time, so each pin guards its id list with its own lock.
 */
#include "rig/standin/mpeg2demux.h"

#include <dshow.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "rig/filterkit/filterkit.h"
#include "rig/mpeg2ps/programstream.h"

namespace standin {

namespace {

class Demux;

// An output pin made by CreateOutputPin: offers exactly its media type and
// carries the packets of the stream ids mapped to it.
class DemuxOutput final : public fkit::OutputPin, public IMPEG2StreamIdMap {
public:
    DemuxOutput(fkit::BaseFilter* f, const wchar_t* name, const AM_MEDIA_TYPE* mt) : OutputPin(f, name, GUID_NULL) {
        InitializeCriticalSection(&mapLock_);
        type_.Set(mt);
    }
    ~DemuxOutput() override { DeleteCriticalSection(&mapLock_); }

    // Both base classes bring their own IUnknown, so the three methods are forwarded to the pin to
    // give the object one identity and one reference count.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }

    // IMPEG2StreamIdMap
    STDMETHODIMP MapStreamId(ULONG id, DWORD content, ULONG, int offset) override {
        // Accepts one-byte stream ids with plain elementary stream content from offset 0.
        if (id > 0xFF || content != MPEG2_PROGRAM_ELEMENTARY_STREAM || offset != 0) return E_INVALIDARG;
        fkit::Lock lock(mapLock_);
        // Mapping an id twice succeeds but stores it once, so a single unmap removes it.
        for (ULONG m : ids_)
            if (m == id) return S_OK;
        ids_.push_back(id);
        return S_OK;
    }
    STDMETHODIMP UnmapStreamId(ULONG count, ULONG* ids) override {
        if (count && !ids) return E_POINTER;
        fkit::Lock lock(mapLock_);
        // Ids that were not mapped are ignored. The k-- makes the loop look again at the slot the
        // next element moved into; at k = 0 it wraps, which is defined for size_t, and ++k brings
        // it back to 0.
        for (ULONG i = 0; i < count; ++i)
            for (size_t k = 0; k < ids_.size(); ++k)
                if (ids_[k] == ids[i]) ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(k--));
        return S_OK;
    }
    STDMETHODIMP EnumStreamIdMap(IEnumStreamIdMap**) override { return E_NOTIMPL; }

    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
        if (index != 0) return S_FALSE;
        return fkit::CopyMediaType(mt, type_.Get());
    }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        // Compares only major type and subtype, so a peer may propose a different format block.
        return mt && IsEqualGUID(mt->majortype, type_->majortype) && IsEqualGUID(mt->subtype, type_->subtype)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, const ALLOCATOR_PROPERTIES& request) override {
        ALLOCATOR_PROPERTIES want = request, got{};
        // The minimums are 8 buffers of 64 KB, which holds any PES payload whose 16-bit length
        // field is set.
        if (want.cBuffers < 8) want.cBuffers = 8;
        if (want.cbBuffer < 65536) want.cbBuffer = 65536;
        if (want.cbAlign < 1) want.cbAlign = 1;
        HRESULT hr = alloc->SetProperties(&want, &got);
        if (FAILED(hr)) return hr;
        // A smaller buffer than asked for is fine because Send splits, but a size of zero would
        // keep its loop from advancing.
        return got.cbBuffer > 0 ? S_OK : E_FAIL;
    }

    // The lock is released on return, so Send never delivers downstream while holding it.
    bool Carries(ULONG id) {
        fkit::Lock lock(mapLock_);
        for (ULONG m : ids_)
            if (m == id) return true;
        return false;
    }
    // One packet's payload as one sample (split when a buffer is smaller);
    // times from the PTS, counted from the first one the demultiplexer saw.
    void Send(const mpeg2ps::Packet& p, bool timed, REFERENCE_TIME start) {
        if (!IsConnected()) return;
        size_t done = 0;
        bool first = true;
        while (done < p.size) {
            ComPtr<IMediaSample> sample;
            if (FAILED(GetDeliveryBuffer(sample.Out()))) return;
            BYTE* data = nullptr;
            if (FAILED(sample->GetPointer(&data))) return;
            // With 65536-byte buffers a payload of 150000 bytes goes out as 65536, 65536 and
            // 18928.
            const size_t n = std::min(p.size - done, static_cast<size_t>(sample->GetSize()));
            memcpy(data, p.payload + done, n);
            sample->SetActualDataLength(static_cast<long>(n));
            // Only the first piece has the packet's time and is a sync point; the rest continue it
            // untimed. The stop time is just one unit later, since a packet does not tell its
            // duration.
            if (first && timed) {
                REFERENCE_TIME stop = start + 1;
                sample->SetTime(&start, &stop);
                sample->SetSyncPoint(TRUE);
            } else {
                sample->SetTime(nullptr, nullptr);
                sample->SetSyncPoint(FALSE);
            }
            first = false;
            // Any result but S_OK, S_FALSE included, drops the rest of this packet for this pin
            // only.
            if (Deliver(sample.Get()) != S_OK) return;
            done += n;
        }
    }
    using OutputPin::DeliverBeginFlush;
    using OutputPin::DeliverEndFlush;
    using OutputPin::DeliverEndOfStream;

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IMPEG2StreamIdMap)) {
            *ppv = static_cast<IMPEG2StreamIdMap*>(this);
            AddRef();
            return S_OK;
        }
        return OutputPin::QueryExtra(riid, ppv);
    }

private:
    fkit::MediaType type_;
    CRITICAL_SECTION mapLock_;
    // Guarded by mapLock_; holds no duplicates.
    std::vector<ULONG> ids_;
};

class DemuxInput final : public fkit::InputPin {
public:
    explicit DemuxInput(Demux* d);
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
        return mt && IsEqualGUID(mt->majortype, MEDIATYPE_Stream) &&
                       (IsEqualGUID(mt->subtype, MEDIASUBTYPE_MPEG2_PROGRAM) || IsEqualGUID(mt->subtype, GUID_NULL))
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT Active() override {
        // Each run starts without leftover bytes and takes a new time origin from its first PTS.
        splitter_.Reset();
        firstPts_ = -1;
        return InputPin::Active();
    }

protected:
    HRESULT OnReceive(IMediaSample* sample) override;
    HRESULT OnEndOfStream() override;
    HRESULT OnBeginFlush() override;
    HRESULT OnEndFlush() override;

private:
    void Route(const mpeg2ps::Packet& p);

    Demux* demux_;
    mpeg2ps::PacketSplitter splitter_;
    // PTS that counts as time 0, or -1 until one is seen.
    long long firstPts_ = -1;
};

class Demux final : public fkit::BaseFilter, public IMpeg2Demultiplexer {
public:
    Demux() : BaseFilter(CLSID_MPEG2Demultiplexer), in_(this) {}
    // Stops streaming while the pins still exist, as members are destroyed after this body.
    ~Demux() override { Stop(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    // IMpeg2Demultiplexer
    STDMETHODIMP CreateOutputPin(AM_MEDIA_TYPE* mt, LPWSTR name, IPin** pin) override {
        if (!mt || !name || !pin) return E_POINTER;
        *pin = nullptr;
        fkit::Lock lock(FilterLock());
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        for (const auto& o : outs_)
            if (o->Name() == name) return E_INVALIDARG;
        std::unique_ptr<DemuxOutput> out(new (std::nothrow) DemuxOutput(this, name, mt));
        if (!out) return E_OUTOFMEMORY;
        *pin = out.get();
        // This reference is the caller's; outs_ keeps ownership of the pin.
        out->AddRef();
        outs_.push_back(std::move(out));
        PinsChanged();
        return S_OK;
    }
    // Pins live as long as the filter: a pin handed out may still be held.
    STDMETHODIMP SetOutputPinMediaType(LPWSTR, AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP DeleteOutputPin(LPWSTR) override { return E_NOTIMPL; }

    int InputCount() const override { return 1; }
    fkit::InputPin* InputAt(int i) const override { return i == 0 ? const_cast<DemuxInput*>(&in_) : nullptr; }
    int OutputCount() const override { return static_cast<int>(outs_.size()); }
    fkit::OutputPin* OutputAt(int i) const override {
        return i >= 0 && i < OutputCount() ? outs_[static_cast<size_t>(i)].get() : nullptr;
    }
    // The pins do not change while the filter streams.
    const std::vector<std::unique_ptr<DemuxOutput>>& Outputs() const { return outs_; }

protected:
    bool IsLiveSource() const override { return false; }
    HRESULT QueryExtra(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IMpeg2Demultiplexer)) {
            *ppv = static_cast<IMpeg2Demultiplexer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

private:
    // Built before outs_, so the DemuxInput constructor may store the filter pointer but must not
    // touch the outputs.
    DemuxInput in_;
    std::vector<std::unique_ptr<DemuxOutput>> outs_;
};

DemuxInput::DemuxInput(Demux* d)
    : InputPin(d, L"MPEG-2 Stream"), demux_(d), splitter_([this](const mpeg2ps::Packet& p) { Route(p); }) {}

void DemuxInput::Route(const mpeg2ps::Packet& p) {
    // The origin comes from the first stamped packet of any stream, mapped or not, so all pins
    // share one time base.
    if (p.hasPts && firstPts_ < 0) firstPts_ = static_cast<long long>(p.pts);
    REFERENCE_TIME start = 0;
    const bool timed = p.hasPts && firstPts_ >= 0;
    if (timed) {
        // 33-bit stamps that wrapped still count forward; a stream that
        // starts a little before the first stamp seen (audio muxed ahead of
        // its picture) starts at 0 rather than far in the future.
        long long ticks = (static_cast<long long>(p.pts) - firstPts_) & ((1LL << 33) - 1);
        // Differences in the upper half of the range are stamps before the origin: 900 ticks early
        // gives 2^33 - 900, which becomes -900 and then start 0.
        if (ticks >= (1LL << 32)) ticks -= 1LL << 33;
        // Converts 90 kHz ticks to 100 ns units, a factor of 1000/9: 3003 ticks give 333666.
        start = ticks > 0 ? ticks * 1000 / 9 : 0;
    }
    for (const auto& out : demux_->Outputs())
        if (out->Carries(p.streamId)) out->Send(p, timed, start);
}

HRESULT DemuxInput::OnReceive(IMediaSample* sample) {
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
    const long size = sample->GetActualDataLength();
    // A length outside the buffer is not read; the sample is skipped and the stream goes on.
    if (size > 0 && size <= sample->GetSize()) splitter_.Feed(data, static_cast<size_t>(size));
    return S_OK;
}

HRESULT DemuxInput::OnEndOfStream() {
    // Comes first so that packets the splitter still yields go out ahead of the end of stream.
    splitter_.Flush();
    for (const auto& out : demux_->Outputs()) out->DeliverEndOfStream();
    return S_OK;
}

HRESULT DemuxInput::OnBeginFlush() {
    // The splitter is left alone here, because a receive call may still be running on the
    // streaming thread.
    for (const auto& out : demux_->Outputs()) out->DeliverBeginFlush();
    return S_OK;
}

HRESULT DemuxInput::OnEndFlush() {
    // Drops a partial packet from before the flush so it cannot join the new data. firstPts_
    // stays, so later times keep the same origin.
    splitter_.Reset();
    for (const auto& out : demux_->Outputs()) out->DeliverEndFlush();
    return S_OK;
}

}  // namespace

HRESULT CreateMpeg2Demultiplexer(const void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return fkit::QueryNew(new (std::nothrow) Demux(), riid, ppv);
}

}  // namespace standin
