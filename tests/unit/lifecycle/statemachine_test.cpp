// The event queue and the transition table, driven through a recording
// stand-in for the application's actions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/trace.h"
#include "lifecycle/statemachine.h"

namespace {

class RecordingActions : public StateMachineActions {
public:
    std::vector<std::string> log;
    int drains = 0;
    int videoDevices = 0;
    int stillMethod = 2;
    bool previewing = true;
    bool capturing = false;
    std::function<void()> onRemove;  // extra behaviour of DeviceRemove
    std::function<void()> onReopen;  // extra behaviour of DeviceReOpenStream

    void RequestDrain() override { ++drains; }
    void RebuildDevicesMenu() override { log.push_back("RebuildDevicesMenu"); }
    int VideoDeviceCount() override { return videoDevices; }
    void ChooseDevicesByName() override { log.push_back("ChooseDevicesByName"); }
    int OpenArrivedDevice() override {
        log.push_back("OpenArrivedDevice");
        return 1;
    }
    void DeviceSuspend() override { log.push_back("DeviceSuspend"); }
    void DeviceResume() override { log.push_back("DeviceResume"); }
    void DeviceRemove() override {
        log.push_back("DeviceRemove");
        if (onRemove) onRemove();
    }
    void DeviceReOpenStream() override {
        log.push_back("DeviceReOpenStream@" + std::to_string(gStateMachine.nStateMachineStatus));
        if (onReopen) onReopen();
    }
    void DestoryGraph() override { log.push_back("DestoryGraph"); }
    int StillMethod() override { return stillMethod; }
    bool Previewing() override { return previewing; }
    bool Capturing() override { return capturing; }
    void CapturePreviewStream() override { log.push_back("CapturePreviewStream"); }
    void TriggerStillPin() override { log.push_back("TriggerStillPin"); }
};

class StateMachineTest : public ::testing::Test {
protected:
    RecordingActions actions;
    void SetUp() override {
        ResetStateMachine();
        fStateMachineRunning = 0;
        SetStateMachineActions(&actions);
    }
    void TearDown() override {
        SetStateMachineActions(nullptr);
        SetTraceFile(nullptr);
    }
    void Queue(std::initializer_list<int> events) {
        for (int e : events) ASSERT_EQ(PUSH_StateMachineEvent(e), 1) << e;
    }
    std::vector<int> Queued() const {
        return std::vector<int>(gStateMachine.anStateMachineEvent,
                                gStateMachine.anStateMachineEvent + gStateMachine.nStateMachineEventCount);
    }
};

using Log = std::vector<std::string>;

TEST_F(StateMachineTest, RestartBeforeRemovalIsDiscardedAndRemovalRuns) {
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    actions.onRemove = [] { gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED; };
    Queue({SM_EVENT_STREAM_RESTART, SM_EVENT_DEVICE_REMOVE});
    EXPECT_EQ(StateMachineControl(), 1);
    EXPECT_EQ(actions.log, (Log{"DeviceRemove"}));
    EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
}

TEST_F(StateMachineTest, RestartAfterRemovalReopensInClosedStatus) {
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    actions.onRemove = [] { gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED; };
    Queue({SM_EVENT_DEVICE_REMOVE, SM_EVENT_STREAM_RESTART});
    StateMachineControl();
    // No teardown for the restart: the removal already closed the graph.
    EXPECT_EQ(actions.log, (Log{"DeviceRemove", "DeviceReOpenStream@0"}));
}

TEST_F(StateMachineTest, OnlyRestartEventsGiveWayToPendingRemoval) {
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    Queue({SM_EVENT_RESUME_RESTART, SM_EVENT_SNAPSHOT, SM_EVENT_DEVICE_REMOVE});
    EXPECT_EQ(POP_StateMachineEvent(), SM_EVENT_SNAPSHOT);
    EXPECT_EQ(POP_StateMachineEvent(), SM_EVENT_DEVICE_REMOVE);
    EXPECT_EQ(POP_StateMachineEvent(), 0);

    Queue({SM_EVENT_RESUME_RESTART, SM_EVENT_SNAPSHOT, SM_EVENT_DEVICE_REMOVE});
    StateMachineControl();
    EXPECT_EQ(actions.log, (Log{"TriggerStillPin", "DeviceRemove"}));
}

TEST_F(StateMachineTest, RemovalPendingOnlyForRestartsWithQueuedRemoval) {
    EXPECT_EQ(RemovalPending(SM_EVENT_STREAM_RESTART), 0);
    Queue({SM_EVENT_SUSPEND, SM_EVENT_DEVICE_REMOVE});
    EXPECT_EQ(RemovalPending(SM_EVENT_STREAM_RESTART), 1);
    EXPECT_EQ(RemovalPending(SM_EVENT_RESUME_RESTART), 1);
    EXPECT_EQ(RemovalPending(SM_EVENT_SNAPSHOT), 0);
    EXPECT_EQ(RemovalPending(SM_EVENT_DEVICE_REMOVE), 0);
}

TEST_F(StateMachineTest, TwentyFirstPushIsLostAndOrderKept) {
    const int cycle[] = {1, 2, 3, 4, 5, 6, 8, 9, 12};  // no removal, so nothing is discarded
    std::vector<int> pushed;
    for (int i = 0; i < SM_QUEUE_SIZE; ++i) {
        pushed.push_back(cycle[i % 9]);
        EXPECT_EQ(PUSH_StateMachineEvent(pushed.back()), 1) << i;
    }
    EXPECT_EQ(PUSH_StateMachineEvent(SM_EVENT_SNAPSHOT), 0);
    EXPECT_EQ(Queued(), pushed);
    std::vector<int> popped;
    while (int e = POP_StateMachineEvent()) popped.push_back(e);
    EXPECT_EQ(popped, pushed);
}

TEST_F(StateMachineTest, FullQueueStillDrainsEverythingAccepted) {
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    for (int i = 0; i < SM_QUEUE_SIZE; ++i) PUSH_StateMachineEvent(SM_EVENT_SNAPSHOT);
    EXPECT_EQ(PUSH_StateMachineEvent(SM_EVENT_SNAPSHOT), 0);
    StateMachineControl();
    EXPECT_EQ(actions.log.size(), static_cast<size_t>(SM_QUEUE_SIZE));
    EXPECT_EQ(PUSH_StateMachineEvent(SM_EVENT_SNAPSHOT), 1);
}

TEST_F(StateMachineTest, OutOfRangeEventsAreRefusedWithTrace) {
    char path[] = "statemachine_trace.txt";
    std::remove(path);
    SetTraceFile(path);
    for (int event : {0, 13, -1, 1000}) EXPECT_EQ(PUSH_StateMachineEvent(event), 0) << event;
    EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
    // 3, 5 and 12 are accepted although nothing acts on them.
    for (int event : {3, 5, 12}) EXPECT_EQ(PUSH_StateMachineEvent(event), 1) << event;
    SetTraceFile(nullptr);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("PUSH_StateMachineEvent out of range, [13]"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("PUSH_StateMachineEvent out of range, [0]"), std::string::npos);
    std::remove(path);
}

TEST_F(StateMachineTest, NestedDrainReturnsAtOnceAndLosesNothing) {
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    int nestedResult = -1;
    actions.onReopen = [&] {
        // An action that shows a dialog dispatches the drain request again.
        PUSH_StateMachineEvent(SM_EVENT_SNAPSHOT);
        nestedResult = StateMachineControl();
    };
    Queue({SM_EVENT_STREAM_RESTART});
    EXPECT_EQ(StateMachineControl(), 1);
    EXPECT_EQ(nestedResult, 0);
    EXPECT_EQ(actions.log, (Log{"DestoryGraph", "DeviceReOpenStream@3", "TriggerStillPin"}));
    EXPECT_EQ(fStateMachineRunning, 0);
}

TEST_F(StateMachineTest, StartupWithoutCameraClosesAndQueuesNothing) {
    gStateMachine.nStateMachineStatus = SM_STATUS_STARTUP;
    Queue({SM_EVENT_STARTUP});
    StateMachineControl();
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);
    EXPECT_EQ(actions.log, (Log{"RebuildDevicesMenu"}));
    EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
}

