// Between the rig's multiplexer and its file writer: the writer closes its
// file when it stops, and the graph stops it before the multiplexer, so the
// writer first asks the filter upstream (through the connected output pin)
// to finish its file. Not a platform interface: the rig's own.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace standin {

// {C5A100F1-7E3B-4D7A-9C41-2B8F6E1D0A31}
constexpr IID kIID_IStreamFinish = {0xc5a100f1, 0x7e3b, 0x4d7a, {0x9c, 0x41, 0x2b, 0x8f, 0x6e, 0x1d, 0x0a, 0x31}};

struct IStreamFinish : public IUnknown {
    // Writes whatever finishes the file now (headers, indexes) through the
    // downstream pin's IStream; later samples are no longer written.
    virtual void STDMETHODCALLTYPE FinishStream() = 0;
};

}  // namespace standin
