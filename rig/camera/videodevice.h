// The device side of the virtual camera: what formats it offers on each pin,
// the frame rates per format, the vendor register file and the pictures it
// produces. The DirectShow plumbing (filter, pins, states) lives in
// camerafilter.*, and reaches the device only through this interface.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>
#include <map>
#include <vector>

#include "rig/filterkit/streamconfig.h"
#include "rig/picture/testpattern.h"

namespace rigcam {

enum class PinKind { Capture, Still };

struct VideoFormat {
    GUID subtype = GUID_NULL;
    int width = 0;
    int height = 0;
    REFERENCE_TIME interval = 333333;  // 100 ns units
};

struct VideoCapability {
    GUID subtype;
    int width;
    int height;
    std::vector<REFERENCE_TIME> intervals;  // the first is the default rate
};

// A still pin's offer depends on the camera's still format set
// (rig::StillFormatSet); the capture pin ignores it.
const std::vector<VideoCapability>& Capabilities(PinKind pin, DWORD stillSet = 0);
VideoFormat DefaultFormat(PinKind pin, DWORD stillSet = 0);

// Media type of a format (FORMAT_VideoInfo, bottom-up RGB24); S_OK or E_OUTOFMEMORY.
HRESULT BuildMediaType(const VideoFormat& f, AM_MEDIA_TYPE* mt);
// Reads and checks a media type against the pin's capabilities. The frame
// interval must lie in the capability's range; 0 takes its default.
bool ParseMediaType(PinKind pin, const AM_MEDIA_TYPE* mt, VideoFormat* out, int* capIndex = nullptr,
                    DWORD stillSet = 0);
void FillStreamCaps(const VideoCapability& cap, VIDEO_STREAM_CONFIG_CAPS* caps);
long FrameBytes(const VideoFormat& f);

// A pin's capabilities as the filter kit's IAMStreamConfig reads them.
const fkit::FormatTable& FormatTableOf(PinKind pin, DWORD stillSet = 0);

// Vendor registers of the camera. 0x101 is the zoom value (100..400) and
// 0x102 the top-left corner of the visible window (y << 16 | x); both change
// the picture. Other registers only keep what is written.
class RegisterFile {
public:
    static constexpr DWORD kZoom = 0x101;
    static constexpr DWORD kZoomCorner = 0x102;
    DWORD Read(DWORD reg) const;
    void Write(DWORD reg, DWORD value);
    rigpic::Zoom Zoom() const;

private:
    std::map<DWORD, DWORD> regs_{{kZoom, 100}, {kZoomCorner, 0}};
};

// Renders frame `number` in format f into dst (capacity bytes); returns the
// bytes used, 0 when it does not fit. A negative RGB24 height gives top-down
// rows.
long ProduceFrame(const VideoFormat& f, uint32_t number, const rigpic::Zoom& zoom, BYTE* dst, long capacity,
                  std::vector<uint8_t>& scratch);

const char* SubtypeName(const GUID& subtype);

}  // namespace rigcam
