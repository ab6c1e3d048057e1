/*
 * Decides sample by sample whether a pin's stream flows, from a start and a stop time that other
 * threads may change. StartAt and StopAt record the times and cookies, and Allows tests a sample
 * against them and reports each crossing that has a cookie waiting. All of them share the times
 * and flags under lock_, while calls to the clock and the graph's event sink are made outside it.
 */
#include "rig/filterkit/streamcontrol.h"

#include <climits>

namespace fkit {

namespace {
constexpr REFERENCE_TIME kNever = LLONG_MAX;
constexpr REFERENCE_TIME kAlways = LLONG_MIN;
}  // namespace

StreamControl::StreamControl(BaseFilter* filter) : filter_(filter), start_(kAlways), stop_(kNever) {
    InitializeCriticalSection(&lock_);
}

StreamControl::~StreamControl() { DeleteCriticalSection(&lock_); }

// Stream time of the running graph; before it runs, "now" is the very
// beginning, so a request made while stopped covers every sample.
REFERENCE_TIME StreamControl::NowInStream() {
    // The result is clock time less the stream's start: a clock at 5,000,000 with a start of
    // 2,000,000 gives 3,000,000, or 0.3 s in 100 ns units.
    if (filter_->State() != State_Running) return kAlways;
    ComPtr<IReferenceClock> clock = filter_->Clock();
    REFERENCE_TIME t = 0;
    if (!clock || FAILED(clock->GetTime(&t))) return kAlways;
    return t - filter_->StreamStart();
}

HRESULT StreamControl::StartAt(const REFERENCE_TIME* start, DWORD cookie) {
    REFERENCE_TIME now = NowInStream();
    Lock lock(lock_);
    start_ = start ? *start : now;
    startCookie_ = cookie;
    // A zero cookie asks for no notification, and a start that never comes has none to send.
    startPending_ = cookie != 0 && start_ != kNever;
    // A start after the stop reopens the stream from there on.
    return S_OK;
}

HRESULT StreamControl::StopAt(const REFERENCE_TIME* stop, BOOL, DWORD cookie) {
    REFERENCE_TIME now = NowInStream();
    Lock lock(lock_);
    stop_ = stop ? *stop : now;
    stopCookie_ = cookie;
    stopPending_ = cookie != 0 && stop_ != kNever;
    return S_OK;
}

HRESULT StreamControl::GetInfo(AM_STREAM_INFO* info) {
    if (!info) return E_POINTER;
    Lock lock(lock_);
    ZeroMemory(info, sizeof *info);
    info->tStart = start_;
    info->tStop = stop_;
    info->dwStartCookie = startCookie_;
    info->dwStopCookie = stopCookie_;
    if (start_ != kAlways && start_ != kNever) info->dwFlags |= AM_STREAM_INFO_START_DEFINED;
    if (stop_ != kNever) info->dwFlags |= AM_STREAM_INFO_STOP_DEFINED;
    // flowing_ is the answer Allows gave last, so this flag describes the last sample tested and
    // not the present moment.
    if (!flowing_) info->dwFlags |= AM_STREAM_INFO_DISCARDING;
    return S_OK;
}

bool StreamControl::Allows(REFERENCE_TIME t) {
    bool flows, started = false, stopped = false;
    DWORD startCookie = 0, stopCookie = 0;
    {
        Lock lock(lock_);
        // Tested first because kNever lies above a finite stop_, and the last branch would then
        // let samples before the stop through. With start 100 and stop 50 that branch passes 40
        // and 120 but drops 70.
        if (start_ == kNever)
            flows = false;
        else if (start_ <= stop_)
            flows = t >= start_ && t < stop_;
        else
            flows = t >= start_ || t < stop_;
        if (flows && !flowing_ && startPending_) {
            started = true;
            startCookie = startCookie_;
            startPending_ = false;
        }
        if (!flows && flowing_ && stopPending_) {
            stopped = true;
            stopCookie = stopCookie_;
            stopPending_ = false;
        }
        flowing_ = flows;
    }
    // Sent after the lock is released, so the event sink never runs while lock_ is held.
    if (started) Notify(EC_STREAM_CONTROL_STARTED, startCookie);
    if (stopped) Notify(EC_STREAM_CONTROL_STOPPED, stopCookie);
    return flows;
}

void StreamControl::Clear() {
    Lock lock(lock_);
    start_ = kAlways;
    stop_ = kNever;
    startPending_ = stopPending_ = false;
    flowing_ = true;
}

void StreamControl::Notify(long code, DWORD cookie) {
    IFilterGraph* graph = filter_->Graph();
    ComPtr<IMediaEventSink> sink;
    if (graph && SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, sink.OutVoid())))
        sink->Notify(code, 0, static_cast<LONG_PTR>(cookie));
}

}  // namespace fkit