TEST_F(StateMachineTest, StartupWithCameraOpensItInTheSamePass) {
    gStateMachine.nStateMachineStatus = SM_STATUS_STARTUP;
    actions.videoDevices = 2;
    Queue({SM_EVENT_STARTUP});
    StateMachineControl();
    EXPECT_EQ(actions.log, (Log{"RebuildDevicesMenu", "ChooseDevicesByName"}));
    EXPECT_EQ(nStartPreviewRetryCount, 3);
    EXPECT_EQ(BuildPreviewGraphRetryCount, 3);
    EXPECT_EQ(fStreamCheckPending, 1);
    EXPECT_EQ(actions.drains, 0);  // the open is taken in the same pass
}

struct Transition {
    int status;
    int event;
    int stillMethod;
    bool previewing;
    bool capturing;
    Log expected;
    int retries;  // expected retry counters afterwards, -1 = untouched
};

class TransitionTable : public StateMachineTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(TransitionTable, ActsAsTheStatusDecides) {
    const Transition& t = GetParam();
    gStateMachine.nStateMachineStatus = t.status;
    actions.stillMethod = t.stillMethod;
    actions.previewing = t.previewing;
    actions.capturing = t.capturing;
    nStartPreviewRetryCount = -1;
    BuildPreviewGraphRetryCount = -1;
    fStreamCheckPending = 0;
    Queue({t.event});
    StateMachineControl();
    EXPECT_EQ(actions.log, t.expected);
    EXPECT_EQ(nStartPreviewRetryCount, t.retries);
    EXPECT_EQ(BuildPreviewGraphRetryCount, t.retries);
    EXPECT_EQ(fStreamCheckPending, t.retries == -1 ? 0 : 1);
    EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
}

