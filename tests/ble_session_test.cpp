// The BLE session against the simulated radio. The session thread runs one pass at a time (the
// test hands out passes), so every scenario is exact: log lines, states and platform calls.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "tests/support/pistol_lines.h"
#include "tests/support/step_pacer.h"

#include "driver/controller_driver.h"
#include "driver/driver_state.h"
#include "driver/session/ble_session.h"
#include "sim/host/driver_host.h"
#include "sim/host/local_shared_memory.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using sim::Operation;
using State = BleSessionState;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

using namespace test_support::pistol_lines;
using trovalin::accessory::Packet;

constexpr auto kTimeout = 10s;
const Bytes kFire = PacketBytes(Packet::Fire);
const Bytes kEject = PacketBytes(Packet::EjectMagazine);
const Bytes kLoad = PacketBytes(Packet::LoadMagazine);

std::string Found(const std::string& name, uint64_t address = kPistolAddress) {
    return log_text::FoundDeviceLine(name, address);
}

using test_support::StepPacer;

// Drives the real session on its own thread, one pass at a time. Fresh starts it, Pass lets it run
// once, Air makes something happen between passes, and TakeLines and CurrentState tell what came
// of it. The helpers use ASSERT, which leaves only the helper, so tests wrap them in
// ASSERT_NO_FATAL_FAILURE.
class BleSessionThread : public ::testing::Test {
protected:
    void SetUp() override {
        radio_.Reset();
        bleRunning.store(true);
        ClearLatches();
        ASSERT_EQ(vr::InitServerDriverContext(host_.Context()), vr::VRInitError_None);
    }
    void TearDown() override {
        // The thread has to end before the driver context is cleaned up, because the session logs
        // through it. A test that joined the thread itself is fine: StopSession then returns at
        // once.
        StopSession();
        vr::CleanupDriverContext();
        EXPECT_EQ(radio_.EscapedHandlerErrors(), 0) << "a handler let an exception out";
    }

    static void ClearLatches() {
        fireEvent.store(false);
        ejectMagEvent.store(false);
        loadMagEvent.store(false);
    }

    // A fresh radio and session, with the pistol (as the script makes it) in range.
    void Fresh(const std::function<void(sim::Peripheral&)>& script = {}) {
        // The old session has to be gone before the radio is reset under it. StopSession leaves
        // bleRunning false, so the flag is set again before the new thread can read it.
        StopSession();
        radio_.Reset();
        bleRunning.store(true);
        ClearLatches();
        sim::Peripheral pistol = sim::PistolPeripheral(kPistolAddress);
        if (script) {
            // Runs after the reset and before the session starts. Besides changing the accessory,
            // a script can therefore arm failures that meet the session's very first calls.
            script(pistol);
        }
        radio_.AddPeripheral(pistol);
        ASSERT_NO_FATAL_FAILURE(StartSession());
    }
    void StartSession() {
        host_.ClearCalls();
        // Goes with ClearCalls: `taken_` is an index into the host's log, and one left from the
        // last session would point past the end of the emptied log.
        taken_ = 0;
        pacer_ = std::make_unique<StepPacer>();
        // The thread gets the pacer as a plain pointer. That holds because `pacer_` is replaced
        // only here, after the previous thread has been joined.
        thread_ = std::thread([this, pacer = pacer_.get()] {
            trovalin::RunBleSession(radio_.Central(), *pacer);
            pacer->Ended();
        });
        // Start-up is over when this returns, so its lines can be checked before any pass has been
        // handed out.
        ASSERT_TRUE(pacer_->WaitParked());
    }
    // Ends the session as Deactivate does: bleRunning false, then the thread's last pass.
    void StopSession() {
        if (!thread_.joinable()) {
            return;
        }
        // The order matters: the parked thread reads the flag in the pass it is handed next.
        // Handed the pass first, it could park again, and the join would wait forever.
        bleRunning.store(false);
        pacer_->Pass();
        thread_.join();
        EXPECT_EQ(radio_.LiveRegistrations(), 0) << "a handler is still registered";
    }
    void Pass(int passes = 1) {
        for (int i = 0; i < passes; ++i) {
            ASSERT_TRUE(pacer_->Pass());
            // Events that a pass sets off are delivered on another thread. Waiting after each pass
            // keeps them from falling into the next one and makes the lines exact.
            ASSERT_TRUE(radio_.WaitUntilIdle());
        }
    }
    // Something happens on the air; waits until the radio has delivered all of it.
    void Air(const std::function<void()>& action) {
        action();
        ASSERT_TRUE(radio_.WaitUntilIdle());
    }
    // From a fresh session to Subscribed; the lines so far are taken.
    void Subscribe(const std::function<void(sim::Peripheral&)>& script = {}) {
        ASSERT_NO_FATAL_FAILURE(Fresh(script));
        // The shortest way there: one pass starts the watcher, the advertisement turns Scanning
        // into TargetFound, and a second pass connects and subscribes.
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_EQ(CurrentState(), State::Subscribed);
        TakeLines();
    }
    // The lines logged since the last call.
    Lines TakeLines() {
        Lines lines = host_.LogLines();
        // Skips what earlier calls returned. With 1 line taken and 3 in the log, the result is the
        // last two and `taken_` becomes 3.
        Lines fresh(lines.begin() + static_cast<std::ptrdiff_t>(taken_), lines.end());
        taken_ = lines.size();
        return fresh;
    }
    State CurrentState() { return pacer_->CurrentState(); }

    sim::Radio& radio_ = sim::Radio::Get();
    sim::DriverHost host_;
    std::unique_ptr<StepPacer> pacer_;
    std::thread thread_;
    std::size_t taken_ = 0;
};

TEST_F(BleSessionThread, ScansFindsConnectsAndSubscribesPassByPass) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    // Logged before the first pass. The watcher exists by now, with its scanning mode set, but it
    // is started only by a pass.
    EXPECT_EQ(TakeLines(), Lines{log_text::kTrovalinRunning});
    EXPECT_EQ(radio_.LastScanningMode(), trovalin::ble::BluetoothLEScanningMode::Active);
    EXPECT_FALSE(radio_.AnyWatcherStarted());

    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStarting});
    EXPECT_EQ(CurrentState(), State::Scanning);
    EXPECT_TRUE(radio_.AnyWatcherStarted());
    ASSERT_NO_FATAL_FAILURE(Pass(2));  // nobody advertises: the session keeps scanning, silently
    EXPECT_EQ(TakeLines(), Lines{});
    EXPECT_EQ(CurrentState(), State::Scanning);

    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
    EXPECT_EQ(TakeLines(), kDiscovery);
    // The state changes in the advertisement handler, between two passes; the thread acts on it in
    // its next pass.
    EXPECT_EQ(CurrentState(), State::TargetFound);

    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), kConnection);
    EXPECT_EQ(CurrentState(), State::Subscribed);
    EXPECT_TRUE(radio_.IsConnected(kPistolAddress));
    ASSERT_NO_FATAL_FAILURE(Pass(2));
    EXPECT_EQ(TakeLines(), Lines{});
    // Counted at the end to show that the whole way to Subscribed used the one watcher made during
    // start-up.
    EXPECT_EQ(radio_.Calls(Operation::CreateAdvertisementWatcher), 1);
}

