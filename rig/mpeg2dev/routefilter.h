// The filters that make up the MPEG-2 routes besides the camera: plain
// capture devices, encoders and multiplexers. Each is a set of pins with one
// media type and a KS medium list each; inputs take any type of their major
// type and subtype (GUID_NULL: any subtype). They connect for real but carry
// no data: the routing is judged by the graph it builds.
#pragma once

#include <windows.h>

#include "rig/control/rigcontrol.h"

namespace rigmpeg2 {

HRESULT CreateRouteFilter(rig::Mpeg2DeviceId id, REFIID riid, void** ppv);

// Registers the filters that are found by their medium with the filter
// mapper (or removes them).
HRESULT RegisterWithMapper(bool add);

}  // namespace rigmpeg2
