// Stand-in for the platform's MPEG-2 demultiplexer: one program-stream
// input, output pins made through IMpeg2Demultiplexer::CreateOutputPin with
// exactly the media type given, and IMPEG2StreamIdMap on each output pin.
// The payload of every PES packet whose stream id is mapped to a pin goes
// out on that pin, one sample per packet, timed by its PTS. Cut packets and
// garbage in the input are skipped.
#pragma once

#include <windows.h>

namespace standin {

HRESULT CreateMpeg2Demultiplexer(const void* context, REFIID riid, void** ppv);

}  // namespace standin