TEST_F(BleSessionThread, EachConnectionOutcomeGivesItsLinesAndAFailureScansAgain) {
    // A service the session does not look for, without characteristics. It gives the case of a
    // device that can be read but offers nothing to subscribe to.
    const sim::GattServiceTable battery{
        {0x0000180f, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}}, {}, {}};
    const sim::GattCharacteristicTable other{
        {0x0000fff2, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}}, {}};
    const sim::GattCharacteristicTable good{sim::kPistolCharacteristicUuid, {}};
    // Has the UUID the session looks for but refuses the descriptor write, so the session gets as
    // far as subscribing and fails there.
    const sim::GattCharacteristicTable refusing{sim::kPistolCharacteristicUuid,
                                                sim::GattCommunicationStatus::ProtocolError};
    const std::string notFound = log_text::kCharacteristicNotFound;

    // One row per outcome of a single attempt. `lines` is everything logged by the pass that
    // connects, `after` the state it leaves, and `closes` the Close calls made by then: 0 when
    // there was no device to close or when the session keeps it.
    struct Case {
        const char* name;
        std::function<void(sim::Peripheral&)> script;
        Lines lines;
        State after;
        int closes;
    };
    const Case cases[] = {
        {"no device for the address",
         [](sim::Peripheral& p) { p.yieldsDevice = false; },
         {kConnecting, kConnectFailed},
         State::StartScan,
         0},
        {"services not readable",
         [](sim::Peripheral& p) { p.servicesStatus = sim::GattCommunicationStatus::Unreachable; },
         {kConnecting, log_text::kServicesFailed},
         State::StartScan,
         1},
        {"device without the service",
         [&](sim::Peripheral& p) { p.services = {battery}; },
         {kConnecting, kConnected, notFound},
         State::StartScan,
         1},
        {"characteristics not readable",
         [](sim::Peripheral& p) {
             // Reading the services works and reading the characteristics does not, so the service
             // is reported as found before the failure. The final line still says that no
             // characteristic was found.
             p.services[0].characteristicsStatus = sim::GattCommunicationStatus::AccessDenied;
         },
         {kConnecting, kConnected, kFoundService, kCharacteristicsFailed, notFound},
         State::StartScan,
         1},
        {"service without the characteristic",
         [&](sim::Peripheral& p) { p.services[0].characteristics = {other}; },
         {kConnecting, kConnected, kFoundService, notFound},
         State::StartScan,
         1},
        {"descriptor write failing",
         [&](sim::Peripheral& p) {
             // `other` comes first and leaves no line of its own: a characteristic with another
             // UUID is passed over silently, and the walk goes on to the one that refuses.
             p.services[0].characteristics = {other, refusing};
         },
         {kConnecting, kConnected, kFoundService, kSubscribing, kSubscribeFailed, notFound},
         State::StartScan,
         1},
        {"service listed twice, the first failing: the walk ends there",
         [](sim::Peripheral& p) {
             // The copy is made before the first entry is spoiled, so the second service would
             // work. The expected lines name one found service, which shows that a failed read
             // ends the walk.
             p.services.push_back(p.services[0]);
             p.services[0].characteristicsStatus = sim::GattCommunicationStatus::Unreachable;
         },
         {kConnecting, kConnected, kFoundService, kCharacteristicsFailed, notFound},
         State::StartScan,
         1},
        {"service listed twice: both examined",
         [](sim::Peripheral& p) { p.services.push_back(p.services[0]); },
         {kConnecting, kConnected, kFoundService, kSubscribing, kSubscribed, kFoundService,
          kSubscribing, kSubscribed, log_text::kDeviceConnected},
         State::Subscribed,
         0},
        {"two matching characteristics: both subscribed in order",
         [&](sim::Peripheral& p) {
             // The unrelated characteristic in the middle adds no line and does not end the walk;
             // both matching ones are subscribed before the attempt is reported as connected.
             p.services[0].characteristics = {good, other, good};
         },
         {kConnecting, kConnected, kFoundService, kSubscribing, kSubscribed, kSubscribing,
          kSubscribed, log_text::kDeviceConnected},
         State::Subscribed,
         0},
        {"two matching characteristics, one subscription is enough",
         [&](sim::Peripheral& p) {
             // Unlike a failed read of the characteristics, a refused subscription does not end
             // the walk. The second characteristic succeeds, and that decides the outcome.
             p.services[0].characteristics = {refusing, good};
         },
         {kConnecting, kConnected, kFoundService, kSubscribing, kSubscribeFailed, kSubscribing,
          kSubscribed, log_text::kDeviceConnected},
         State::Subscribed,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Fresh(c.script));
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        // Drops the lines of start-up and discovery, so the comparison below covers the connecting
        // pass alone.
        TakeLines();
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(TakeLines(), c.lines);
        EXPECT_EQ(CurrentState(), c.after);
        EXPECT_EQ(radio_.Calls(Operation::Close), c.closes);
        // After a failure the device must have been given up, and one more pass has to scan again
        // with the same watcher and the same Received handler: both counts stay at 1.
        if (c.after == State::StartScan) {
            EXPECT_FALSE(radio_.IsConnected(kPistolAddress)) << "the device was not given up";
            ASSERT_NO_FATAL_FAILURE(Pass());
            EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStarting});
            EXPECT_EQ(CurrentState(), State::Scanning);
            EXPECT_EQ(radio_.Calls(Operation::CreateAdvertisementWatcher), 1);
            EXPECT_EQ(radio_.Calls(Operation::AddReceived), 1);
        } else {
            // Notifications reach the characteristic the session keeps.
            ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kFire); }));
            EXPECT_EQ(TakeLines(), Lines{kFireLine});
        }
    }
}

TEST_F(BleSessionThread, AnErrorThrownDuringTheAttemptIsLoggedAndTheSessionScansAgain) {
    const Operation operations[] = {
        Operation::FromBluetoothAddress, Operation::AddConnectionStatusChanged,
        Operation::GetGattServices,      Operation::ServiceUuid,
        Operation::GetCharacteristics,   Operation::CharacteristicUuid,
        Operation::AddValueChanged,      Operation::WriteDescriptor,
    };
    for (Operation op : operations) {
        SCOPED_TRACE(static_cast<int>(op));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        // Armed after the accessory was found, so that the failure meets the connection attempt
        // and not an earlier step.
        radio_.FailNext(op);
        TakeLines();
        ASSERT_NO_FATAL_FAILURE(Pass());
        const Lines lines = TakeLines();
        ASSERT_GE(lines.size(), 2u);
        // How far an attempt gets depends on the failing operation, so only its two ends are
        // fixed: it begins with connecting and the failure is its last line.
        EXPECT_EQ(lines.front(), kConnecting);
        EXPECT_EQ(lines.back(), log_text::kConnectionFailed);
        EXPECT_EQ(CurrentState(), State::StartScan);
        EXPECT_FALSE(radio_.IsConnected(kPistolAddress));

        // The next attempt, from a new scan, succeeds.
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStarting});
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(CurrentState(), State::Subscribed);
    }

    // A Close that throws during the reset does not stop the reset.
    ASSERT_NO_FATAL_FAILURE(Fresh([](sim::Peripheral& p) { p.services.clear(); }));
    ASSERT_NO_FATAL_FAILURE(Pass());
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
    // The accessory has no services, so the attempt itself ends without an exception and the reset
    // calls Close. The throw therefore comes from the reset, which must still reach StartScan.
    radio_.FailNext(Operation::Close);
    TakeLines();
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), (Lines{kConnecting, kConnected, log_text::kCharacteristicNotFound,
                                  log_text::kTargetCloseFailed}));
    EXPECT_EQ(CurrentState(), State::StartScan);
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStarting});
}

