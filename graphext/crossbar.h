// Routing of a capture device's analog inputs: every way a physical video
// input reaches the capture filter's analog video input pin through a chain
// of crossbars, offered as a numbered list and routed with its audio.
#pragma once
#include <windows.h>
#include <dshow.h>

#include <vector>

// The name of a crossbar connector type (PhysConn_ values); "Unknown" for
// any type without one.
const char* CrossbarPinTypeName(long type);

class CrossbarRouter {
public:
    // One crossbar on the way from a physical input to the capture filter.
    struct RouteHop {
        RouteHop* pUpstream;    // one crossbar further from the capture filter, or null
        RouteHop* pDownstream;  // one crossbar closer to the capture filter, or null
        INT32 nInputIndex;      // crossbar input to route
        INT32 nOutputIndex;     // crossbar output that leads towards the capture filter
        INT32 nRelatedInput;    // the input's audio companion, -1 for none
        INT32 nRelatedOutput;   // the output's audio companion, -1 for none
        IAMCrossbar* pCrossbar;
        INT32 nInputType;
        INT32 nOutputType;
        INT32 nDepth;  // crossbars between this one and the capture filter
    };

    // Searches every route that ends at pStartPin (not owned); *phr gets
    // the search's result. The object stays usable when the search failed:
    // it then offers no inputs.
    CrossbarRouter(IPin* pStartPin, HRESULT* phr);
    ~CrossbarRouter();
    CrossbarRouter(const CrossbarRouter&) = delete;
    CrossbarRouter& operator=(const CrossbarRouter&) = delete;

    HRESULT CountVideoInputs(LONG* pCount);
    HRESULT GetVideoInputType(LONG index, LONG* pType);
    HRESULT GetVideoInputName(LONG index, char* pName, LONG nSize);
    HRESULT RouteVideoInput(LONG index);

    // For tests: route n as stored, physical input first.
    const std::vector<RouteHop>* Route(LONG index) const;
    LONG CurrentInput() const { return nCurrentInput; }

private:
    HRESULT FindRoutes(IPin* pPin, RouteHop* pHop, int depth);
    HRESULT SaveRoute(const RouteHop* pHop);

    IPin* pStartPin;
    RouteHop rootHop;
    // "RoutingList": the routes in the order they were found, each an array
    // of nDepth + 1 hops holding one crossbar reference per hop.
    std::vector<std::vector<RouteHop>>* pRoutes;
    LONG nCurrentInput;
};
