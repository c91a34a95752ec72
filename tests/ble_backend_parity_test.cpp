// The BLE session's scenarios on every backend this build can run: the simulated radio, which is
// the reference; BlueZ talking to a mock bluetoothd on a private bus (Linux builds with BlueZ); the
// Windows Runtime backend over fake runtime objects that stand in front of the simulated radio
// (every build: natively on Linux, under Wine on Windows). Each scenario is written once, against
// the air it runs in (tests/support/ble_air.h), with one list of expected lines: every backend must
// give the session exactly those lines. The session thread runs one pass at a time, and after
// anything happens on the air the test waits until the backend has delivered all of it.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ble/accessory/accessory_protocol.h"
#include "driver/driver_log_lines.h"
#include "driver/driver_state.h"
#include "driver/session/ble_session.h"
#include "sim/host/driver_host.h"
#include "tests/support/ble_air.h"
#include "tests/support/pistol_lines.h"
#include "tests/support/step_pacer.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using Lines = std::vector<std::string>;
using State = BleSessionState;
using trovalin::accessory::Packet;

using namespace test_support::pistol_lines;
// Drives the driver's session loop pass by pass and compares the lines it logs and the state it
// reaches with a written script. SessionRun owns the session thread, and a StepPacer parks that
// thread between passes, so a scenario can change the air, let the backend settle and then read
// the new lines. BackendParity supplies the host and the air; its test body runs one scenario,
// stops the thread and only then checks what the backend gave back. The run flag and the event
// latches are globals shared with the driver code, so each test sets them afresh.
const std::string kNotFound = log_text::kCharacteristicNotFound;
const std::string kStarting = log_text::kWatcherStarting;
const Bytes kFire = PacketBytes(Packet::Fire);
const Bytes kEject = PacketBytes(Packet::EjectMagazine);
const Bytes kLoad = PacketBytes(Packet::LoadMagazine);

// The session thread on an air, and what it logged.
class SessionRun {
public:
    SessionRun(Air& air, sim::DriverHost& host) : air(air), host_(host) {}
    // A failed assertion leaves a scenario early with the thread still running, and destroying a
    // joinable std::thread would terminate the program.
    ~SessionRun() { Stop(); }