TEST_F(BleSessionThread, StartUpFailuresAreLoggedOnceAndRetriedOnEveryPass) {
    const std::string apartment = log_text::kApartmentFailed;
    const std::string creation = log_text::kWatcherCreateFailed;
    struct Case {
        Operation op;
        // How many calls in a row fail. The first failure is used up before the thread parks for
        // the first time, the others by one pass each.
        int failures;
        std::string line;
    };
    const Case cases[] = {
        {Operation::EnterApartment, 3, apartment},
        {Operation::CreateAdvertisementWatcher, 2, creation},
        {Operation::SetScanningMode, 1, creation},
        {Operation::AddReceived, 1, creation},
        {Operation::AddStopped, 1, creation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        StopSession();
        radio_.Reset();
        bleRunning.store(true);
        radio_.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
        // Start-up begins with the thread, so the failures are armed between the reset and
        // StartSession.
        radio_.FailNext(c.op, c.failures);
        ASSERT_NO_FATAL_FAILURE(StartSession());
        EXPECT_EQ(TakeLines(), (Lines{log_text::kTrovalinRunning, c.line}));
        // Uses up the remaining failures without a line. With 3 failures, start-up takes one and
        // these two passes take the rest; with 1 failure no pass is run here.
        ASSERT_NO_FATAL_FAILURE(Pass(c.failures - 1));
        EXPECT_EQ(TakeLines(), Lines{});
        ASSERT_NO_FATAL_FAILURE(Pass());  // start-up succeeds and the same pass starts the watcher
        EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStarting});
        // A set-up that broke off halfway, such as at AddStopped after Received had been
        // registered, must not leave its handler behind.
        EXPECT_EQ(radio_.LiveRegistrations(), 2) << "only the working watcher's two handlers";
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        EXPECT_EQ(TakeLines(), kDiscovery);
    }

    // Start itself failing: logged once, retried quietly until it works.
    ASSERT_NO_FATAL_FAILURE(Fresh());
    radio_.FailNext(Operation::Start, 2);
    TakeLines();
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), (Lines{log_text::kWatcherStarting, log_text::kWatcherStartFailed}));
    EXPECT_EQ(CurrentState(), State::StartScan);
    // The first of these passes meets the second failure and the next one succeeds. Neither logs
    // anything, not even that the watcher is starting, since that was said before the first
    // failure.
    ASSERT_NO_FATAL_FAILURE(Pass(2));
    EXPECT_EQ(TakeLines(), Lines{});
    EXPECT_EQ(CurrentState(), State::Scanning);
    EXPECT_TRUE(radio_.AnyWatcherStarted());
}

// The abort code means "the thread is stopping" only while bleRunning is false; a platform that
// cancels an operation by itself while the driver runs gives a platform error like any other.
TEST_F(BleSessionThread, AnAbortedOperationWhileTheThreadRunsIsAnOrdinaryPlatformError) {
    const std::string failed = log_text::kConnectionFailed;
    // Each row splits the expected lines by when they appear: before the first pass, during it,
    // and in the attempt after the advertisement. An empty `attempt` means that the fault was used
    // up earlier, so that attempt subscribes.
    struct Case {
        Operation op;
        Lines startUp;  // after "Trovalin Running"
        Lines firstPass;
        Lines attempt;  // once the accessory is heard
    };
    const Lines starting = {log_text::kWatcherStarting};
    const Case cases[] = {
        {Operation::EnterApartment, {log_text::kApartmentFailed}, starting, {}},
        {Operation::CreateAdvertisementWatcher, {log_text::kWatcherCreateFailed}, starting, {}},
        {Operation::Start, {}, {log_text::kWatcherStarting, log_text::kWatcherStartFailed}, {}},
        {Operation::FromBluetoothAddress, {}, starting, {kConnecting, failed}},
        {Operation::GetGattServices, {}, starting, {kConnecting, failed}},
        {Operation::WriteDescriptor,
         {},
         starting,
         {kConnecting, kConnected, kFoundService, kSubscribing, failed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        StopSession();
        radio_.Reset();
        bleRunning.store(true);
        radio_.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
        // One failure, none skipped before it, with the abort code in place of the default error.
        // bleRunning is true all along, so the session must not take the code for a request to
        // stop.
        radio_.FailNext(c.op, 1, 0, trovalin::ble::kErrorAborted);
        ASSERT_NO_FATAL_FAILURE(StartSession());
        Lines expected = {log_text::kTrovalinRunning};
        expected.insert(expected.end(), c.startUp.begin(), c.startUp.end());
        EXPECT_EQ(TakeLines(), expected);
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(TakeLines(), c.firstPass);
        // True for the Start row alone: its first pass ends without a running watcher. The other
        // start-up faults have been retried within that pass.
        if (CurrentState() == State::StartScan) {
            ASSERT_NO_FATAL_FAILURE(Pass());  // the failed Start, tried again quietly
        }
        ASSERT_EQ(CurrentState(), State::Scanning);
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        TakeLines();
        ASSERT_NO_FATAL_FAILURE(Pass());
        // With a fault in the attempt, the pass above logs the failure and resets, and a scan, an
        // advertisement and another pass are needed. Without one, that pass has already
        // subscribed.
        if (!c.attempt.empty()) {
            EXPECT_EQ(TakeLines(), c.attempt);
            EXPECT_EQ(CurrentState(), State::StartScan) << "reset, for a new scan";
            ASSERT_NO_FATAL_FAILURE(Pass());
            ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
            ASSERT_NO_FATAL_FAILURE(Pass());
        }
        EXPECT_EQ(CurrentState(), State::Subscribed);
    }
}

// ---- A scan that the platform ends: the session scans again by itself.

TEST_F(BleSessionThread, TheRadioGoingAwayWhileScanningIsFollowedByANewScanThatFindsThePistol) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_NO_FATAL_FAILURE(Pass(2));  // started, then scanning through a whole pass
    TakeLines();
    // The stop comes from the platform and not from the session. The same Stopped event follows a
    // stop the session asked for, so the session has to tell the two apart to know that it must
    // scan again.
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.RadioOff(); }));
    EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStopped});
    EXPECT_EQ(CurrentState(), State::StartScan) << "a stop the session did not ask for";
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), (Lines{log_text::kWatcherStarting, log_text::kWatcherStartFailed}));
    ASSERT_NO_FATAL_FAILURE(Pass(3));
    EXPECT_EQ(TakeLines(), Lines{}) << "while the radio is off, the retries are quiet";
    // The first pass of the test made one call, the pass after the stop a second, and the three
    // quiet ones the rest: 1 + 1 + 3 = 5.
    EXPECT_EQ(radio_.Calls(Operation::Start), 5) << "one Start per pass";
    EXPECT_EQ(CurrentState(), State::StartScan);
    EXPECT_EQ(CurrentState(), State::StartScan);

    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.RadioOn(); }));
    ASSERT_NO_FATAL_FAILURE(Pass());
    // The retry that works is as quiet as those that failed, because it belongs to the run already
    // logged.
    EXPECT_EQ(TakeLines(), Lines{});
    EXPECT_EQ(CurrentState(), State::Scanning);
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
    EXPECT_EQ(TakeLines(), kDiscovery);
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), kConnection);
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kFire); }));
    EXPECT_TRUE(fireEvent.load());
    EXPECT_EQ(radio_.Calls(Operation::CreateAdvertisementWatcher), 1) << "the same watcher";
}

