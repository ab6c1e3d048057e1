/*
 * Describes the formats of the rig's video pins and produces their frames. Capability lists,
 * chosen by pin kind and format set, stand behind the format tables handed to the filter kit.
 * ParseMediaType checks a proposed type against them and BuildMediaType writes one out.
 * ProduceFrame draws the picture and converts it to the format's pixel layout, with FrameBytes
 * giving the size that media types, bit rates and frames share. Register values, the zoom among
 * them, are kept in a map.
 */
#include "rig/camera/videodevice.h"

#include <cstdio>
#include <cstring>

#include <dvdmedia.h>

#include "rig/camera/mjpeg.h"
#include "rig/control/rigcontrol.h"

namespace rigcam {

namespace {

// Each kind adds 320x240, 640x480 and 1280x720 in that order, so entry 1 is RGB24 640x480.
// MakeLongRateCaps and DefaultIndex rely on that place. Intervals count 100 ns units, so 333333 is
// about 30 frames a second, and the first one listed is the format's default.
std::vector<VideoCapability> MakeCaptureCaps() {
    const GUID kinds[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_MJPG};
    const std::vector<REFERENCE_TIME> full = {333333, 400000, 500000, 666666, 1000000};
    const std::vector<REFERENCE_TIME> hd = {333333, 666666, 1000000};
    std::vector<VideoCapability> caps;
    for (const GUID& k : kinds) {
        caps.push_back({k, 320, 240, full});
        caps.push_back({k, 640, 480, full});
        caps.push_back({k, 1280, 720, hd});
    }
    // A kind the application does not list, so lists can show they skip it.
    caps.push_back({MEDIASUBTYPE_NV12, 640, 480, {333333, 666666}});
    return caps;
}

// More frame intervals for one format than a client may expect (twelve).
std::vector<VideoCapability> MakeLongRateCaps() {
    std::vector<VideoCapability> caps = MakeCaptureCaps();
    // Entry 1 is also the capture pin's default, so a client meets the long list without choosing
    // a format. It runs from about 30 frames a second down to about 3.
    caps[1].intervals = {333333, 400000,  500000,  555555,  666666,  714285,
                         833333, 1000000, 1250000, 1666666, 2000000, 3333333};
    return caps;
}

std::vector<VideoCapability> MakeStillCaps() {
    const GUID kinds[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_MJPG};
    std::vector<VideoCapability> caps;
    for (const GUID& k : kinds) {
        caps.push_back({k, 640, 480, {333333}});
        caps.push_back({k, 1280, 720, {333333}});
    }
    return caps;
}

// More still formats than a menu has room for.
std::vector<VideoCapability> MakeManyStillCaps() {
    const GUID kinds[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_MJPG};
    std::vector<VideoCapability> caps;
    // Kinds take turns while the size grows in 4:3 steps: i = 0 gives RGB24 160x120, i = 1 YUY2
    // 176x132, and i = 39 RGB24 784x588.
    for (int i = 0; i < 40; ++i) caps.push_back({kinds[i % 3], 160 + 16 * i, 120 + 12 * i, {333333}});
    return caps;
}

// Bits per pixel for the bitmap header. MJPG falls through to 24, the depth of the picture it is
// made from.
int BitCount(const GUID& s) {
    if (IsEqualGUID(s, MEDIASUBTYPE_YUY2)) return 16;
    if (IsEqualGUID(s, MEDIASUBTYPE_NV12)) return 12;
    return 24;
}

DWORD Compression(const GUID& s) {
    if (IsEqualGUID(s, MEDIASUBTYPE_RGB24)) return BI_RGB;
    // Subtypes made from a FOURCC carry it in Data1. The RGB24 GUID is not built that way, hence
    // the case above.
    return s.Data1;  // the FOURCC
}

}  // namespace

// The lists are built once and live as long as the module, so references into them stay valid. A
// set without a list of its own, such as kStillsCaps130 or kStillsRefuseMjpg, gets the ordinary
// one, because it changes the structure size or the acceptance instead.
const std::vector<VideoCapability>& Capabilities(PinKind pin, DWORD formatSet) {
    static const std::vector<VideoCapability> capture = MakeCaptureCaps();
    static const std::vector<VideoCapability> longRates = MakeLongRateCaps();
    static const std::vector<VideoCapability> still = MakeStillCaps();
    static const std::vector<VideoCapability> nv12 = {{MEDIASUBTYPE_NV12, 640, 480, {333333}}};
    static const std::vector<VideoCapability> topDown = {{MEDIASUBTYPE_RGB24, 640, -480, {333333}}};
    static const std::vector<VideoCapability> many = MakeManyStillCaps();
    if (pin == PinKind::Capture) return formatSet == rig::kCaptureLongRates ? longRates : capture;
    if (formatSet == rig::kStillsNv12Only) return nv12;
    if (formatSet == rig::kStillsTopDown) return topDown;
    if (formatSet == rig::kStillsMany) return many;
    return still;
}

namespace {

// The capture pin starts at RGB24 640x480, the still pin at its first entry.
int DefaultIndex(PinKind pin) { return pin == PinKind::Capture ? 1 : 0; }

// Shows one pin kind and format set to the filter kit. It stores just these two keys and looks the
// entries up on each call.
class VideoFormatTable final : public fkit::FormatTable {
public:
    VideoFormatTable(PinKind pin, DWORD formatSet) : pin_(pin), formatSet_(formatSet) {}
    int Count() const override { return static_cast<int>(Capabilities(pin_, formatSet_).size()); }
    // A driver that reports another structure size (the filled part is the
    // usual one).
    int CapsSize() const override {
        // 130 is two bytes more than the structure itself, and Entry leaves those two untouched.
        return pin_ == PinKind::Still && formatSet_ == rig::kStillsCaps130
                   ? 130
                   : static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS));
    }
    int DefaultEntry() const override { return DefaultIndex(pin_); }
    // The index must lie below Count(), as it is used unchecked. The type is built with the
    // entry's first interval, and caps may be null when only the type is wanted.
    HRESULT Entry(int index, AM_MEDIA_TYPE* mt, BYTE* caps) const override {
        const VideoCapability& c = Capabilities(pin_, formatSet_)[index];
        HRESULT hr = BuildMediaType({c.subtype, c.width, c.height, c.intervals.front()}, mt);
        if (SUCCEEDED(hr) && caps) FillStreamCaps(c, reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps));
        return hr;
    }
    // Rebuilds a proposed type in the driver's own form: subtype, size and interval are kept, and
    // the other fields are computed afresh. With a null out it only tests whether the type would
    // be taken.
    HRESULT Normalize(const AM_MEDIA_TYPE* mt, AM_MEDIA_TYPE* out) const override {
        VideoFormat f;
        // A capture driver refuses a type it does not stream with E_FAIL.
        if (!ParseMediaType(pin_, mt, &f, nullptr, formatSet_)) return E_FAIL;
        // A listed format the driver will not take after all.
        if (pin_ == PinKind::Still && formatSet_ == rig::kStillsRefuseMjpg &&
            IsEqualGUID(f.subtype, MEDIASUBTYPE_MJPG) && f.width == 640 && f.height == 480)
            return E_FAIL;
        return out ? BuildMediaType(f, out) : S_OK;
    }