    // The host's calls and taken_ are reset together, because taken_ counts lines in that log.
    // bleRunning must be true before the thread exists, or the session could see the stop flag of
    // an earlier run.
    void Start() {
        host_.ClearCalls();
        taken_ = 0;
        bleRunning.store(true);
        pacer_ = std::make_unique<test_support::StepPacer>();
        // The thread gets the pacer as a plain pointer, so pacer_ must stay alive until the join.
        // Ended reports that the session has returned and no further pass will come.
        thread_ = std::thread([this, pacer = pacer_.get()] {
            trovalin::RunBleSession(air.Central(), *pacer);
            pacer->Ended();
        });
        // Once the thread has parked, what it logs before its first pass is there to be read;
        // HappyPath relies on this.
        ASSERT_TRUE(pacer_->WaitParked());
    }
    // As Deactivate ends it: bleRunning false, then the thread's last pass.
    void Stop() {
        // Makes a second call harmless: the test body and the destructor both call Stop, and
        // StopInsideHeldPass may already have joined the thread.
        if (!thread_.joinable()) {
            return;
        }
        // The flag must fall before the pass is let go. In the other order the session could
        // finish the pass, park again and leave the join waiting.
        bleRunning.store(false);
        pacer_->Pass();
        thread_.join();
    }
    // A pass that the backend holds, ended as Deactivate ends it: bleRunning false, then the
    // backend interrupted. The thread ends without another pass.
    void StopInsideHeldPass() {
        // Pass returns when the pass is over, which the backend is holding up, so it waits on
        // another thread while this one interrupts.
        auto pass = std::async(std::launch::async, [this] { return pacer_->Pass(); });
        ASSERT_TRUE(air.WaitUntilHeld());
        // Cleared before the interrupt, so that the session, on coming out of the held call,
        // already sees that it is to stop.
        bleRunning.store(false);
        air.Central().Interrupt();
        ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);
        thread_.join();
    }
    // Settles after each pass, so that callbacks started by one pass are delivered before the next
    // begins. A fatal assertion here returns from this helper only, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    void Pass(int passes = 1) {
        for (int i = 0; i < passes; ++i) {
            ASSERT_TRUE(pacer_->Pass());
            ASSERT_TRUE(air.Settle());
        }
    }
    // Something happens on the air; waits until the backend has delivered all of it.
    void Happen(const std::function<void()>& action) {
        action();
        ASSERT_TRUE(air.Settle());
    }
    // Gives the lines logged since the last call: with 2 lines taken and 5 in the log, it returns
    // the last 3 and sets taken_ to 5. An expected list therefore has to match everything new, and
    // a bare call discards lines that a scenario does not compare.
    Lines Take() {
        const Lines lines = host_.LogLines();
        Lines fresh(lines.begin() + static_cast<std::ptrdiff_t>(taken_), lines.end());
        taken_ = lines.size();
        return fresh;
    }
    State CurrentState() { return pacer_->CurrentState(); }

    // From placing the accessory to Subscribed; the lines so far are taken.
    void Subscribe(const Device& pistol = {}) {
        // The first pass starts the watcher, the advertisement is heard while it runs, and the
        // second pass connects and subscribes.
        air.Place(pistol);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_NO_FATAL_FAILURE(Happen([&] { air.Hear(); }));
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_EQ(CurrentState(), State::Subscribed);
        Take();
    }

    // Open to the scenarios, which script the air directly. Changes that make the backend deliver
    // something go through Happen, so that the delivery is finished before the lines are read.
    Air& air;

private:
    sim::DriverHost& host_;
    std::unique_ptr<test_support::StepPacer> pacer_;
    std::thread thread_;
    // How many of the host's log lines Take has already handed out.
    std::size_t taken_ = 0;
};

// The name ends up in the test's name, so it must be unique and use only letters, digits and
// underscores, as GoogleTest requires.
struct Scenario {
    const char* name;
    std::function<void(SessionRun&)> body;
};

// Runs one connection that fails in the way gatt sets, where lines is the whole output of the
// connecting pass. Whatever the failure, the session must then go back to scanning.
void ConnectionOutcome(SessionRun& run, Gatt gatt, const Lines& lines) {
    run.air.Place({.gatt = gatt});
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_NO_FATAL_FAILURE(run.Pass());
    ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
    // Nothing was taken since Start, so the running and starting lines come first. The watcher has
    // stopped before any connection is tried.
    EXPECT_EQ(run.Take(), Lines({log_text::kTrovalinRunning, kStarting, kFound,
                                 log_text::kTargetFound, log_text::kWatcherStopped}));
    ASSERT_NO_FATAL_FAILURE(run.Pass());
    EXPECT_EQ(run.Take(), lines);
    // The failed pass only sets the state; the watcher starts again in the pass after it.
    EXPECT_EQ(run.CurrentState(), State::StartScan);
    ASSERT_NO_FATAL_FAILURE(run.Pass());
    EXPECT_EQ(run.Take(), Lines{kStarting});
    EXPECT_EQ(run.CurrentState(), State::Scanning);
}

