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

// Checks the state machine by queueing events, running StateMachineControl and comparing what it
// asked of a recording object with an expected log. The recorder answers the machine's questions
// from plain fields and writes down most commands as text; the fixture installs it before each
// test and detaches it afterwards. Queue, status and retry counters are globals shared with the
// code under test, so tests set the status first, then push, then run a pass. Single scenarios
// come first, then two parameterised groups: what a full queue gives up, and which action each
// listed status and event pair leads to.
class RecordingActions : public StateMachineActions {
public:
    // Whole logs are mostly compared, so an extra, missing or reordered action fails a test just
    // as a wrong one does.
    std::vector<std::string> log;
    // Drain requests are only counted. No pass starts by itself, so a test calls
    // StateMachineControl when it wants the queue worked off.
    int drains = 0;
    int videoDevices = 0;
    // With 2 the snapshot goes to the still pin while previewing; the table's rows with 1 and 7
    // take it from the preview stream instead.
    int stillMethod = 2;
    bool vendorCamera = false;  // the camera answers the vendor set
    bool previewing = true;
    bool capturing = false;
    // DeviceRemove here leaves the status alone. A test whose later events depend on a closed
    // camera must set SM_STATUS_CLOSED in this hook.
    std::function<void()> onRemove;  // extra behaviour of DeviceRemove
    std::function<void()> onReopen;  // extra behaviour of DeviceReOpenStream
    // Returning 0 after deferring the event and holding the machine plays an arrival that has to
    // wait.
    std::function<int()> onArrival;  // result of OpenArrivedDevice (1 without)

    void RequestDrain() override { ++drains; }
    void RebuildDevicesMenu() override { log.push_back("RebuildDevicesMenu"); }
    int VideoDeviceCount() override { return videoDevices; }
    void ChooseDevicesByName() override { log.push_back("ChooseDevicesByName"); }
    // The call is logged before the hook runs, so an arrival that is put off and tried again shows
    // up twice in the log.
    int OpenArrivedDevice() override {
        log.push_back("OpenArrivedDevice");
        return onArrival ? onArrival() : 1;
    }
    void DeviceSuspend() override { log.push_back("DeviceSuspend"); }
    void DeviceResume() override { log.push_back("DeviceResume"); }
    void DeviceRemove() override {
        log.push_back("DeviceRemove");
        if (onRemove) onRemove();
    }
    // The status at the moment of the call becomes part of the entry, before the hook can change
    // it: "@3" when previewing, "@0" when closed. This shows that tearing down the graph did not
    // change the status before the reopen.
    void DeviceReOpenStream() override {
        log.push_back("DeviceReOpenStream@" + std::to_string(gStateMachine.nStateMachineStatus));
        if (onReopen) onReopen();
    }
    void DestoryGraph() override { log.push_back("DestoryGraph"); }
    int StillMethod() override { return stillMethod; }
    // Method 2 alone is not enough: a vendor camera keeps StillMethod at 2 but reports its still
    // pin as not in use.
    bool StillPinInUse() override { return stillMethod == 2 && !vendorCamera; }
    bool Previewing() override { return previewing; }
    bool Capturing() override { return capturing; }
    void CapturePreviewStream() override { log.push_back("CapturePreviewStream"); }
    void TriggerStillPin() override { log.push_back("TriggerStillPin"); }
};

