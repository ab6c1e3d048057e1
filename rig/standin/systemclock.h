// Stand-in for the platform's system reference clock. The platform's clock
// here can lose the wake-up that tells its advise thread to end, so
// releasing a filter graph that ran hangs now and then. This clock keeps
// the same contract (time in 100 ns units that never goes back, one-shot
// and periodic advises on caller events) with a worker that is stopped
// through an event, which cannot be missed.
#pragma once

#include <windows.h>
#include <strmif.h>

namespace standin {

HRESULT CreateSystemClock(const void* context, REFIID riid, void** ppv);

}  // namespace standin
