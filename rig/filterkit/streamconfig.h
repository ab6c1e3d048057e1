// IAMStreamConfig over a table of capabilities, for the streaming output
// pins of a capture source. The device describes the formats of one pin
// through a FormatTable; the pin keeps the format chosen last as a media
// type, offers it (and only it) when it connects, and accepts whatever the
// table takes.
#pragma once

#include "rig/filterkit/streamingpin.h"

namespace fkit {

// The formats one pin of a device offers, in the order it lists them.
class FormatTable {
public:
    virtual ~FormatTable() = default;
    virtual int Count() const = 0;
    // Bytes of one capability structure (VIDEO_STREAM_CONFIG_CAPS,
    // AUDIO_STREAM_CONFIG_CAPS).
    virtual int CapsSize() const = 0;
    // The entry a new pin starts with.
    virtual int DefaultEntry() const { return 0; }
    // Entry index (checked by the caller): its media type at the entry's
    // default values and, when caps is given, its capability structure.
    virtual HRESULT Entry(int index, AM_MEDIA_TYPE* mt, BYTE* caps) const = 0;
    // S_OK when an entry takes mt, with out (when given) set to the type the
    // pin streams for it (values mt leaves open filled in); a failure (what
    // SetFormat answers) when none does.
    virtual HRESULT Normalize(const AM_MEDIA_TYPE* mt, AM_MEDIA_TYPE* out) const = 0;
};

class StreamConfigPin : public StreamingPin, public IAMStreamConfig {
public:
    // The table outlives the pin.
    StreamConfigPin(BaseFilter* filter, const wchar_t* name, REFGUID category, const FormatTable& formats);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return OutputPin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OutputPin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OutputPin::Release(); }

    // IAMStreamConfig. SetFormat needs a stopped filter; a connected pin
    // reconnects with the new type.
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override;
    STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override;
    STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** ppmt, BYTE* caps) override;

    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;

protected:
    HRESULT QueryExtra(REFIID riid, void** ppv) override;
    // The type the pin streams: the connection's while there is one (also
    // while it is being made), otherwise the one chosen last. Under the
    // filter lock.
    HRESULT CurrentType(AM_MEDIA_TYPE* mt);

private:
    const FormatTable& formats_;
    MediaType chosen_;
};

}  // namespace fkit