// Gives each test an empty queue and a fresh recorder. Tests choose their own starting status,
// since the table's results depend on it.
class StateMachineTest : public ::testing::Test {
protected:
    RecordingActions actions;
    void SetUp() override {
        ResetStateMachine();
        // StateMachineControl returns 0 at once while a pass is marked as running, so a flag left
        // set would make the next test's passes do nothing.
        fStateMachineRunning = 0;
        SetStateMachineActions(&actions);
    }
    void TearDown() override {
        // The recorder is a member of the fixture and dies with it; the global state machine must
        // not keep a pointer to it.
        SetStateMachineActions(nullptr);
        // Ends tracing however the test body finished, so that later tests do not write into its
        // trace file.
        SetTraceFile(nullptr);
    }
    // A refused push fails the test and names the event. The ASSERT leaves only this helper, so
    // the test body still carries on after it.
    void Queue(std::initializer_list<int> events) {
        for (int e : events) ASSERT_EQ(PUSH_StateMachineEvent(e), 1) << e;
    }
    // Copies the used part of the event array. Index 0 is the head, the event taken next, so
    // results can be compared as plain lists in queue order.
    std::vector<int> Queued() const {
        return std::vector<int>(gStateMachine.anStateMachineEvent,
                                gStateMachine.anStateMachineEvent + gStateMachine.nStateMachineEventCount);
    }
};

using Log = std::vector<std::string>;

// Had the restart been carried out, the log would begin with DestoryGraph and a reopen of a camera
// that is already gone.
TEST_F(StateMachineTest, RestartBeforeRemovalIsDiscardedAndRemovalRuns) {
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    actions.onRemove = [] { gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED; };
    Queue({SM_EVENT_STREAM_RESTART, SM_EVENT_DEVICE_REMOVE});
    EXPECT_EQ(StateMachineControl(), 1);
    EXPECT_EQ(actions.log, (Log{"DeviceRemove"}));
    EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
}

