// An output pin that delivers from a streaming thread of its own: the thread
// starts when a connected pin becomes active, sleeps until the graph runs,
// and is woken by run, pause and stop. The source's own delivery loop is
// StreamLoop.
#pragma once

#include <atomic>

#include "rig/filterkit/filterkit.h"

namespace fkit {

class StreamingPin : public OutputPin {
public:
    StreamingPin(BaseFilter* filter, const wchar_t* name, REFGUID category);
    // Subclasses call Inactive() in their own destructor, while the members
    // their StreamLoop uses still exist.
    ~StreamingPin() override;

    HRESULT Active() override;
    HRESULT Inactive() override;
    void OnRunning(REFERENCE_TIME tStart) override;
    void OnPausedFromRunning() override;

protected:
    // Under the filter lock, once the allocator is committed and before the
    // thread starts: copy what the stream needs (its format), reset counts.
    virtual void PrepareStream() {}
    virtual void StreamLoop() = 0;
    // Stream time from the graph's clock, or from the performance counter
    // when the graph has none.
    REFERENCE_TIME Now();

    HANDLE thread_ = nullptr;
    HANDLE wake_ = nullptr;
    std::atomic<bool> exit_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> newRun_{false};
    IReferenceClock* clock_ = nullptr;  // held while a thread runs
    REFERENCE_TIME runStart_ = 0;

private:
    static DWORD WINAPI ThreadMain(void* self);
    LARGE_INTEGER qpcFreq_{};
};

}  // namespace fkit