private:
    PinKind pin_;
    DWORD formatSet_;
};

}  // namespace

const fkit::FormatTable& FormatTableOf(PinKind pin, DWORD formatSet) {
    // Both arrays are indexed by the format set itself, so their rows must stand in the order of
    // the constants' values. An unknown set falls back to the normal row.
    static const VideoFormatTable captures[] = {
        {PinKind::Capture, rig::kCaptureNormal},
        {PinKind::Capture, rig::kCaptureLongRates},
    };
    static const VideoFormatTable stills[] = {
        {PinKind::Still, rig::kStillsNormal},     {PinKind::Still, rig::kStillsNv12Only},
        {PinKind::Still, rig::kStillsCaps130},    {PinKind::Still, rig::kStillsTopDown},
        {PinKind::Still, rig::kStillsRefuseMjpg}, {PinKind::Still, rig::kStillsMany},
    };
    if (pin == PinKind::Capture)
        return formatSet == rig::kCaptureLongRates ? captures[rig::kCaptureLongRates] : captures[rig::kCaptureNormal];
    return formatSet < sizeof stills / sizeof stills[0] ? stills[formatSet] : stills[rig::kStillsNormal];
}

// Uses the same entry that DefaultEntry reports, so pin and table agree on the starting format.
VideoFormat DefaultFormat(PinKind pin, DWORD formatSet) {
    const VideoCapability& c = Capabilities(pin, formatSet)[DefaultIndex(pin)];
    return {c.subtype, c.width, c.height, c.intervals.front()};
}

