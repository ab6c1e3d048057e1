/*
 * Runs the streaming thread of an output pin through its activation cycle. Active prepares the
 * stream and starts the thread, OnRunning hands it the clock and start time, and Inactive ends it
 * and waits. The control calls and StreamLoop meet through the atomic flags, with wake_ signalled
 * after each change.
 */
#include "rig/filterkit/streamingpin.h"

namespace fkit {

StreamingPin::StreamingPin(BaseFilter* filter, const wchar_t* name, REFGUID category)
    : OutputPin(filter, name, category) {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QueryPerformanceFrequency(&qpcFreq_);
}

StreamingPin::~StreamingPin() {
    StreamingPin::Inactive();
    if (wake_) CloseHandle(wake_);
}

HRESULT StreamingPin::Active() {
    if (!IsConnected()) return S_OK;  // an unconnected pin stays idle
    HRESULT hr = OutputPin::Active();
    if (FAILED(hr)) return hr;
    PrepareStream();
    exit_ = false;
    running_ = false;
    // Inactive leaves a signal behind when no thread consumed it, and it would wake the new thread
    // early.
    ResetEvent(wake_);
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (!thread_) {
        OutputPin::Inactive();
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}

HRESULT StreamingPin::Inactive() {
    exit_ = true;
    running_ = false;
    if (wake_) SetEvent(wake_);
    // Decommit first: a thread waiting for a free buffer returns at once.
    OutputPin::Inactive();
    if (thread_) {
        // The clock is released only after this wait, because the thread reads it through Now().
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (clock_) {
        clock_->Release();
        clock_ = nullptr;
    }
    return S_OK;
}

void StreamingPin::OnRunning(REFERENCE_TIME tStart) {
    if (!thread_) return;
    if (clock_) clock_->Release();
    clock_ = Filter()->Clock().Detach();
    runStart_ = tStart;
    // Set before running_, so a thread that sees running_ true also finds the new run's mark and
    // start time.
    newRun_ = true;
    running_ = true;
    SetEvent(wake_);
}

void StreamingPin::OnPausedFromRunning() {
    running_ = false;
    if (wake_) SetEvent(wake_);
}

DWORD WINAPI StreamingPin::ThreadMain(void* self) {
    static_cast<StreamingPin*>(self)->StreamLoop();
    return 0;
}

REFERENCE_TIME StreamingPin::Now() {
    REFERENCE_TIME t = 0;
    if (clock_ && SUCCEEDED(clock_->GetTime(&t))) return t;
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Scaled to 100 ns units: 25,000 counts at 10,000 per second give 25,000,000, or 2.5 s.
    return static_cast<REFERENCE_TIME>(static_cast<double>(c.QuadPart) * 10000000.0 / qpcFreq_.QuadPart);
}

}  // namespace fkit
