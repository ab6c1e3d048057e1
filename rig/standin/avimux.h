// Stand-in for the platform's AVI multiplexer (Wine's cannot run and writes
// no file). Input pins for video and audio (a new one appears each time one
// is connected), IConfigAviMux and IConfigInterleaving, and one output pin
// for a file writer, through whose pin (IStream) it writes the file with the
// rig's AVI writer. The file is finished whenever the graph stops; a failed
// write posts EC_ERRORABORT with its HRESULT and ends the writing.
#pragma once

#include <windows.h>

namespace standin {

HRESULT CreateAviMux(const void* context, REFIID riid, void** ppv);

}  // namespace standin