// The platform ends the scan (the stack or the radio goes away while the session scans): the
// session starts the watcher again by itself, quietly while that fails, and once the stack is
// back it finds the accessory and subscribes without any help.
void ScanEndedByThePlatform(SessionRun& run, const std::function<void()>& leave,
                            const std::function<void()>& comeBack) {
    run.air.Place({});
    ASSERT_NO_FATAL_FAILURE(run.Start());
    // The second pass adds no line: a running watcher is not started again.
    ASSERT_NO_FATAL_FAILURE(run.Pass(2));
    EXPECT_EQ(run.Take(), (Lines{log_text::kTrovalinRunning, kStarting}));
    EXPECT_EQ(run.CurrentState(), State::Scanning);
    // The session thread is parked here, so the stopped line and the new state come from the
    // backend's delivery, not from a pass.
    ASSERT_NO_FATAL_FAILURE(run.Happen(leave));
    EXPECT_EQ(run.Take(), Lines{log_text::kWatcherStopped});
    EXPECT_EQ(run.CurrentState(), State::StartScan);
    ASSERT_NO_FATAL_FAILURE(run.Pass());
    // Only the first failed start in a row is logged. The two passes below try again and must add
    // nothing.
    EXPECT_EQ(run.Take(), (Lines{kStarting, log_text::kWatcherStartFailed}));
    ASSERT_NO_FATAL_FAILURE(run.Pass(2));
    EXPECT_EQ(run.Take(), Lines{});
    EXPECT_EQ(run.CurrentState(), State::StartScan);
    ASSERT_NO_FATAL_FAILURE(run.Happen(comeBack));
    ASSERT_NO_FATAL_FAILURE(run.Pass());
    EXPECT_EQ(run.Take(), Lines{}) << "a start that works again is quiet";
    EXPECT_EQ(run.CurrentState(), State::Scanning);
    ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
    EXPECT_EQ(run.Take(), kDiscovery);
    ASSERT_NO_FATAL_FAILURE(run.Pass());
    EXPECT_EQ(run.Take(), kConnection);
    ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Notify(kFire); }));
    EXPECT_EQ(run.Take(), Lines{kFireLine});
    // SetUp cleared this latch, so it can be true only through a notification in this test.
    EXPECT_TRUE(fireEvent.load());
}

