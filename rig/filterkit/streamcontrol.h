// IAMStreamControl for a capture pin: start and stop times in stream time.
// A start of MAXLONGLONG holds the stream (nothing is delivered), no start
// time starts it now; a stop of MAXLONGLONG cancels a stop, no stop time
// stops now. The pin asks Allows() for each sample's start time.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "rig/filterkit/filterkit.h"

namespace fkit {

class StreamControl {
public:
    explicit StreamControl(BaseFilter* filter);
    ~StreamControl();
    StreamControl(const StreamControl&) = delete;
    StreamControl& operator=(const StreamControl&) = delete;

    HRESULT StartAt(const REFERENCE_TIME* start, DWORD cookie);
    HRESULT StopAt(const REFERENCE_TIME* stop, BOOL sendExtra, DWORD cookie);
    HRESULT GetInfo(AM_STREAM_INFO* info);
    // Whether a sample starting at stream time `t` flows; sends the
    // start/stop notifications (with their cookies) as the stream crosses them.
    bool Allows(REFERENCE_TIME t);
    // Back to flowing freely (a new connection or a filter that stopped keeps
    // its times, as the platform's pins do; this is for tests).
    void Clear();

private:
    REFERENCE_TIME NowInStream();
    void Notify(long code, DWORD cookie);

    BaseFilter* filter_;
    CRITICAL_SECTION lock_;
    REFERENCE_TIME start_;  // flowing from here...
    REFERENCE_TIME stop_;   // ...to here; start_ > stop_: stopped in between
    DWORD startCookie_ = 0, stopCookie_ = 0;
    bool startPending_ = false, stopPending_ = false;
    bool flowing_ = true;
};

}  // namespace fkit
