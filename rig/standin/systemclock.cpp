/*
 * Implements IReferenceClock over timeGetTime, with one worker thread that fires the advises.
 * AdviseTime and AdvisePeriodic check their arguments and hand over to Add, which starts the
 * worker on first use, queues an entry and sets the wake event; Loop then fires what is due and
 * sleeps until the nearest remaining entry. lock_ guards the list, the stop flag and the counters
 * behind the time. The destructor has to end the worker before the event and the lock go.
 */
#include "rig/standin/systemclock.h"

#include <mmsystem.h>

#include <atomic>
#include <list>
#include <new>

#include "rig/filterkit/unknown.h"

namespace standin {

namespace {

// The handle is the caller's: it is signalled but not closed here, so it must stay open while the
// entry is queued.
struct Advise {
    DWORD_PTR cookie;
    REFERENCE_TIME due;
    REFERENCE_TIME period;  // 0: one-shot
    HANDLE handle;          // event (one-shot) or semaphore (periodic)
};

class SystemClock final : public fkit::SingleUnknown<IReferenceClock> {
public:
    SystemClock() : SingleUnknown(IID_IReferenceClock) {
        InitializeCriticalSection(&lock_);
        wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~SystemClock() override {
        // The flag is set under the lock and the event after it. The event is auto-reset and stays
        // signalled until a wait consumes it, so a worker caught between its check of stop_ and
        // its wait still wakes at once.
        if (thread_) {
            EnterCriticalSection(&lock_);
            stop_ = true;
            LeaveCriticalSection(&lock_);
            SetEvent(wake_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        if (wake_) CloseHandle(wake_);
        DeleteCriticalSection(&lock_);
    }

    STDMETHODIMP GetTime(REFERENCE_TIME* t) override {
        if (!t) return E_POINTER;
        EnterCriticalSection(&lock_);
        REFERENCE_TIME now = Now();
        // Never report a time before one already reported.
        if (now <= last_) {
            *t = last_;
            LeaveCriticalSection(&lock_);
            return S_FALSE;
        }
        last_ = now;
        LeaveCriticalSection(&lock_);
        *t = now;
        return S_OK;
    }

    STDMETHODIMP AdviseTime(REFERENCE_TIME base, REFERENCE_TIME offset, HEVENT event, DWORD_PTR* cookie) override {
        if (!cookie) return E_POINTER;
        if (!event) return E_INVALIDARG;
        if (base + offset <= 0 || offset < 0) return E_INVALIDARG;
        return Add(base + offset, 0, reinterpret_cast<HANDLE>(event), cookie);
    }

    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HSEMAPHORE sem,
                                DWORD_PTR* cookie) override {
        if (!cookie) return E_POINTER;
        if (!sem || start <= 0 || period <= 0) return E_INVALIDARG;
        return Add(start, period, reinterpret_cast<HANDLE>(sem), cookie);
    }

    // S_FALSE is also the answer for a one-shot that has already fired, since Loop has erased it.
    STDMETHODIMP Unadvise(DWORD_PTR cookie) override {
        EnterCriticalSection(&lock_);
        for (auto it = advises_.begin(); it != advises_.end(); ++it) {
            if (it->cookie == cookie) {
                advises_.erase(it);
                LeaveCriticalSection(&lock_);
                SetEvent(wake_);
                return S_OK;
            }
        }
        LeaveCriticalSection(&lock_);
        return S_FALSE;
    }

private:
    // The system's millisecond count (timeGetTime) in 100 ns units, so the
    // clock moves in whole milliseconds on the same timeline as the
    // programs' own timeGetTime readings; carried on past the count's wrap
    // after 49.7 days. Under lock_.
    REFERENCE_TIME Now() {
        // A reading below the previous one counts as a wrap and adds 2^32 ms. After 4294967290, a
        // reading of 5 gives 4294967301 ms, which is 11 ms later.
        const DWORD ms = timeGetTime();
        if (ms < lastMs_) wraps_ += 1LL << 32;
        lastMs_ = ms;
        return (wraps_ + ms) * 10000LL;
    }

    HRESULT Add(REFERENCE_TIME due, REFERENCE_TIME period, HANDLE handle, DWORD_PTR* cookie) {
        EnterCriticalSection(&lock_);
        // Checked under the lock, so two first calls at once cannot start two workers.
        if (!thread_) {
            thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
            if (!thread_) {
                LeaveCriticalSection(&lock_);
                return E_OUTOFMEMORY;
            }
        }
        *cookie = ++lastCookie_;
        advises_.push_back({*cookie, due, period, handle});
        LeaveCriticalSection(&lock_);
        SetEvent(wake_);
        return S_OK;
    }

    // The thread takes no reference on the clock; the destructor's wait keeps the object in place
    // until Loop has returned.
    static DWORD WINAPI ThreadMain(void* self) {
        static_cast<SystemClock*>(self)->Loop();
        return 0;
    }

    void Loop() {
        for (;;) {
            DWORD wait = INFINITE;
            EnterCriticalSection(&lock_);
            if (stop_) {
                LeaveCriticalSection(&lock_);
                return;
            }
            REFERENCE_TIME now = Now();
            for (auto it = advises_.begin(); it != advises_.end();) {
                if (it->due <= now) {
                    // An entry due at 100000 with a period of 50000, seen at 230000, gets one
                    // release and moves on to 250000.
                    if (it->period) {
                        ReleaseSemaphore(it->handle, 1, nullptr);
                        // Catch up without flooding the semaphore after a stall.
                        while (it->due <= now) it->due += it->period;
                    } else {
                        SetEvent(it->handle);
                        it = advises_.erase(it);
                        continue;
                    }
                }
                // Rounded up to whole milliseconds: 15001 units left give 2 ms. Rounded down, the
                // worker could wake early and spin on zero waits until the entry is due.
                REFERENCE_TIME left = (it->due - now + 9999) / 10000;
                if (left < static_cast<REFERENCE_TIME>(wait)) wait = static_cast<DWORD>(left);
                ++it;
            }
            LeaveCriticalSection(&lock_);
            WaitForSingleObject(wake_, wait);
        }
    }

    CRITICAL_SECTION lock_;
    HANDLE wake_ = nullptr;
    HANDLE thread_ = nullptr;
    bool stop_ = false;
    DWORD lastMs_ = 0;
    LONGLONG wraps_ = 0;
    REFERENCE_TIME last_ = 0;
    DWORD_PTR lastCookie_ = 0;
    std::list<Advise> advises_;
};

}  // namespace

HRESULT CreateSystemClock(const void*, REFIID riid, void** ppv) {
    return fkit::QueryNew(new (std::nothrow) SystemClock(), riid, ppv);
}

}  // namespace standin