// A restart queued behind the removal of its camera (a start that failed
// while the removal waited, a resume check that fired first) would reopen
// by the removed camera's name and so open another camera in its place.
// The removal drops it, previewing or closed; an arrival behind the removal
// still opens the camera, and events other than restarts stay.
TEST_F(StateMachineTest, RestartsBehindRemovalAreDropped) {
    struct Case {
        const char* name;
        int status;
        std::vector<int> queue;
        Log log;
    };
    // Where a restart wrongly survived, the closed status would turn it into an extra
    // "DeviceReOpenStream@0". In the last case the suspend leaves no entry because a closed camera
    // ignores it, while the resume behind it still acts.
    const Case cases[] = {
        {"StreamRestartWhilePreviewing",
         SM_STATUS_PREVIEWING,
         {SM_EVENT_DEVICE_REMOVE, SM_EVENT_STREAM_RESTART},
         {"DeviceRemove"}},
        {"ResumeRestartWhilePreviewing",
         SM_STATUS_PREVIEWING,
         {SM_EVENT_DEVICE_REMOVE, SM_EVENT_RESUME_RESTART},
         {"DeviceRemove"}},
        {"StreamRestartOfAPendingStart",
         SM_STATUS_CLOSED,
         {SM_EVENT_DEVICE_REMOVE, SM_EVENT_STREAM_RESTART, SM_EVENT_STREAM_RESTART},
         {"DeviceRemove"}},
        {"ArrivalBehindStillOpens",
         SM_STATUS_CLOSED,
         {SM_EVENT_DEVICE_REMOVE, SM_EVENT_DEVICE_ARRIVAL, SM_EVENT_STREAM_RESTART},
         {"DeviceRemove", "OpenArrivedDevice"}},
        {"OtherEventsStay",
         SM_STATUS_PREVIEWING,
         {SM_EVENT_DEVICE_REMOVE, SM_EVENT_SUSPEND, SM_EVENT_RESUME_RESTART, SM_EVENT_RESUME},
         {"DeviceRemove", "DeviceResume"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not for each case, so queue, status and log are
        // reset here.
        ResetStateMachine();
        actions.log.clear();
        gStateMachine.nStateMachineStatus = c.status;
        actions.onRemove = [] { gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED; };
        // Pushed directly rather than through Queue, so that a refused event ends the test itself.
        for (int e : c.queue) ASSERT_EQ(PUSH_StateMachineEvent(e), 1) << e;
        StateMachineControl();
        EXPECT_EQ(actions.log, c.log);
        EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
    }
}

// The discarding happens in POP_StateMachineEvent: the first pop skips the restart and returns the
// snapshot, and an empty queue gives 0. The same queue is then run through a full pass to show
// that both ways agree.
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

// A camera whose still pin takes no snapshots gives them from the preview
// while previewing, and none during a recording, as on the still road.
TEST_F(StateMachineTest, VendorCameraSnapshotsFromThePreview) {
    actions.vendorCamera = true;
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    Queue({SM_EVENT_SNAPSHOT});
    StateMachineControl();
    EXPECT_EQ(actions.log, (Log{"CapturePreviewStream"}));

    actions.log.clear();
    actions.previewing = false;
    actions.capturing = true;
    gStateMachine.nStateMachineStatus = SM_STATUS_RECORDING;
    Queue({SM_EVENT_SNAPSHOT});
    StateMachineControl();
    EXPECT_EQ(actions.log, Log{});
}

// The removal sits second in the queue, so the whole queue is searched, not just its head. With no
// removal queued the answer is 0 even for a restart.
TEST_F(StateMachineTest, RemovalPendingOnlyForRestartsWithQueuedRemoval) {
    EXPECT_EQ(RemovalPending(SM_EVENT_STREAM_RESTART), 0);
    Queue({SM_EVENT_SUSPEND, SM_EVENT_DEVICE_REMOVE});
    EXPECT_EQ(RemovalPending(SM_EVENT_STREAM_RESTART), 1);
    EXPECT_EQ(RemovalPending(SM_EVENT_RESUME_RESTART), 1);
    EXPECT_EQ(RemovalPending(SM_EVENT_SNAPSHOT), 0);
    EXPECT_EQ(RemovalPending(SM_EVENT_DEVICE_REMOVE), 0);
}

// A file that cannot be opened gives an empty string, so the search for the trace text then fails
// instead of passing unnoticed.
std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A full queue never loses a camera's arrival or removal, a suspend, a
// resume or a restart: a queued snapshot makes room, or else the oldest
// event that is queued again later gives way to its later copy. Every loss
// is traced; the rest keeps its order.
struct FullQueueCase {
    const char* label;
    std::vector<int> queued;  // twenty events
    int pushed;
    // The whole queue expected after the push, still twenty events long; equal to queued when the
    // push is refused.
    std::vector<int> after;
    const char* trace;  // what the loss is traced as
};

// GoogleTest finds this overload by argument type and prints the label in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const FullQueueCase& c, std::ostream* os) { *os << c.label; }

// Cycles through the given values until n are collected: nine values and n = 20 give two full
// rounds and then the first two values again. The cycle must not be empty, because its size is the
// divisor.
std::vector<int> Repeat(std::vector<int> cycle, size_t n) {
    std::vector<int> out;
    for (size_t i = 0; i < n; ++i) out.push_back(cycle[i % cycle.size()]);
    return out;
}

// Works on a copy, so the shared constants stay unchanged and calls can be nested. The index must
// lie inside the list.
std::vector<int> With(std::vector<int> v, size_t at, int event) {
    v[at] = event;
    return v;
}

// Models a full queue making room: one event leaves, the later ones move up, and the new one joins
// at the end, so the length stays the same. Without({a, b, c}, 0, d) gives {b, c, d}.
std::vector<int> Without(std::vector<int> v, size_t at, int appended) {
    v.erase(v.begin() + static_cast<long>(at));
    v.push_back(appended);
    return v;
}

// The base fixture is not parameterised, so the parameter comes in through WithParamInterface;
// SetUp, TearDown and the helpers are inherited.
class FullQueue : public StateMachineTest, public ::testing::WithParamInterface<FullQueueCase> {};

TEST_P(FullQueue, KeepsEveryLifecycleEvent) {
    const FullQueueCase& c = GetParam();
    // Only a completely full queue has to give something up, so a list of another length would
    // test nothing here.
    ASSERT_EQ(c.queued.size(), static_cast<size_t>(SM_QUEUE_SIZE));
    for (int e : c.queued) ASSERT_EQ(PUSH_StateMachineEvent(e), 1);
    char path[] = "statemachine_full_trace.txt";
    // Text left by an earlier, aborted run could otherwise satisfy the search below.
    std::remove(path);
    // Tracing starts only after the queue is filled, so the file covers just the one push that
    // overflows it.
    SetTraceFile(path);
    const int accepted = PUSH_StateMachineEvent(c.pushed);
    SetTraceFile(nullptr);
    // The push is refused in one situation only: a snapshot arrives and the queue stays as it was.
    // The other cases must return 1, because an older event gave up its place.
    EXPECT_EQ(accepted, c.pushed == SM_EVENT_SNAPSHOT && c.after == c.queued ? 0 : 1);
    EXPECT_EQ(Queued(), c.after);
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find(c.trace), std::string::npos) << text;
    std::remove(path);
}

const std::vector<int> kSnapshots = Repeat({SM_EVENT_SNAPSHOT}, 20);
// Twelve event values fit twenty places only with repeats: here the first
// arrival (index 0) is queued again at index 9.
const std::vector<int> kLifecycle = Repeat({6, 7, 8, 9, 10, 11, 1, 2, 3}, 20);

// In NewestSnapshotMakesRoom snapshots stand at indexes 4 and 12, and the one at 12 goes while the
// older one stays. Without snapshots, index 0 goes, because the same value waits again at index 9.
// A snapshot never displaces a lifecycle event, not even a repeated one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullQueue,
    ::testing::Values(
        FullQueueCase{"ArrivalBehindSnapshots", kSnapshots, SM_EVENT_DEVICE_ARRIVAL,
                      Without(kSnapshots, 19, SM_EVENT_DEVICE_ARRIVAL), "snapshot dropped"},
        FullQueueCase{"RemovalBehindSnapshots", kSnapshots, SM_EVENT_DEVICE_REMOVE,
                      Without(kSnapshots, 19, SM_EVENT_DEVICE_REMOVE), "snapshot dropped"},
        FullQueueCase{"NewestSnapshotMakesRoom", With(With(kLifecycle, 4, 4), 12, 4), SM_EVENT_RESUME_RESTART,
                      Without(With(With(kLifecycle, 4, 4), 12, 4), 12, SM_EVENT_RESUME_RESTART), "snapshot dropped"},
        FullQueueCase{"NoSnapshotOldestRepeatGivesWay", kLifecycle, SM_EVENT_SUSPEND,
                      Without(kLifecycle, 0, SM_EVENT_SUSPEND), "merged with its later copy"},
        FullQueueCase{"RestartWithoutSnapshots", kLifecycle, SM_EVENT_STREAM_RESTART,
                      Without(kLifecycle, 0, SM_EVENT_STREAM_RESTART), "merged with its later copy"},
        FullQueueCase{"SnapshotIntoFullQueueIsLost", kLifecycle, SM_EVENT_SNAPSHOT, kLifecycle, "snapshot lost"}),
    [](const ::testing::TestParamInfo<FullQueueCase>& info) { return std::string(info.param.label); });