// As on Windows with the radio off: Start works, and the platform stops the watcher at once,
// before Start has even returned. The session starts it again on every pass, at the pass's pace,
// and says "Starting the advertisement watcher." once per run of such stops.
TEST_F(BleSessionThread, AWatcherThePlatformStopsAtOnceIsStartedAgainEachPassAndLoggedOncePerRun) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    TakeLines();
    const auto stopAtOnce = [&] {
        // Applies to the next Start only, so it is armed again before each pass that is to fail.
        // The stop happens inside Start, before the thread could store that it is scanning.
        radio_.During(Operation::Start, [&] { radio_.AbortWatchers(); });
    };
    for (int pass = 0; pass < 3; ++pass) {
        stopAtOnce();
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(CurrentState(), State::StartScan) << "pass " << pass;
    }
    // Three passes give three stops but a single starting line: the stops are events and are
    // logged each time, the starting line once for the run.
    EXPECT_EQ(TakeLines(), (Lines{log_text::kWatcherStarting, log_text::kWatcherStopped,
                                  log_text::kWatcherStopped, log_text::kWatcherStopped}));
    EXPECT_EQ(radio_.Calls(Operation::Start), 3);

    // The radio holds again: the watcher scans through a whole pass, which ends the run.
    ASSERT_NO_FATAL_FAILURE(Pass(2));
    EXPECT_EQ(TakeLines(), Lines{});
    EXPECT_EQ(CurrentState(), State::Scanning);
    // A later stop begins a new run, which is logged again.
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.AbortWatchers(); }));
    stopAtOnce();
    // The first pass starts the watcher, says so because the run is new, and sees it stopped at
    // once. The second starts it again in the same run, without a line.
    ASSERT_NO_FATAL_FAILURE(Pass(2));
    EXPECT_EQ(TakeLines(), (Lines{log_text::kWatcherStopped, log_text::kWatcherStarting,
                                  log_text::kWatcherStopped}));
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(CurrentState(), State::Scanning);
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(CurrentState(), State::Subscribed);
}

TEST_F(BleSessionThread, OnlyTheExactNamePistolIsTheTargetAndEveryNamedDeviceIsLogged) {
    struct Case {
        std::u16string name;
        std::string logged;  // empty: no line at all
    };
    // Near misses of the name: letter case, a trailing space, a longer name, a prefix. The row
    // outside ASCII checks the conversion to UTF-8: U+1F52B is the pair D83D DD2B in UTF-16 and
    // must come out as the four bytes F0 9F 94 AB.
    const Case cases[] = {
        {u"pistol", "pistol"},
        {u"PISTOL", "PISTOL"},
        {u"Pistol ", "Pistol "},
        {u"Pistol2", "Pistol2"},
        {u"MyPistol", "MyPistol"},
        {u"Pist", "Pist"},
        {u"Pist\u00f6l \U0001F52B", "Pist\xc3\xb6l \xf0\x9f\x94\xab"},
        {u"", ""},
    };
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_NO_FATAL_FAILURE(Pass());
    TakeLines();
    // Raised before use, so the devices get A00000000001, A00000000002 and so on. Distinct
    // addresses tie each logged line to its own device.
    uint64_t address = 0xA00000000000;
    for (const Case& c : cases) {
        ++address;
        sim::Peripheral peripheral = sim::PistolPeripheral(address);
        peripheral.name = c.name;
        radio_.AddPeripheral(peripheral);
        // Every advertisement is logged, the same device's too.
        ASSERT_NO_FATAL_FAILURE(Air([&] {
            radio_.Advertise(address);
            radio_.Advertise(address);
        }));
        const Lines expected =
            c.logged.empty() ? Lines{} : Lines{Found(c.logged, address), Found(c.logged, address)};
        EXPECT_EQ(TakeLines(), expected) << c.logged;
    }
    EXPECT_EQ(CurrentState(), State::Scanning);
    // A device with another name must not end the scan: the watcher is still the running one when
    // the accessory is finally heard below.
    EXPECT_EQ(radio_.Calls(Operation::Stop), 0);
    EXPECT_TRUE(radio_.AnyWatcherStarted());

    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
    EXPECT_EQ(TakeLines(), kDiscovery);
    EXPECT_EQ(CurrentState(), State::TargetFound);
}

TEST_F(BleSessionThread, AFailingCallInTheAdvertisementHandlerEndsOnlyThatAdvertisement) {
    struct Case {
        Operation op;
        // Calls of `op` that succeed before the failing one. The handler reads the address twice
        // for the accessory: failing the first read leaves no line, while skipping one fails the
        // read after both lines.
        int skip;
        Lines lines;
    };
    const Case cases[] = {
        {Operation::LocalName, 0, {}},
        {Operation::BluetoothAddress, 0, {}},
        {Operation::BluetoothAddress, 1, {kFound, log_text::kTargetFound}},
        {Operation::Stop, 0, {kFound, log_text::kTargetFound}},
    };
    for (const Case& c : cases) {
        // Two rows share an operation, so the number combines both fields: operation 7 with skip 1
        // would show as 71.
        SCOPED_TRACE(static_cast<int>(c.op) * 10 + c.skip);
        ASSERT_NO_FATAL_FAILURE(Fresh());
        ASSERT_NO_FATAL_FAILURE(Pass());
        TakeLines();
        radio_.FailNext(c.op, 1, c.skip);
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        EXPECT_EQ(TakeLines(), c.lines);
        // Even in the rows where the target was already reported, the state has not moved:
        // TargetFound is stored only after the address was read and Stop has worked. Otherwise the
        // thread would connect on half a discovery.
        EXPECT_EQ(CurrentState(), State::Scanning);
        // The accessory's next advertisement is handled normally.
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        EXPECT_EQ(TakeLines(), kDiscovery);
        EXPECT_EQ(CurrentState(), State::TargetFound);
    }
}

