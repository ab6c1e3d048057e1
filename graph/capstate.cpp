#include "graph/capstate.h"

#include <cstring>

CaptureState gcap;
char szCurVdo[512];
char szCurAdo[512];
int fIsWinXP;
int fUsingEvr;
int fUseStillPin;
INT32 fVendorDevice;

void ResetCaptureState() {
    // Only called before any graph work, so no interface is held yet.
    std::memset(&gcap, 0, sizeof gcap);
    for (INT32& pos : gcap.aOptionItemPos) pos = -1;
    gcap.fWantPreview = 1;
    fUsingEvr = 0;
    fUseStillPin = 0;
    fVendorDevice = 0;
}
