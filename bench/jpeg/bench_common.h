// Timing helpers of the benchmarks: each contender runs in rounds that
// alternate with the other's, and the best round counts, so load from other
// processes on the machine hits both alike and a single slow round does not.
#pragma once

#include <chrono>
#include <functional>

namespace bench {

// Seconds per call: best over `rounds` rounds of at least `minSeconds` each.
inline double BestSecondsPerCall(const std::function<void()>& fn, double minSeconds) {
    using clock = std::chrono::steady_clock;
    int calls = 0;
    const auto t0 = clock::now();
    double elapsed = 0;
    do {
        fn();
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - t0).count();
    } while (elapsed < minSeconds);
    return elapsed / calls;
}

struct Pair {
    double ours;  // seconds per call
    double theirs;
};

inline Pair Compare(const std::function<void()>& ours, const std::function<void()>& theirs, int rounds = 12,
                    double minSeconds = 0.1) {
    Pair best{1e30, 1e30};
    ours();  // warm caches and lazy tables
    theirs();
    for (int r = 0; r < rounds; ++r) {
        const double a = BestSecondsPerCall(ours, minSeconds);
        const double b = BestSecondsPerCall(theirs, minSeconds);
        if (a < best.ours) best.ours = a;
        if (b < best.theirs) best.theirs = b;
    }
    return best;
}

}  // namespace bench