TEST_F(BleSessionThread, ALateTargetFoundWhileSubscribedRunsTheWholeStepAgainOnNewObjects) {
    ASSERT_NO_FATAL_FAILURE(Subscribe());
    // The baseline for the count further down, so the check is about the second attempt and not
    // about what the first one did.
    const int closes = radio_.Calls(Operation::Close);
    // The platform delivers an advertisement after Stop: handled like the first one.
    ASSERT_NO_FATAL_FAILURE(
        Air([&] { radio_.Advertise(kPistolAddress, sim::Delivery::EvenToStoppedWatchers); }));
    EXPECT_EQ(TakeLines(), (Lines{kFound, log_text::kTargetFound}));
    EXPECT_EQ(CurrentState(), State::TargetFound);

    ASSERT_NO_FATAL_FAILURE(Pass());
    // The link is still up, so no "Connected to device: " this time.
    EXPECT_EQ(TakeLines(), (Lines{kConnecting, kFoundService, kSubscribing, kSubscribed,
                                  log_text::kDeviceConnected}));
    EXPECT_EQ(CurrentState(), State::Subscribed);
    EXPECT_EQ(radio_.Calls(Operation::Close), closes) << "the old device is released, not closed";
    // Two registrations made for each event, yet one of each is alive below: the first device's
    // handlers have to be taken back when its objects are replaced, or every notification would be
    // handled twice.
    EXPECT_EQ(radio_.Calls(Operation::AddConnectionStatusChanged), 2);
    EXPECT_EQ(radio_.Calls(Operation::AddValueChanged), 2);
    EXPECT_EQ(radio_.LiveRegistrations(), 4) << "watcher 2, the new device 1, its characteristic 1";
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kFire); }));
    EXPECT_EQ(TakeLines(), Lines{kFireLine});
}

TEST_F(BleSessionThread, ALostLinkIsLoggedThenResetThenScannedForOnePassLater) {
    struct Case {
        std::optional<std::u16string> deviceName;
        std::string logged;
    };
    // Without a name of its own the device is reported under the advertised one. An empty name
    // stays empty, and the last row must be converted to UTF-8.
    const Case cases[] = {{std::nullopt, kName}, {u"", ""}, {u"M9 \u00e9", "M9 \xc3\xa9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        ASSERT_NO_FATAL_FAILURE(Fresh([&](sim::Peripheral& p) { p.deviceName = c.deviceName; }));
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        TakeLines();
        ASSERT_NO_FATAL_FAILURE(Pass());
        const Lines attempt = TakeLines();
        // Guards the access to attempt[1], the line written by the status handler after the
        // connecting line.
        ASSERT_GE(attempt.size(), 2u);
        EXPECT_EQ(attempt[1], log_text::kConnectedTo + c.logged);
        ASSERT_EQ(CurrentState(), State::Subscribed) << "Connected changes no state";

        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.DropLink(kPistolAddress); }));
        EXPECT_EQ(TakeLines(), Lines{log_text::kDisconnectedFrom + c.logged});
        // The handler only records the loss. Giving up the device is left to the thread: the next
        // pass logs and closes, the one after it scans.
        EXPECT_EQ(CurrentState(), State::ConnectionLost);
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(TakeLines(), Lines{log_text::kConnectionLost});
        EXPECT_EQ(CurrentState(), State::StartScan);
        EXPECT_EQ(radio_.Calls(Operation::Close), 1);
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStarting});
        EXPECT_EQ(CurrentState(), State::Scanning);

        // Only a new advertisement brings the accessory back, through the same watcher.
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
        ASSERT_NO_FATAL_FAILURE(Pass());
        EXPECT_EQ(CurrentState(), State::Subscribed);
        // Counted over one lost link and one recovery: the watcher from start-up served both
        // scans.
        EXPECT_EQ(radio_.Calls(Operation::CreateAdvertisementWatcher), 1);
    }
}

TEST_F(BleSessionThread, AFailingReadInTheConnectionStatusHandlerChangesNothing) {
    for (Operation op : {Operation::ConnectionStatus, Operation::Name}) {
        SCOPED_TRACE(static_cast<int>(op));
        ASSERT_NO_FATAL_FAILURE(Subscribe());
        // Armed after Subscribe, because connecting raises a status event too, and the failure
        // would otherwise be used up there.
        radio_.FailNext(op);
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.DropLink(kPistolAddress); }));
        EXPECT_EQ(TakeLines(), Lines{});
        EXPECT_EQ(CurrentState(), State::Subscribed);
    }
}

TEST_F(BleSessionThread, NotificationsAreDecodedByLengthAndExactBytesAndAlwaysLogged) {
    struct Case {
        Bytes value;
        std::string text;
        std::atomic<bool>* latch;
    };
    // Fire is six bytes from 0x5B to 0x5D with any four between; eject and load must match all
    // four bytes. The other rows miss by one byte, by the length or by a trailing zero. The text
    // lists the bytes in decimal, so 5C 00 5C 5D reads "92 0 92 93 END", and an empty value leaves
    // just "END".
    const Case cases[] = {
        {kFire, "91 1 2 3 4 93 END", &fireEvent},
        {{0x5B, 0x00, 0x00, 0x00, 0x00, 0x5D}, "91 0 0 0 0 93 END", &fireEvent},
        {{0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D}, "91 255 255 255 255 93 END", &fireEvent},
        {kEject, "92 0 92 93 END", &ejectMagEvent},
        {kLoad, "92 1 93 93 END", &loadMagEvent},
        {{0x5B, 0x00, 0x00, 0x00, 0x00, 0x5C}, "91 0 0 0 0 92 END", nullptr},
        {{0x5B, 0x5D}, "91 93 END", nullptr},
        {{0x5B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D}, "91 0 0 0 0 0 93 END", nullptr},
        {{0x5C, 0x00, 0x5D, 0x5D}, "92 0 93 93 END", nullptr},
        {{0x5C, 0x01, 0x5C, 0x5D}, "92 1 92 93 END", nullptr},
        {{0x5C, 0x02, 0x5E, 0x5D}, "92 2 94 93 END", nullptr},
        {{0x5D, 0x00, 0x5C, 0x5D}, "93 0 92 93 END", nullptr},
        {{0x5C, 0x00, 0x5C, 0x5D, 0x00}, "92 0 92 93 0 END", nullptr},
        {{0x5C, 0x00, 0x5C}, "92 0 92 END", nullptr},
        {{0x00}, "0 END", nullptr},
        {{}, "END", nullptr},
    };
    ASSERT_NO_FATAL_FAILURE(Subscribe());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The handler sets latches and does not clear them, so one left from the row before would
        // hide a mistake.
        ClearLatches();
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, c.value); }));
        EXPECT_EQ(TakeLines(), Lines{log_text::kReceivedData + c.text});
        for (std::atomic<bool>* latch : {&fireEvent, &ejectMagEvent, &loadMagEvent}) {
            // Compares addresses: the latch named by the row must be set and the other two must
            // not. With nullptr no address matches, so all three have to be clear.
            EXPECT_EQ(latch->load(), latch == c.latch);
        }
    }

    // A value that cannot be read ends that notification only.
    ClearLatches();
    // The handler fails before it has any bytes, so there is neither a line nor an event, and the
    // next notification must find the handler still registered.
    radio_.FailNext(Operation::CharacteristicValue);
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kFire); }));
    EXPECT_EQ(TakeLines(), Lines{});
    EXPECT_FALSE(fireEvent.load());
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kFire); }));
    EXPECT_EQ(TakeLines(), Lines{kFireLine});
    EXPECT_TRUE(fireEvent.load());
}