const char* SubtypeName(const GUID& s) {
    if (IsEqualGUID(s, MEDIASUBTYPE_RGB24)) return "RGB24";
    if (IsEqualGUID(s, MEDIASUBTYPE_YUY2)) return "YUY2";
    if (IsEqualGUID(s, MEDIASUBTYPE_MJPG)) return "MJPG";
    if (IsEqualGUID(s, MEDIASUBTYPE_NV12)) return "NV12";
    return "?";
}

// Size of one frame, or for MJPG the room to reserve. A negative height means top-down rows and
// counts by its magnitude: RGB24 640x-480 takes 1920 * 480 = 921600 bytes. At 640x480, YUY2 takes
// 614400 and NV12 460800.
long FrameBytes(const VideoFormat& given) {
    VideoFormat f = given;
    if (f.height < 0) f.height = -f.height;
    if (IsEqualGUID(f.subtype, MEDIASUBTYPE_RGB24)) return rigpic::Rgb24Stride(f.width) * f.height;
    if (IsEqualGUID(f.subtype, MEDIASUBTYPE_YUY2)) return f.width * 2 * f.height;
    if (IsEqualGUID(f.subtype, MEDIASUBTYPE_NV12)) return f.width * f.height * 3 / 2;
    return f.width * f.height * 3;  // room for any JPEG of the frame
}

// On success the caller owns the format block and frees it with CoTaskMemFree. The interval must
// be above zero, because the bit rate is divided by it.
HRESULT BuildMediaType(const VideoFormat& f, AM_MEDIA_TYPE* mt) {
    ZeroMemory(mt, sizeof *mt);
    auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    ZeroMemory(vih, sizeof *vih);
    long bytes = FrameBytes(f);
    vih->AvgTimePerFrame = f.interval;
    // Computed in double because the product outgrows 32 bits. RGB24 640x480 at 333333 gives
    // 921600 * 8 * 10000000 / 333333, about 221 million bits a second.
    vih->dwBitRate = static_cast<DWORD>(static_cast<double>(bytes) * 8 * 10000000.0 / static_cast<double>(f.interval));
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = f.width;
    vih->bmiHeader.biHeight = f.height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = static_cast<WORD>(BitCount(f.subtype));
    vih->bmiHeader.biCompression = Compression(f.subtype);
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(bytes);
    mt->majortype = MEDIATYPE_Video;
    mt->subtype = f.subtype;
    bool compressed = IsEqualGUID(f.subtype, MEDIASUBTYPE_MJPG);
    mt->bFixedSizeSamples = compressed ? FALSE : TRUE;
    mt->bTemporalCompression = FALSE;
    // JPEG frames differ in length, so MJPG declares no fixed sample size; biSizeImage still tells
    // how much to reserve.
    mt->lSampleSize = compressed ? 0 : static_cast<ULONG>(bytes);
    mt->formattype = FORMAT_VideoInfo;
    mt->cbFormat = sizeof(VIDEOINFOHEADER);
    mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    return S_OK;
}

// Finds the capability whose subtype, width and height match exactly. The sign of the height
// counts, so 640x-480 matches only the top-down list. Both out and capIndex may be null, and they
// are left alone on failure.
bool ParseMediaType(PinKind pin, const AM_MEDIA_TYPE* mt, VideoFormat* out, int* capIndex, DWORD formatSet) {
    if (!mt || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) || !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) ||
        mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
        return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    const auto& caps = Capabilities(pin, formatSet);
    for (size_t i = 0; i < caps.size(); ++i) {
        const VideoCapability& c = caps[i];
        if (!IsEqualGUID(c.subtype, mt->subtype) || c.width != vih->bmiHeader.biWidth ||
            c.height != vih->bmiHeader.biHeight)
            continue;
        REFERENCE_TIME t = vih->AvgTimePerFrame;
        REFERENCE_TIME lo = c.intervals.front(), hi = c.intervals.front();
        for (REFERENCE_TIME v : c.intervals) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        // Zero means the client left the rate open and gets the default. Otherwise any interval
        // within the range passes, listed or not: with 333333 to 1000000, 450000 is accepted and
        // 1200000 refused.
        if (t == 0) t = c.intervals.front();
        if (t < lo || t > hi) return false;
        if (out) *out = {c.subtype, c.width, c.height, t};
        if (capIndex) *capIndex = static_cast<int>(i);
        return true;
    }
    return false;
}