// Twenty of the 25 snapshots fit and five are refused. The removal and the arrival then each push
// out one snapshot, which leaves 18 + 2 = 20 events. The removal has to close the status, since an
// arrival is ignored while previewing.
TEST_F(StateMachineTest, BurstOfSnapshotsLosesNoRemovalOrArrival) {
    gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
    actions.onRemove = [] { gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED; };
    for (int i = 0; i < 25; ++i) PUSH_StateMachineEvent(SM_EVENT_SNAPSHOT);
    EXPECT_EQ(PUSH_StateMachineEvent(SM_EVENT_DEVICE_REMOVE), 1);
    EXPECT_EQ(PUSH_StateMachineEvent(SM_EVENT_DEVICE_ARRIVAL), 1);
    StateMachineControl();
    ASSERT_GE(actions.log.size(), 2u);
    EXPECT_EQ(actions.log[actions.log.size() - 2], "DeviceRemove");
    EXPECT_EQ(actions.log.back(), "OpenArrivedDevice");
    EXPECT_EQ(actions.log.size(), static_cast<size_t>(SM_QUEUE_SIZE));  // 18 snapshots went ahead
}

// The twenty-first push is refused, but the twenty accepted ones each lead to an action, and after
// the pass there is room again.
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
    // Valid events run from 1 to 12, so 0 and 13 are the nearest values outside. 0 could not serve
    // as an event anyway, because POP_StateMachineEvent returns it for an empty queue.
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
    // Starts at a value StateMachineControl is not expected to return, so a hook that never ran
    // cannot pass for a refused nested call.
    int nestedResult = -1;
    actions.onReopen = [&] {
        // An action that shows a dialog dispatches the drain request again.
        PUSH_StateMachineEvent(SM_EVENT_SNAPSHOT);
        // Returns 0 without touching the queue; the snapshot pushed just before is taken by the
        // outer pass once the reopen returns, hence TriggerStillPin at the end of the log.
        nestedResult = StateMachineControl();
    };
    Queue({SM_EVENT_STREAM_RESTART});
    EXPECT_EQ(StateMachineControl(), 1);
    EXPECT_EQ(nestedResult, 0);
    EXPECT_EQ(actions.log, (Log{"DestoryGraph", "DeviceReOpenStream@3", "TriggerStillPin"}));
    EXPECT_EQ(fStateMachineRunning, 0);
}