TEST_F(BleSessionThread, EventsOfOneKindBeforeTheLatchIsTakenCountAsOne) {
    ASSERT_NO_FATAL_FAILURE(Subscribe());
    ASSERT_NO_FATAL_FAILURE(Air([&] {
        radio_.Notify(kPistolAddress, kFire);
        radio_.Notify(kPistolAddress, kFire);
        radio_.Notify(kPistolAddress, kEject);
    }));
    EXPECT_EQ(TakeLines().size(), 3u) << "every notification is logged";
    // Taking a latch reads and clears it in one step, so an event that arrives between the two
    // cannot be lost. The second exchange shows that a latch is a flag and not a counter.
    EXPECT_TRUE(fireEvent.exchange(false));
    EXPECT_FALSE(fireEvent.exchange(false)) << "two fire packets, one event";
    EXPECT_TRUE(ejectMagEvent.exchange(false));
    EXPECT_FALSE(loadMagEvent.load());

    // A packet for a latch still set leaves it set, and is logged.
    fireEvent.store(true);
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kFire); }));
    EXPECT_EQ(TakeLines(), Lines{kFireLine});
    EXPECT_TRUE(fireEvent.load());
}

TEST_F(BleSessionThread, AThreadStartedWithBleRunningFalseLogsOnlyTrovalinRunning) {
    radio_.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
    // SetUp made it true; clearing it before the thread exists is like a stop that arrives before
    // the session has begun.
    bleRunning.store(false);
    ASSERT_NO_FATAL_FAILURE(StartSession());
    // No pass is handed out: the session has to return by itself. If it waited for a pass, this
    // join would not return.
    thread_.join();
    EXPECT_EQ(host_.LogLines(), Lines{log_text::kTrovalinRunning});
    // The watcher was created and set up, but never started.
    EXPECT_EQ(radio_.Calls(Operation::CreateAdvertisementWatcher), 1);
    EXPECT_EQ(radio_.LastScanningMode(), trovalin::ble::BluetoothLEScanningMode::Active);
    EXPECT_EQ(radio_.Calls(Operation::AddReceived), 1);
    EXPECT_EQ(radio_.Calls(Operation::AddStopped), 1);
    EXPECT_EQ(radio_.Calls(Operation::Start), 0);
    // Start-up registered both handlers, so ending without ever scanning must still take them
    // back.
    EXPECT_EQ(radio_.LiveRegistrations(), 0);
}

TEST_F(BleSessionThread, ClearingBleRunningEndsTheThreadAfterThatPassWithoutALine) {
    for (State at : {State::Scanning, State::Subscribed}) {
        SCOPED_TRACE(static_cast<int>(at));
        if (at == State::Scanning) {
            ASSERT_NO_FATAL_FAILURE(Fresh());
            ASSERT_NO_FATAL_FAILURE(Pass());
        } else {
            ASSERT_NO_FATAL_FAILURE(Subscribe());
        }
        TakeLines();
        // Done by hand, not through StopSession, so that the lines and the radio can be examined
        // after the join. The next round sets the flag again in Fresh.
        bleRunning.store(false);
        ASSERT_TRUE(pacer_->Pass());  // the thread ends after this pass
        thread_.join();
        EXPECT_EQ(TakeLines(), Lines{});
        EXPECT_EQ(radio_.LiveRegistrations(), 0);
        // Leaving while scanning has to stop the watcher, and leaving while subscribed has to give
        // up the device; both are checked in either case.
        EXPECT_FALSE(radio_.AnyWatcherStarted());
        EXPECT_FALSE(radio_.IsConnected(kPistolAddress));
    }
}

// ---- The open points: races between the thread's stores and the handlers, late handler calls.

TEST_F(BleSessionThread, TheScanningStoreKeepsATargetFoundFromAQuickAdvertisement) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    TakeLines();
    // The accessory is heard the moment the watcher starts, before Start returns to the thread.
    radio_.During(Operation::Start, [&] {
        radio_.Advertise(kPistolAddress);
        // Makes the handler finish inside Start. The thread is still in that call, so TargetFound
        // is certain to be stored before the thread can store Scanning.
        radio_.WaitUntilIdle();
    });
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), (Lines{log_text::kWatcherStarting, kFound, log_text::kTargetFound,
                                  log_text::kWatcherStopped}));
    EXPECT_EQ(CurrentState(), State::TargetFound) << "Scanning must not overwrite TargetFound";
    // With Scanning stored over it, the session would wait here for an advertisement from a
    // watcher that it had already stopped. One pass to Subscribed shows that the discovery was
    // kept.
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(CurrentState(), State::Subscribed);
}

TEST_F(BleSessionThread, TheSubscribedStoreKeepsAConnectionLostFromDuringTheAttempt) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_NO_FATAL_FAILURE(Pass());
    ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
    TakeLines();
    // The link drops right after the subscription succeeded, before the attempt ends.
    radio_.During(Operation::WriteDescriptor, [&] {
        radio_.DropLink(kPistolAddress);
        // Waits inside the descriptor write, so the status handler has stored ConnectionLost
        // before the attempt can store Subscribed. That is why the disconnected line stands before
        // the subscribed one.
        radio_.WaitUntilIdle();
    });
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), (Lines{kConnecting, kConnected, kFoundService, kSubscribing,
                                  kDisconnected, kSubscribed, log_text::kDeviceConnected}));
    EXPECT_EQ(CurrentState(), State::ConnectionLost) << "Subscribed must not overwrite it";
    // The loss is handled like any other from here on: one pass to reset and one to scan. Had
    // Subscribed won, nothing would have made the session leave a dead link.
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), Lines{log_text::kConnectionLost});
    ASSERT_NO_FATAL_FAILURE(Pass());
    EXPECT_EQ(TakeLines(), Lines{log_text::kWatcherStarting});
}