// A test refers to its scenario by the index in this table. The bodies capture nothing and get all
// their state from the SessionRun, so each can run on every backend.
const Scenario kScenarios[] = {
    {"HappyPath",
     [](SessionRun& run) {
         run.air.Place({});
         ASSERT_NO_FATAL_FAILURE(run.Start());
         EXPECT_EQ(run.Take(), Lines{log_text::kTrovalinRunning});
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), Lines{kStarting});
         EXPECT_EQ(run.CurrentState(), State::Scanning);
         ASSERT_NO_FATAL_FAILURE(run.Pass(2));
         EXPECT_EQ(run.Take(), Lines{});
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         EXPECT_EQ(run.Take(), kDiscovery);
         // Finding the accessory only changes the state; connecting is left to the next pass.
         EXPECT_EQ(run.CurrentState(), State::TargetFound);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), kConnection);
         EXPECT_EQ(run.CurrentState(), State::Subscribed);
         // Every notification is one event, an identical one too, and each sets its latch.
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] {
             run.air.Notify(kFire);
             run.air.Notify(kFire);
             run.air.Notify(kEject);
             run.air.Notify(kLoad);
         }));
         EXPECT_EQ(run.Take(), (Lines{kFireLine, kFireLine, kEjectLine, kLoadLine}));
         EXPECT_TRUE(fireEvent.load());
         EXPECT_TRUE(ejectMagEvent.load());
         EXPECT_TRUE(loadMagEvent.load());
     }},
    {"NoService",
     [](SessionRun& run) {
         ASSERT_NO_FATAL_FAILURE(
             ConnectionOutcome(run, Gatt::NoService, {kConnecting, kConnected, kNotFound}));
     }},
    {"DescriptorWriteRefused",
     [](SessionRun& run) {
         // The service is found here, unlike in NoService, so the log gets as far as subscribing
         // before the same closing line.
         ConnectionOutcome(
             run, Gatt::RefusesNotifications,
             {kConnecting, kConnected, kFoundService, kSubscribing, kSubscribeFailed, kNotFound});
     }},
    {"Unreachable",
     [](SessionRun& run) {
         // The service query itself fails, so there is no connected line.
         ASSERT_NO_FATAL_FAILURE(
             ConnectionOutcome(run, Gatt::Unreachable, {kConnecting, log_text::kServicesFailed}));
     }},
    {"LinkLossThenRescan",
     [](SessionRun& run) {
         ASSERT_NO_FATAL_FAILURE(run.Subscribe());
         // Recovery takes two passes: the loss is delivered at once, the first pass reports it and
         // the second starts the watcher.
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.DropLink(); }));
         EXPECT_EQ(run.Take(), Lines{kDisconnected});
         EXPECT_EQ(run.CurrentState(), State::ConnectionLost);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), Lines{log_text::kConnectionLost});
         EXPECT_EQ(run.CurrentState(), State::StartScan);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), Lines{kStarting});
         EXPECT_EQ(run.CurrentState(), State::Scanning);
         // Only a new advertisement brings the accessory back; then it is subscribed again.
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         EXPECT_EQ(run.Take(), kDiscovery);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), kConnection);
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Notify(kFire); }));
         EXPECT_EQ(run.Take(), Lines{kFireLine});
     }},
    {"NameArrivesLate",
     [](SessionRun& run) {
         run.air.Place({.nameLate = true});
         ASSERT_NO_FATAL_FAILURE(run.Start());
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         run.Take();
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         EXPECT_EQ(run.Take(), Lines{}) << "a device without a name is not logged";
         EXPECT_EQ(run.CurrentState(), State::Scanning);
         // The name alone completes the discovery; the device is not heard a second time.
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.NameArrives(); }));
         EXPECT_EQ(run.Take(), kDiscovery);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), kConnection);
     }},
    {"KnownBeforeTheScan",
     [](SessionRun& run) {
         run.air.Place({.knownBeforeScan = true});
         ASSERT_NO_FATAL_FAILURE(run.Start());
         // The device is in place through both passes, yet no discovery may be logged: being known
         // to the platform does not count as being heard.
         ASSERT_NO_FATAL_FAILURE(run.Pass(2));
         EXPECT_EQ(run.Take(), (Lines{log_text::kTrovalinRunning, kStarting}));
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         EXPECT_EQ(run.Take(), kDiscovery);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), kConnection);
     }},
    {"DeviceGoneBeforeTheConnection",
     [](SessionRun& run) {
         run.air.Place({});
         ASSERT_NO_FATAL_FAILURE(run.Start());
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         run.Take();
         // Losing the device between discovery and connection is silent; it shows only when the
         // next pass tries to connect.
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Vanish(); }));
         EXPECT_EQ(run.Take(), Lines{});
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), (Lines{kConnecting, kConnectFailed}));
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), Lines{kStarting});
     }},
    {"StackRestartsWhileSubscribed",
     [](SessionRun& run) {
         ASSERT_NO_FATAL_FAILURE(run.Subscribe());
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.StackLeaves(); }));
         EXPECT_EQ(run.Take(), Lines{kDisconnected});
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), Lines{log_text::kConnectionLost});
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         // The stack is still away, so the lost link is followed by a failed start, and the state
         // stays StartScan for a later pass to try again.
         EXPECT_EQ(run.Take(), (Lines{kStarting, log_text::kWatcherStartFailed}));
         EXPECT_EQ(run.CurrentState(), State::StartScan);
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.StackReturns(); }));
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), Lines{}) << "a start that works again is quiet";
         EXPECT_EQ(run.CurrentState(), State::Scanning);
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         EXPECT_EQ(run.Take(), kDiscovery);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), kConnection);
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Notify(kFire); }));
         EXPECT_EQ(run.Take(), Lines{kFireLine});
     }},
    {"StackLeavesWhileScanning",
     [](SessionRun& run) {
         // Shares its script with RadioOffWhileScanning; the two differ only in what ends the scan
         // and what brings it back.
         ASSERT_NO_FATAL_FAILURE(ScanEndedByThePlatform(
             run, [&] { run.air.StackLeaves(); }, [&] { run.air.StackReturns(); }));
     }},
    {"RadioOffWhileScanning",
     [](SessionRun& run) {
         ASSERT_NO_FATAL_FAILURE(ScanEndedByThePlatform(
             run, [&] { run.air.RadioOff(); }, [&] { run.air.RadioOn(); }));
     }},
    {"AbortedByThePlatformWhileRunning",
     [](SessionRun& run) {
         run.air.Place({});
         ASSERT_NO_FATAL_FAILURE(run.Start());
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         run.Take();
         // The skip returns from this lambda alone, so the test body still stops the thread and
         // makes its release checks.
         if (!run.air.AbortNextOperation()) {
             GTEST_SKIP() << "this backend gives the abort code only when interrupted";
         }
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         // With bleRunning still true, an abort counts as a failed connection and the session
         // scans again. The scenario below gets the abandoned line instead, because there the flag
         // is already false.
         EXPECT_EQ(run.Take(), (Lines{kConnecting, log_text::kConnectionFailed}));
         EXPECT_EQ(run.CurrentState(), State::StartScan);
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.Take(), Lines{kStarting});
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         EXPECT_EQ(run.CurrentState(), State::Subscribed);
     }},
    {"StoppedInsideAConnectionThatNeverCompletes",
     [](SessionRun& run) {
         run.air.Place({});
         ASSERT_NO_FATAL_FAILURE(run.Start());
         ASSERT_NO_FATAL_FAILURE(run.Pass());
         ASSERT_NO_FATAL_FAILURE(run.Happen([&] { run.air.Hear(); }));
         run.Take();
         // Set after the discovery, so the hold catches the connection that the next pass makes.
         run.air.HoldConnection();
         run.StopInsideHeldPass();
         EXPECT_EQ(run.Take(), (Lines{kConnecting, log_text::kConnectionAbandoned}));
     }},
};