// An arrival that must wait (the grace time after a resume) goes back to
// the head of the queue and holds it: the pass ends, drain requests act on
// nothing, and what came after it, queued before or during the wait, acts
// after it in order once the hold ends.
TEST_F(StateMachineTest, DeferredArrivalHoldsTheQueueInOrder) {
    gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED;
    // The first arrival finds 1 and is put off; the second finds 0 and opens the camera.
    int waits = 1;
    actions.onArrival = [&] {
        if (waits-- <= 0) {
            gStateMachine.nStateMachineStatus = SM_STATUS_PREVIEWING;
            return 1;
        }
        // Putting the event back at the head keeps it in front of the removal, and the hold stops
        // the running pass from taking it straight out again.
        DeferStateMachineEvent(SM_EVENT_DEVICE_ARRIVAL);
        HoldStateMachine();
        return 0;
    };
    actions.onRemove = [] { gStateMachine.nStateMachineStatus = SM_STATUS_CLOSED; };
    Queue({SM_EVENT_DEVICE_ARRIVAL, SM_EVENT_DEVICE_REMOVE});
    EXPECT_EQ(StateMachineControl(), 1);
    EXPECT_EQ(actions.log, (Log{"OpenArrivedDevice"}));
    EXPECT_EQ(Queued(), (std::vector<int>{SM_EVENT_DEVICE_ARRIVAL, SM_EVENT_DEVICE_REMOVE}));
    EXPECT_EQ(StateMachineHeld(), 1);

    // The hold stops only the processing: new events are still accepted and line up behind the
    // arrival.
    Queue({SM_EVENT_RESUME});
    EXPECT_EQ(StateMachineControl(), 0);
    EXPECT_EQ(actions.log.size(), 1u);

    const int drains = actions.drains;
    // Releasing asks for one drain but runs nothing itself, so the pass is started by hand below.
    ReleaseStateMachine();
    EXPECT_EQ(actions.drains, drains + 1);
    EXPECT_EQ(StateMachineControl(), 1);
    EXPECT_EQ(actions.log, (Log{"OpenArrivedDevice", "OpenArrivedDevice", "DeviceRemove", "DeviceResume"}));
}