TEST_F(BleSessionThread, HandlerCallsThatArriveAfterTheThreadEndedDoNothing) {
    ASSERT_NO_FATAL_FAILURE(Subscribe());
    // Events the platform has already queued for the session's handlers when the thread ends:
    // a notification, a status change and an advertisement.
    radio_.PauseEvents();
    // Raised while delivery is paused: the handlers are chosen now but called only after
    // ResumeEvents, when the session no longer exists.
    radio_.Notify(kPistolAddress, kFire);
    radio_.DropLink(kPistolAddress);
    radio_.Advertise(kPistolAddress, sim::Delivery::EvenToStoppedWatchers);
    // Read after the events are queued and before any of them is delivered, so the difference at
    // the end is exactly their three calls.
    const int callsBefore = radio_.HandlerCalls();
    // Even a device that cannot be closed (and so still answers its handler) stays out of reach.
    radio_.FailNext(Operation::Close);
    bleRunning.store(false);
    ASSERT_TRUE(pacer_->Pass());
    thread_.join();
    // Having no registrations left does not recall the queued calls, so the handlers themselves
    // must notice that their session is gone.
    EXPECT_EQ(radio_.LiveRegistrations(), 0);

    radio_.ResumeEvents();
    ASSERT_TRUE(radio_.WaitUntilIdle());
    // Without this, the checks that follow would also pass if the platform had dropped the events
    // and no handler had been tried.
    EXPECT_EQ(radio_.HandlerCalls(), callsBefore + 3) << "the platform did call them";
    EXPECT_EQ(TakeLines(), Lines{});
    EXPECT_FALSE(fireEvent.load());
    EXPECT_EQ(CurrentState(), State::Subscribed) << "no handler reached the ended session";
}

// ---- One fault anywhere: the session always finds its way back.

// Every operation the session uses fails once (a thrown error, and for the blocking ones each
// status they can answer), at its first call from the thread's start through a lost link and
// back. With the accessory in range and advertising whenever it is scanned for, the session ends
// subscribed every time and the accessory's notifications reach the latches; on leaving, nothing
// is registered any more.
TEST_F(BleSessionThread, AnyOperationFailingOnceStillLeadsBackToSubscribed) {
    // One fault per run: either the call throws, or it returns normally and answers with `status`.
    // The two take different ways through the session, so the blocking operations appear in both
    // forms.
    struct Fault {
        Operation op;
        std::optional<sim::GattCommunicationStatus> status;  // none: the call throws
    };
    std::vector<Fault> faults;
    faults.reserve(static_cast<std::size_t>(Operation::Count));
    // Goes through the whole enumeration, so a new operation is covered as soon as it is added
    // before Count. The check after StopSession then fails if the session does not use it.
    for (int op = 0; op < static_cast<int>(Operation::Count); ++op) {
        faults.push_back({static_cast<Operation>(op), std::nullopt});
    }
    // This operation is given one refusal only; the three below get three statuses each, which
    // makes 10 refusals beside the throwing faults.
    faults.push_back({Operation::FromBluetoothAddress, sim::GattCommunicationStatus::Unreachable});
    for (Operation op :
         {Operation::GetGattServices, Operation::GetCharacteristics, Operation::WriteDescriptor}) {
        for (auto status : {sim::GattCommunicationStatus::Unreachable,
                            sim::GattCommunicationStatus::ProtocolError,
                            sim::GattCommunicationStatus::AccessDenied}) {
            faults.push_back({op, status});
        }
    }

    // Passes, with an advertisement whenever the session scans, until it is subscribed.
    auto driveToSubscribed = [&] {
        // A clean run takes 3 steps: pass, advertisement, pass. A failed attempt doubles that to
        // 6, and a lost link adds one pass for the reset. Twelve leaves room for a fault on the
        // way and still ends a session that is stuck.
        for (int step = 0; step < 12 && CurrentState() != State::Subscribed; ++step) {
            if (CurrentState() == State::Scanning) {
                Air([&] { radio_.Advertise(kPistolAddress); });
            } else {
                Pass();
            }
            // Air and Pass report trouble through ASSERT, which does not leave this lambda, so the
            // loop has to look for it and stop.
            if (HasFatalFailure()) {
                return false;
            }
        }
        return CurrentState() == State::Subscribed;
    };

    for (const Fault& fault : faults) {
        SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(fault.op)
                                          << (fault.status ? " refused" : " throwing"));
        // The script is used for its timing and not for the accessory: the radio has been reset
        // and the thread has not started, so even the first call of start-up can be hit.
        Fresh([&](sim::Peripheral&) {
            if (fault.status) {
                radio_.RefuseNext(fault.op, *fault.status);
            } else {
                radio_.FailNext(fault.op);
            }
        });
        ASSERT_TRUE(driveToSubscribed());
        // Not checked, because the fault may be in reading the value. This notification uses it
        // up, so the one for the magazine further down has to get through.
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kFire); }));
        // Takes the session through the reset as well, so operations first called there, such as
        // Close, meet their fault too. The second drive then has to recover from it.
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.DropLink(kPistolAddress); }));
        ASSERT_TRUE(driveToSubscribed()) << "after the lost link";
        EXPECT_TRUE(radio_.IsConnected(kPistolAddress));

        // The fire packet above may have set its latch. Starting clean, and with another kind of
        // packet, ties the result to the second connection.
        ClearLatches();
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Notify(kPistolAddress, kLoad); }));
        EXPECT_TRUE(loadMagEvent.load()) << "the accessory is reachable";
        EXPECT_EQ(radio_.LiveRegistrations(), 4) << "the watcher's two, the device's, the value's";

        StopSession();  // which also checks that nothing is left registered
        // Read after the session has ended, so calls made while leaving count as well. A fault
        // that was never met would prove nothing about recovery.
        EXPECT_GT(radio_.Calls(fault.op), 0) << "the fault was never reached";
        EXPECT_EQ(radio_.EscapedHandlerErrors(), 0);
    }
}

// ---- Deactivate and the BLE thread, with the production pace.

using sim::NoSharedMemory;

// Runs the device as the host does: Activate, then the BLE thread at its production pace.
class ActiveDevice {
public:
    explicit ActiveDevice(sim::Radio& radio) : radio_(radio) {
        // In place before the device exists and removed only after it is gone, so the device does
        // not see the shared memory change while it runs.
        trovalin::SetSharedMemoryForTesting(&memory_);
        // Armed before Activate, since the BLE thread may reach Start at any moment after it. The
        // hook writes to this object, which therefore must not be moved.
        radio_.During(Operation::Start, [this] { scanning_.set_value(); });
        device_ = std::make_unique<ControllerDriver>();
        EXPECT_EQ(device_->Activate(1), vr::VRInitError_None);
    }
    ~ActiveDevice() {
        // The device has to go first: its destructor ends the BLE thread, and `memory_` must
        // outlive both.
        device_.reset();
        trovalin::SetSharedMemoryForTesting(nullptr);
    }
    bool WaitScanning() {
        // To be called once per device, because a promise gives out its future a single time.
        return scanning_.get_future().wait_for(kTimeout) == std::future_status::ready;
    }
    // Deactivate (or, `destroy`, the device's destructor) on another thread; false when it did not
    // return in time, the test's thread being free to look.
    bool Stop(bool destroy = false) {
        auto stopped = std::async(std::launch::async, [this, destroy] {
            if (destroy) {
                device_.reset();
            } else {
                device_->Deactivate();
            }
        });
        return stopped.wait_for(kTimeout) == std::future_status::ready;
    }

private:
    sim::Radio& radio_;
    NoSharedMemory memory_;
    std::promise<void> scanning_;
    // Empty after Stop with `destroy`; the destructor's own reset then does nothing.
    std::unique_ptr<ControllerDriver> device_;
};