const int C = SM_STATUS_CLOSED, P = SM_STATUS_PREVIEWING, O = SM_STATUS_OPENING, G = SM_STATUS_RECORD_GRAPH,
          R = SM_STATUS_RECORDING, S = SM_STATUS_STARTUP;

INSTANTIATE_TEST_SUITE_P(
    All, TransitionTable,
    ::testing::Values(
        Transition{C, SM_EVENT_OPEN_DEVICE, 2, false, false, {"ChooseDevicesByName"}, 3},
        Transition{C, SM_EVENT_DEVICE_ARRIVAL, 2, false, false, {"OpenArrivedDevice"}, 3},
        Transition{C, SM_EVENT_RESUME, 2, false, false, {"DeviceResume"}, -1},
        Transition{C, SM_EVENT_RESUME_RESTART, 2, false, false, {"DeviceReOpenStream@0"}, 10},
        Transition{C, SM_EVENT_STREAM_RESTART, 2, false, false, {"DeviceReOpenStream@0"}, -1},
        Transition{C, SM_EVENT_SNAPSHOT, 1, false, false, {}, -1},
        Transition{C, SM_EVENT_DEVICE_REMOVE, 2, false, false, {}, -1},
        Transition{C, SM_EVENT_SUSPEND, 2, false, false, {}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 1, true, false, {"CapturePreviewStream"}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 2, true, false, {"TriggerStillPin"}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 7, true, false, {"TriggerStillPin"}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 1, false, false, {}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 2, false, false, {}, -1},
        Transition{P, SM_EVENT_DEVICE_REMOVE, 2, true, false, {"DeviceRemove"}, -1},
        Transition{P, SM_EVENT_SUSPEND, 2, true, false, {"DeviceSuspend"}, -1},
        Transition{P, SM_EVENT_RESUME, 2, true, false, {"DeviceResume"}, -1},
        Transition{P, SM_EVENT_RESUME_RESTART, 2, true, false, {"DestoryGraph", "DeviceReOpenStream@3"}, 10},
        Transition{P, SM_EVENT_STREAM_RESTART, 2, true, false, {"DestoryGraph", "DeviceReOpenStream@3"}, -1},
        Transition{P, SM_EVENT_DEVICE_ARRIVAL, 2, true, false, {}, -1},
        Transition{P, SM_EVENT_OPEN_DEVICE, 2, true, false, {}, -1},
        Transition{R, SM_EVENT_SNAPSHOT, 1, false, true, {"CapturePreviewStream"}, -1},
        Transition{R, SM_EVENT_SNAPSHOT, 2, false, true, {}, -1},
        Transition{R, SM_EVENT_SNAPSHOT, 1, false, false, {}, -1},
        Transition{R, SM_EVENT_DEVICE_REMOVE, 2, false, true, {}, -1},
        Transition{R, SM_EVENT_SUSPEND, 2, false, true, {}, -1},
        Transition{R, SM_EVENT_STREAM_RESTART, 2, false, true, {}, -1},
        Transition{O, SM_EVENT_SNAPSHOT, 1, true, false, {}, -1},
        Transition{O, SM_EVENT_DEVICE_REMOVE, 2, true, false, {}, -1},
        Transition{G, SM_EVENT_DEVICE_REMOVE, 2, false, false, {}, -1},
        Transition{G, SM_EVENT_RESUME, 2, false, false, {}, -1},
        Transition{S, SM_EVENT_OPEN_DEVICE, 2, false, false, {}, -1},
        Transition{9, SM_EVENT_SNAPSHOT, 1, true, false, {}, -1}));

TEST_F(StateMachineTest, UnknownStatusIsTracedAndEventConsumed) {
    char path[] = "statemachine_status_trace.txt";
    std::remove(path);
    SetTraceFile(path);
    gStateMachine.nStateMachineStatus = 42;
    Queue({SM_EVENT_DEVICE_REMOVE});
    StateMachineControl();
    SetTraceFile(nullptr);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Get understand status [42]"), std::string::npos) << text.str();
    EXPECT_TRUE(actions.log.empty());
    std::remove(path);
}

TEST_F(StateMachineTest, ProducerStepPushesRequestsDrainAndTraces) {
    PushStateMachineEventWithDrain(SM_EVENT_SUSPEND);
    EXPECT_EQ(Queued(), (std::vector<int>{SM_EVENT_SUSPEND}));
    EXPECT_EQ(actions.drains, 1);
}

}  // namespace