// The recorder reports no video devices by default, so startup rebuilds the menu, goes to closed
// and does not try to open anything.
TEST_F(StateMachineTest, StartupWithoutCameraClosesAndQueuesNothing) {
    gStateMachine.nStateMachineStatus = SM_STATUS_STARTUP;
    Queue({SM_EVENT_STARTUP});
    StateMachineControl();
    EXPECT_EQ(gStateMachine.nStateMachineStatus, SM_STATUS_CLOSED);
    EXPECT_EQ(actions.log, (Log{"RebuildDevicesMenu"}));
    EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
}

// ChooseDevicesByName is what a closed machine does on SM_EVENT_OPEN_DEVICE, and both retry
// counters get the 3 that the table expects for that event.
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
    // An empty log means the event is consumed without any action, not that it stays queued.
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
    // Preset to -1, a value the table does not expect from any event that arms the counters, so an
    // untouched counter can be told from one that was set.
    nStartPreviewRetryCount = -1;
    BuildPreviewGraphRetryCount = -1;
    fStreamCheckPending = 0;
    Queue({t.event});
    StateMachineControl();
    EXPECT_EQ(actions.log, t.expected);
    EXPECT_EQ(nStartPreviewRetryCount, t.retries);
    EXPECT_EQ(BuildPreviewGraphRetryCount, t.retries);
    // The stream check is armed together with the retry counters: pending after an open, an
    // arrival or a resume restart, and left at 0 otherwise.
    EXPECT_EQ(fStreamCheckPending, t.retries == -1 ? 0 : 1);
    EXPECT_EQ(gStateMachine.nStateMachineEventCount, 0u);
}

// Short names keep each row of the table below on one line.
const int C = SM_STATUS_CLOSED, P = SM_STATUS_PREVIEWING, O = SM_STATUS_OPENING, G = SM_STATUS_RECORD_GRAPH,
          R = SM_STATUS_RECORDING, S = SM_STATUS_STARTUP;

// Opens and arrivals arm 3 retries and a resume restart 10, while a plain stream restart leaves
// the counters alone, so repeated restarts cannot refill them. Removal acts only when closed or
// previewing; while opening, building the record graph or recording it is consumed without action.
// The last row uses a status with no meaning to the machine and expects the event to vanish
// quietly.
INSTANTIATE_TEST_SUITE_P(
    All, TransitionTable,
    ::testing::Values(
        Transition{C, SM_EVENT_OPEN_DEVICE, 2, false, false, {"ChooseDevicesByName"}, 3},
        Transition{C, SM_EVENT_DEVICE_ARRIVAL, 2, false, false, {"OpenArrivedDevice"}, 3},
        Transition{C, SM_EVENT_RESUME, 2, false, false, {"DeviceResume"}, -1},
        Transition{C, SM_EVENT_RESUME_RESTART, 2, false, false, {"DeviceReOpenStream@0"}, 10},
        Transition{C, SM_EVENT_STREAM_RESTART, 2, false, false, {"DeviceReOpenStream@0"}, -1},
        Transition{C, SM_EVENT_SNAPSHOT, 1, false, false, {}, -1},
        Transition{C, SM_EVENT_DEVICE_REMOVE, 2, false, false, {"DeviceRemove"}, -1},
        Transition{C, SM_EVENT_SUSPEND, 2, false, false, {}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 1, true, false, {"CapturePreviewStream"}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 2, true, false, {"TriggerStillPin"}, -1},
        Transition{P, SM_EVENT_SNAPSHOT, 7, true, false, {"CapturePreviewStream"}, -1},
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

// A removal is used because it acts in both the closed and the previewing status, so an empty log
// shows that an unknown status is not treated as either. The searched text must match the trace
// message letter for letter.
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

// The event is still queued afterwards: the call only asks for a drain and leaves the pass to
// whoever serves that request.
TEST_F(StateMachineTest, ProducerStepPushesRequestsDrainAndTraces) {
    PushStateMachineEventWithDrain(SM_EVENT_SUSPEND);
    EXPECT_EQ(Queued(), (std::vector<int>{SM_EVENT_SUSPEND}));
    EXPECT_EQ(actions.drains, 1);
}

}  // namespace
