#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/explore/engine.h"

namespace explore {
namespace {

std::vector<Step> Steps(std::initializer_list<const char*> lines) {
    std::vector<Step> out;
    for (const char* l : lines) {
        Step s;
        EXPECT_TRUE(ParseStep(l, &s)) << l;
        out.push_back(s);
    }
    return out;
}

bool Has(const std::vector<Step>& v, const std::string& verb) {
    return std::any_of(v.begin(), v.end(), [&](const Step& s) { return s.verb == verb; });
}

TEST(ExploreEngine, SameSeedSameChoicesOtherSeedOthers) {
    Rng a(42), b(42), c(43);
    std::vector<int> x, y, z;
    for (int i = 0; i < 200; ++i) x.push_back(a.Below(1000)), y.push_back(b.Below(1000)), z.push_back(c.Below(1000));
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);
    // Every value of a small range comes up.
    Rng d(7);
    std::vector<int> seen(6);
    for (int i = 0; i < 600; ++i) ++seen[static_cast<size_t>(d.Below(6))];
    for (int n : seen) EXPECT_GT(n, 50);
}

TEST(ExploreEngine, ScriptsReadBackAsWritten) {
    Script s;
    // What a violation saw may run over several lines (a reader's own
    // output): every one of them stays a comment.
    s.comments = {"invariant 2: the picture", "seen: not read: clip.avi: No such file\nrc=1\n", "seed 5"};
    s.config = "StiMethod=1 S3PNPDelayTime=2000";
    s.steps = Steps({"unplug 2 wait=300", "menu 7 ok late", "post 5 ok now holiday.avi wait=1500", "restart"});
    Script back;
    std::string error;
    ASSERT_TRUE(ReadScript(WriteScript(s), &back, &error)) << error;
    EXPECT_EQ(s.config, back.config);
    ASSERT_EQ(s.steps.size(), back.steps.size());
    for (size_t i = 0; i < s.steps.size(); ++i) EXPECT_TRUE(s.steps[i] == back.steps[i]) << FormatStep(back.steps[i]);
    EXPECT_EQ(300, back.steps[0].waitMs);
    EXPECT_EQ("holiday.avi", back.steps[2].Arg(3));
    // Windows line ends and blank lines are fine; a missing or late config is not.
    ASSERT_TRUE(ReadScript("# x\r\nconfig A=1\r\n\r\nplug 1\r\n", &back, &error));
    EXPECT_EQ(1u, back.steps.size());
    EXPECT_FALSE(ReadScript("plug 1\n", &back, &error));
    EXPECT_FALSE(ReadScript("config A=1\nplug 1\nconfig B=2\n", &back, &error));
}

// A fault that needs an unplug, later a plug, and a wait of at least 500 ms
// somewhere after the unplug: shrinking keeps exactly what it needs.
TEST(ExploreEngine, ShrinkKeepsOnlyWhatTheFailureNeeds) {
    const std::vector<Step> start = Steps({"menu 15", "snap menu wait=3000", "unplug 1 wait=800", "stall 2",
                                           "resume wait=3000", "menu 16", "plug 1 wait=100", "syscolor", "restart"});
    auto fails = [](const std::vector<Step>& v) {
        size_t unplug = v.size(), plug = v.size();
        int waited = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i].verb == "unplug" && unplug == v.size()) unplug = i;
            if (v[i].verb == "plug" && unplug < v.size()) plug = i;
            if (unplug < v.size() && i >= unplug && v[i].waitMs >= 500) waited = 1;
        }
        return plug < v.size() && waited;
    };
    ASSERT_TRUE(fails(start));
    int tries = 0;
    const std::vector<Step> small = Shrink(start, fails, [&] { return ++tries < 1000; });
    EXPECT_TRUE(fails(small));
    ASSERT_EQ(2u, small.size()) << FormatStep(small[0]);
    EXPECT_EQ("unplug", small[0].verb);
    EXPECT_EQ("plug", small[1].verb);
    EXPECT_EQ(0, small[1].waitMs);
    EXPECT_GE(small[0].waitMs, 500);
    EXPECT_EQ(800, small[0].waitMs);  // half of it would be too short
}

TEST(ExploreEngine, ShrinkStopsWhenTheBudgetRunsOutWithAFailingCase) {
    const std::vector<Step> start = Steps({"a", "b", "c", "d", "e", "f", "g", "h"});
    auto fails = [](const std::vector<Step>& v) { return Has(v, "c") && Has(v, "g"); };
    int tries = 0;
    const std::vector<Step> small = Shrink(start, fails, [&] { return ++tries <= 3; });
    EXPECT_TRUE(fails(small));
    EXPECT_LE(small.size(), start.size());
}

}  // namespace
}  // namespace explore
