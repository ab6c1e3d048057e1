// The explorer's engine, free of Windows: the seeded choices, the steps and
// the readable scripts they are written as, and the shrinking of a failing
// sequence. The part that drives the program lives in explore_main.cpp.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace explore {

// A small, fast generator whose whole state is one 64-bit number: the same
// seed always gives the same choices, on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 <= result < n (n > 0).
    int Below(int n) { return n <= 1 ? 0 : static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    bool Chance(int percent) { return Below(100) < percent; }
    template <typename T>
    const T& Pick(const std::vector<T>& v) {
        return v[static_cast<size_t>(Below(static_cast<int>(v.size())))];
    }

private:
    uint64_t state_;
};

// One thing done to the program: a verb and its words, then how long to let
// the program be before the next step. As text: "verb word word wait=MS".
struct Step {
    std::string verb;
    std::vector<std::string> args;
    int waitMs = 0;

    std::string Arg(size_t i, const std::string& fallback = "") const { return i < args.size() ? args[i] : fallback; }
    int IntArg(size_t i, int fallback = 0) const { return i < args.size() ? std::atoi(args[i].c_str()) : fallback; }
    bool operator==(const Step& o) const { return verb == o.verb && args == o.args && waitMs == o.waitMs; }
};

inline std::string FormatStep(const Step& s) {
    std::string line = s.verb;
    for (const std::string& a : s.args) line += " " + a;
    if (s.waitMs > 0) line += " wait=" + std::to_string(s.waitMs);
    return line;
}

// Parses one line; false for a blank line or a comment ('#').
inline bool ParseStep(const std::string& text, Step* out) {
    std::istringstream words(text);
    std::string w;
    Step s;
    while (words >> w) {
        if (s.verb.empty()) {
            if (w[0] == '#') return false;
            s.verb = w;
        } else if (w.rfind("wait=", 0) == 0) {
            s.waitMs = std::atoi(w.c_str() + 5);
        } else {
            s.args.push_back(w);
        }
    }
    if (s.verb.empty()) return false;
    *out = s;
    return true;
}

// A case: the program's settings, then the steps from a fresh start.
struct Script {
    std::vector<std::string> comments;  // written as "# ..." lines on top
    std::string config;                 // "Key=Value Key=Value" of the [Preview]/[Still] settings
    std::vector<Step> steps;
};

inline std::string WriteScript(const Script& s) {
    std::string out;
    // A comment of several lines (a reader's output in what was seen) is
    // written as comment lines, every one: a bare line would read as a step.
    for (const std::string& c : s.comments) {
        std::istringstream lines(c);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) out += "# " + line + "\n";
    }
    out += "config " + s.config + "\n";
    for (const Step& st : s.steps) out += FormatStep(st) + "\n";
    return out;
}

inline bool ReadScript(const std::string& text, Script* out, std::string* error) {
    Script s;
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    bool configSeen = false;
    while (std::getline(lines, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Step st;
        if (!ParseStep(line, &st)) continue;
        if (st.verb == "config") {
            if (configSeen || !s.steps.empty()) {
                if (error) *error = "line " + std::to_string(n) + ": config only once, before the steps";
                return false;
            }
            configSeen = true;
            for (size_t i = 0; i < st.args.size(); ++i) s.config += (i ? " " : "") + st.args[i];
            continue;
        }
        s.steps.push_back(st);
    }
    if (!configSeen) {
        if (error) *error = "no config line";
        return false;
    }
    *out = s;
    return true;
}

// Whether a probe of the window sent at tick `sent` went out while a
// dialog was being created: after the command that opens it (`from`) and
// no later than it showed (`shown`, 0: it never showed). Ticks wrap.
inline bool SentWhileOpening(uint32_t sent, uint32_t from, uint32_t shown) {
    return from && shown && sent - from <= shown - from;
}

// Shrinks a failing sequence while `fails` still holds for it: first whole
// chunks of steps go (halves, then quarters, down to single steps), then
// every wait is cut (to nothing, else to half). `fails` is only ever asked
// about candidates; the input is taken as failing. `budget` says whether
// another try may be made (a time or count bound); when it runs out the
// smallest failing sequence found so far is returned.
inline std::vector<Step> Shrink(std::vector<Step> steps, const std::function<bool(const std::vector<Step>&)>& fails,
                                const std::function<bool()>& budget) {
    size_t chunk = steps.size() / 2;
    if (chunk == 0) chunk = 1;
    while (!steps.empty()) {
        bool removed = false;
        for (size_t at = 0; at < steps.size() && budget();) {
            std::vector<Step> candidate;
            candidate.insert(candidate.end(), steps.begin(), steps.begin() + at);
            const size_t end = at + chunk < steps.size() ? at + chunk : steps.size();
            candidate.insert(candidate.end(), steps.begin() + end, steps.end());
            if (fails(candidate)) {
                steps = candidate;
                removed = true;
            } else {
                at += chunk;
            }
        }
        if (!budget()) return steps;
        if (chunk == 1 && !removed) break;
        if (!removed) chunk = chunk / 2 ? chunk / 2 : 1;
    }
    for (size_t i = 0; i < steps.size() && budget(); ++i) {
        while (steps[i].waitMs > 0 && budget()) {
            std::vector<Step> candidate = steps;
            candidate[i].waitMs = steps[i].waitMs <= 100 ? 0 : (steps[i].waitMs > 400 ? 0 : steps[i].waitMs / 2);
            if (candidate[i].waitMs == 0 && steps[i].waitMs > 400) {
                // Nothing at all first; if the wait matters, try half of it.
                if (fails(candidate)) {
                    steps = candidate;
                    break;
                }
                candidate[i].waitMs = steps[i].waitMs / 2;
            }
            if (!fails(candidate)) break;
            steps = candidate;
        }
    }
    return steps;
}

}  // namespace explore
