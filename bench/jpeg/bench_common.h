// Timing helpers of the benchmarks. The two contenders run in paired
// rounds, one right after the other (which goes first alternates), and each
// round gives one ratio; the median ratio and its 10th to 90th percentile
// spread are reported, so load from other processes on this shared machine
// shows as spread instead of biasing one side.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

// Seconds per call over one round of at least minSeconds.
inline double SecondsPerCall(const std::function<void()>& fn, double minSeconds) {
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

// Nearest-rank percentile (0..100) of a sorted sample.
inline double Percentile(const std::vector<double>& sorted, double pct) {
    if (sorted.empty()) return 0;
    const size_t at = static_cast<size_t>(pct / 100.0 * (sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

struct Paired {
    double ours = 0;    // median seconds per call
    double theirs = 0;  // median seconds per call
    double ratio = 0;   // median of theirs / ours per round (> 1: ours faster)
    double ratioP10 = 0;
    double ratioP90 = 0;
    int rounds = 0;
};

inline Paired ComparePaired(const std::function<void()>& ours, const std::function<void()>& theirs, int rounds = 21,
                            double minSeconds = 0.05) {
    ours();  // warm caches and lazy tables
    theirs();
    std::vector<double> a, b, r;
    for (int i = 0; i < rounds; ++i) {
        double ta, tb;
        if (i % 2 == 0) {
            ta = SecondsPerCall(ours, minSeconds);
            tb = SecondsPerCall(theirs, minSeconds);
        } else {
            tb = SecondsPerCall(theirs, minSeconds);
            ta = SecondsPerCall(ours, minSeconds);
        }
        a.push_back(ta);
        b.push_back(tb);
        r.push_back(tb / ta);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::sort(r.begin(), r.end());
    Paired p;
    p.ours = Percentile(a, 50);
    p.theirs = Percentile(b, 50);
    p.ratio = Percentile(r, 50);
    p.ratioP10 = Percentile(r, 10);
    p.ratioP90 = Percentile(r, 90);
    p.rounds = rounds;
    return p;
}

// "ratio 1.23 (p10 1.10 - p90 1.31, 21 paired rounds)"
inline void PrintRatio(const Paired& p) {
    std::printf("ratio %.2f (p10 %.2f - p90 %.2f, %d paired rounds)", p.ratio, p.ratioP10, p.ratioP90, p.rounds);
}

}  // namespace bench