TEST_F(BleSessionThread, DeactivateEndsTheThreadInEveryStateEvenInsideAWaitThePlatformNeverEnds) {
    // Compared as string_view so that the characters are compared; two string literals would be
    // compared by address.
    if (std::string_view(TROVALIN_DRIVER_BLE_BACKEND) != "sim") {
        GTEST_SKIP() << "the device's BLE thread uses the build's backend, not the simulated radio";
    }
    const std::string kAbandoned = log_text::kConnectionAbandoned;
    struct Case {
        const char* name;
        // Brings the running device to the state; the thread may be asleep between passes.
        std::function<void(ActiveDevice&)> reach;
        // Empty when the thread is to be met between passes. Otherwise the operation blocks until
        // the test releases it, so only an interrupt can bring the thread back.
        std::optional<Operation> held;  // the wait the thread is blocked in
        bool destroy = false;           // the destructor instead of Deactivate
        // The thread's next pass may already be in the (quick) attempt when the stop comes.
        bool mayBeConnecting = false;
        // The stop may come before the first pass.
        bool mayNotHaveScanned = false;
    };
    auto scan = [](ActiveDevice& device) { ASSERT_TRUE(device.WaitScanning()); };
    // Waits for the scan first: an advertisement made before the watcher runs would be lost, and
    // the accessory is not set to repeat it.
    auto find = [&](ActiveDevice& device) {
        scan(device);
        ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.Advertise(kPistolAddress); }));
    };
    auto subscribe = [&](ActiveDevice& device) {
        find(device);
        // The thread runs at its own pace here, so the test waits for the line that ends the
        // attempt where the stepped tests would hand out a pass.
        ASSERT_TRUE(host_.WaitForLog(log_text::kDeviceConnected, kTimeout));
    };
    // The held rows cover the four blocking calls of an attempt, one of them through the
    // destructor too. In the rows without a hold the thread's exact position is open, and the two
    // flags say which lines may then differ.
    const Case cases[] = {
        {"StartScan", [](ActiveDevice&) {}, std::nullopt, false, false, true},
        {"Scanning", scan, std::nullopt},
        {"TargetFound", find, std::nullopt, false, true},
        {"held FromBluetoothAddress", find, Operation::FromBluetoothAddress},
        {"held GetGattServices", find, Operation::GetGattServices},
        {"held GetCharacteristics", find, Operation::GetCharacteristics},
        {"held WriteDescriptor", find, Operation::WriteDescriptor},
        {"held WriteDescriptor, destructor", find, Operation::WriteDescriptor, true},
        {"Subscribed", subscribe, std::nullopt},
        {"ConnectionLost",
         [&](ActiveDevice& device) {
             subscribe(device);
             ASSERT_NO_FATAL_FAILURE(Air([&] { radio_.DropLink(kPistolAddress); }));
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        radio_.Reset();
        host_.ClearCalls();
        ClearLatches();
        bleRunning.store(true);
        radio_.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
        // Set before the device is created, so the thread cannot slip through the operation before
        // the hold is there.
        if (c.held) {
            radio_.Hold(*c.held);
        }
        ActiveDevice device(radio_);
        c.reach(device);
        // Confirms that the thread is really blocked in the call. Without it, the stop might come
        // earlier and the case would pass without testing the wait.
        if (c.held) {
            ASSERT_TRUE(radio_.WaitForHeld(*c.held, kTimeout));
        }

        ASSERT_TRUE(device.Stop(c.destroy)) << "the thread was not joined";
        // Read directly and not with TakeLines, because `taken_` is not reset along with the log
        // in this test. The copy also serves as the reference for the check that nothing is logged
        // later.
        const Lines lines = host_.LogLines();
        EXPECT_EQ(radio_.LiveRegistrations(), 0);
        const auto starts = std::count(lines.begin(), lines.end(), log_text::kWatcherStarting);
        // The watcher is announced once, except in the StartScan row, where the stop may win and
        // leave 0.
        EXPECT_TRUE(starts == 1 || (starts == 0 && c.mayNotHaveScanned)) << starts;
        const auto abandoned = std::count(lines.begin(), lines.end(), kAbandoned);
        if (c.mayBeConnecting) {
            // The quick attempt may be cut off by the stop or may not have begun, so either count
            // is right. In the other rows the number is exact: 1 if a call was held, 0 if not.
            EXPECT_LE(abandoned, 1);
        } else {
            EXPECT_EQ(abandoned, c.held ? 1 : 0);
        }
        // An attempt broken off by a stop must be reported as abandoned and not as a failed
        // connection, although the platform call ends with an error in both cases.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), log_text::kConnectionFailed), 0);

        // Whatever the platform still does reaches no handler: the held operation completes,
        // a late advertisement, a notification and a lost link.
        if (c.held) {
            // Completes the call only now that the thread has been joined; its result must find no
            // one waiting and cause no line.
            radio_.Release(*c.held);
        }
        radio_.Advertise(kPistolAddress, sim::Delivery::EvenToStoppedWatchers);
        radio_.Notify(kPistolAddress, kFire);
        radio_.DropLink(kPistolAddress);
        ASSERT_TRUE(radio_.WaitUntilIdle());
        // The log has to be the same as right after the stop: each of the late events would have
        // logged a line if it had reached a handler.
        EXPECT_EQ(host_.LogLines(), lines);
        EXPECT_FALSE(fireEvent.load());
        EXPECT_FALSE(radio_.IsConnected(kPistolAddress));
        EXPECT_EQ(radio_.EscapedHandlerErrors(), 0);
    }
}

TEST_F(BleSessionThread, BackToBackActivationsEndWhereverTheInterruptMeetsTheThread) {
    if (std::string_view(TROVALIN_DRIVER_BLE_BACKEND) != "sim") {
        GTEST_SKIP() << "the device's BLE thread uses the build's backend, not the simulated radio";
    }
    // The accessory advertises all the time and the connection never completes, so a stop can
    // meet the thread before its Resume, asleep, or blocked in the attempt.
    sim::Peripheral pistol = sim::PistolPeripheral(kPistolAddress);
    // Fast enough for the accessory to be heard almost as soon as the watcher runs, which lets
    // some of the short activations get into the held call.
    pistol.advertisingInterval = 1ms;
    radio_.AddPeripheral(pistol);
    // Stays in force over all six rounds. An activation that gets this far can end only by being
    // interrupted.
    radio_.Hold(Operation::GetGattServices);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        bleRunning.store(true);
        ActiveDevice device(radio_);
        // Follows Activate without any wait, so the meeting point is left to the scheduler. The
        // claim is the same wherever it falls: the thread is joined in time and no handler
        // remains.
        ASSERT_TRUE(device.Stop());
        EXPECT_EQ(radio_.LiveRegistrations(), 0);
    }
    // An Interrupt left over from the last stop does not reach a session started afterwards.
    radio_.Release(Operation::GetGattServices);
    // Called while no session is running, so there is no wait for it to end. If it were
    // remembered, the first blocking call of the next session would be aborted and Subscribe would
    // not reach its state.
    radio_.Central().Interrupt();
    ASSERT_NO_FATAL_FAILURE(Subscribe());
    EXPECT_EQ(CurrentState(), State::Subscribed);
}

}  // namespace
