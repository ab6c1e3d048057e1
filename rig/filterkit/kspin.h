// IKsPin for the rig's software pins, which stand for kernel-streaming pins
// only so far as a client matches pins by their mediums: KsQueryMediums
// answers the pin's medium list, as a KSMULTIPLE_ITEM the caller frees with
// CoTaskMemFree. There is nothing to acquire and no quality to manage
// (KsPropagateAcquire and KsQualityNotify answer S_OK); everything else is
// E_NOTIMPL.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <ks.h>
// The header declares IKsPin only for code built on the old streaming base
// classes, which mark themselves this way.
#define __STREAMS__
#include <ksproxy.h>
#undef __STREAMS__

#include <vector>

namespace fkit {

// KSMEDIUMSETID_Standard: no particular connection wanted.
constexpr GUID kStandardMediumSet = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

class KsMediums : public IKsPin {
public:
    explicit KsMediums(std::vector<REGPINMEDIUM> mediums) : mediums_(std::move(mediums)) {}
    virtual ~KsMediums() = default;

    STDMETHODIMP KsQueryMediums(PKSMULTIPLE_ITEM* list) override;
    STDMETHODIMP KsQueryInterfaces(PKSMULTIPLE_ITEM*) override { return E_NOTIMPL; }
    STDMETHODIMP KsCreateSinkPinHandle(KSPIN_INTERFACE&, KSPIN_MEDIUM&) override { return E_NOTIMPL; }
    STDMETHODIMP KsGetCurrentCommunication(KSPIN_COMMUNICATION*, KSPIN_INTERFACE*, KSPIN_MEDIUM*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP KsPropagateAcquire() override { return S_OK; }
    STDMETHODIMP KsDeliver(IMediaSample*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP KsMediaSamplesCompleted(PKSSTREAM_SEGMENT) override { return E_NOTIMPL; }
    STDMETHODIMP_(IMemAllocator*) KsPeekAllocator(KSPEEKOPERATION) override { return nullptr; }
    STDMETHODIMP KsReceiveAllocator(IMemAllocator*) override { return E_NOTIMPL; }
    STDMETHODIMP KsRenegotiateAllocator() override { return E_NOTIMPL; }
    STDMETHODIMP_(LONG) KsIncrementPendingIoCount() override { return 0; }
    STDMETHODIMP_(LONG) KsDecrementPendingIoCount() override { return 0; }
    STDMETHODIMP KsQualityNotify(ULONG, REFERENCE_TIME) override { return S_OK; }

private:
    std::vector<REGPINMEDIUM> mediums_;
};

REGPINMEDIUM StandardMedium();
REGPINMEDIUM Medium(REFGUID set, DWORD id = 0);

}  // namespace fkit