// One test: a backend and an index into kScenarios.
struct Param {
    Backend backend;
    std::size_t scenario;
};

// Gives each test its own host and air. TearDown also runs when SetUp failed, so it must cope with
// an air that was never opened.
class BackendParity : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        // The latches are globals and outlive a test, so one left set would let a later check pass
        // by itself.
        fireEvent.store(false);
        ejectMagEvent.store(false);
        loadMagEvent.store(false);
        ASSERT_EQ(vr::InitServerDriverContext(host_.Context()), vr::VRInitError_None);
        std::string error;
        air_ = OpenAir(GetParam().backend, error);
        ASSERT_NE(air_, nullptr) << error;
    }
    void TearDown() override {
        if (air_) {
            EXPECT_EQ(air_->EscapedHandlerErrors(), 0) << "a handler let an exception out";
        }
        // The air goes before the driver context, so no backend is left to call into the driver
        // once the context is cleaned up.
        air_.reset();
        vr::CleanupDriverContext();
    }

    sim::DriverHost host_;
    std::unique_ptr<Air> air_;
};

TEST_P(BackendParity, GivesTheReferenceLines) {
    SessionRun run(*air_, host_);
    kScenarios[GetParam().scenario].body(run);
    // Called here rather than left to the destructor, because the release checks below need the
    // session thread to have ended.
    run.Stop();
    // First: a platform's worker may still hold an object (and its registration) for a moment.
    air_->CheckReleased();
    EXPECT_EQ(air_->LiveRegistrations(), 0) << "a handler is still registered";
}

// Pairs every backend with every scenario: two backends and the 13 scenarios make 26 tests,
// grouped by backend.
std::vector<Param> AllParams() {
    std::vector<Param> params;
    for (Backend backend : Backends()) {
        for (std::size_t i = 0; i < std::size(kScenarios); ++i) {
            params.push_back({backend, i});
        }
    }
    return params;
}

// A backend named Sim with the first scenario gives Sim_HappyPath.
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
    return std::string(BackendName(info.param.backend)) + "_" +
           kScenarios[info.param.scenario].name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BackendParity, ::testing::ValuesIn(AllParams()), ParamName);

}  // namespace
