#include <gtest/gtest.h>

#include "tests/e2e/explore/engine.h"
#include "tests/e2e/explore/model.h"

namespace explore {
namespace {

// A model as at a first start, a step taken.
Model Fresh() {
    Model m;
    m.Started();
    m.step = 1;
    return m;
}

TEST(ExploreModel, AudioDeviceCommandReopensTheOpenCamera) {
    // A busy camera reopened by the microphone's command fails, and its
    // error is explained: no picture is expected.
    Model m = Fresh();
    m.busy[1] = true;  // "busy 1"
    m.step = 5;
    m.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_TRUE(m.spoiled[1]);
    EXPECT_FALSE(m.MustShow());
    EXPECT_TRUE(m.BoxExplained("Cannot start the camera"));
    // A healthy camera is reopened and chosen: its picture is expected, and
    // it is the one a close keeps.
    Model h = Fresh();
    h.Plug(2);
    h.Plug(1);
    h.current = 2;
    h.ambiguous = true;
    h.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_EQ(2, h.current);
    EXPECT_EQ(2, h.saved);
    EXPECT_FALSE(h.ambiguous);
    EXPECT_TRUE(h.MustShow());
    // A failed start waiting for the camera is used up by that reopen.
    Model f = Fresh();
    f.failPending[1] = f.spoiled[1] = true;
    f.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    EXPECT_FALSE(f.failPending[1]);
    // No microphone there, or another slot: nothing is reopened.
    Model n = Fresh();
    n.failPending[1] = true;
    n.micListed = false;
    n.Command(IDM_AUDIO_DEVICE_FIRST, "ok", 0, "");
    n.micListed = true;
    n.Command(IDM_AUDIO_DEVICE_FIRST + 1, "ok", 0, "");
    EXPECT_TRUE(n.failPending[1]);
}

}  // namespace
}  // namespace explore