// Each capability has one fixed size, so input, cropping and output limits are all equal and the
// output granularity is zero. Only the frame interval has a real range.
void FillStreamCaps(const VideoCapability& c, VIDEO_STREAM_CONFIG_CAPS* caps) {
    ZeroMemory(caps, sizeof *caps);
    REFERENCE_TIME lo = c.intervals.front(), hi = c.intervals.front();
    for (REFERENCE_TIME v : c.intervals) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    caps->guid = FORMAT_VideoInfo;
    caps->VideoStandard = 0;
    caps->InputSize = {c.width, c.height};
    caps->MinCroppingSize = caps->MaxCroppingSize = caps->InputSize;
    caps->CropGranularityX = caps->CropGranularityY = 1;
    caps->CropAlignX = caps->CropAlignY = 1;
    caps->MinOutputSize = caps->MaxOutputSize = caps->InputSize;
    caps->OutputGranularityX = caps->OutputGranularityY = 0;
    caps->MinFrameInterval = lo;
    caps->MaxFrameInterval = hi;
    VideoFormat f{c.subtype, c.width, c.height, lo};
    long bytes = FrameBytes(f);
    // The longest interval gives the lowest rate. RGB24 320x240 has 230400 bytes a frame, so
    // 1000000 gives 18432000 bits a second and 333333 about 55.3 million.
    caps->MinBitsPerSecond = static_cast<LONG>(static_cast<double>(bytes) * 8 * 10000000.0 / hi);
    caps->MaxBitsPerSecond = static_cast<LONG>(static_cast<double>(bytes) * 8 * 10000000.0 / lo);
}

DWORD RegisterFile::Read(DWORD reg) const {
    // A register that was never written reads as 0, and looking it up adds no entry.
    auto it = regs_.find(reg);
    return it == regs_.end() ? 0 : it->second;
}

void RegisterFile::Write(DWORD reg, DWORD value) { regs_[reg] = value; }

rigpic::Zoom RegisterFile::Zoom() const {
    // One register packs two 16-bit values, the low half first: 0x00500020 yields 32 and 80.
    DWORD corner = Read(kZoomCorner);
    return {static_cast<int>(Read(kZoom)), static_cast<int>(corner & 0xFFFF), static_cast<int>(corner >> 16)};
}

// Draws frame `number` into dst and returns its bytes, or 0 when it does not fit or the subtype is
// unknown. The caller keeps scratch between calls, so its memory is reused. RGB24 is drawn
// straight into dst and leaves scratch alone.
long ProduceFrame(const VideoFormat& f, uint32_t number, const rigpic::Zoom& zoom, BYTE* dst, long capacity,
                  std::vector<uint8_t>& scratch) {
    char label[48];
    snprintf(label, sizeof label, "%s %dx%d", SubtypeName(f.subtype), f.width, f.height);
    const bool topDown = f.height < 0;
    // The sign only sets the row order. The one top-down capability is RGB24, so the other
    // branches use f.height as it is.
    const int rows = topDown ? -f.height : f.height;
    rigpic::Frame frame{f.width, rows, number, label, zoom};
    long need = FrameBytes(f);
    if (IsEqualGUID(f.subtype, MEDIASUBTYPE_RGB24)) {
        if (capacity < need) return 0;
        rigpic::RenderRgb24(frame, dst, rigpic::Rgb24Stride(f.width), !topDown);
        return need;
    }
    if (IsEqualGUID(f.subtype, MEDIASUBTYPE_MJPG)) {
        int rgbStride = rigpic::Rgb24Stride(f.width);
        scratch.resize(static_cast<size_t>(rgbStride) * f.height);
        rigpic::RenderRgb24(frame, scratch.data(), rgbStride, true);
        // A JPEG's length is known only after encoding, so the encoder checks the capacity itself.
        // It expects the bottom-up, padded rows drawn above.
        return EncodeMjpegFrame(scratch.data(), f.width, f.height, dst, capacity);
    }
    int stride = f.width * 3;
    scratch.resize(static_cast<size_t>(stride) * f.height);
    // The converters get top-down rows without padding, unlike the encoder: a width of 640 gives a
    // stride of 1920.
    rigpic::RenderRgb24(frame, scratch.data(), stride, false);
    if (IsEqualGUID(f.subtype, MEDIASUBTYPE_YUY2)) {
        if (capacity < need) return 0;
        rigpic::ConvertToYuy2(scratch.data(), f.width, f.height, stride, dst);
        return need;
    }
    if (IsEqualGUID(f.subtype, MEDIASUBTYPE_NV12)) {
        if (capacity < need) return 0;
        rigpic::ConvertToNv12(scratch.data(), f.width, f.height, stride, dst);
        return need;
    }
    return 0;
}

}  // namespace rigcam
