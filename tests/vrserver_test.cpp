// The vrserver simulator as people run it: the shipped scenarios played against the staged driver
// folder with their traces checked, a bad scenario refused, and a stop request that leaves nothing
// behind.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/driver_log_lines.h"
#include "driver/pose_conversion.h"
#include "platform/shared_memory.h"
#include "shared/pose_block.h"
#include "tests/support/child_process.h"
#include "tests/support/pistol_lines.h"
#include "tests/support/relay_client.h"

namespace log_text = trovalin::log_text;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::ChildProcess;

const std::string kVrserver = TROVALIN_VRSERVER;
// The staged driver folder; in the valve_client.* run, its copy with Valve's client library.
const std::string kDriverFolder = test_support::CurrentRelayClient().stageDir;
const std::string kScenarios = TROVALIN_SOURCE_DIR "/sim/scenarios";
const char kRuntimeStateName[] = "trovalin_sim_openvr_runtime";

// The driver publishes at most this many frames behind the controller: the relay copies the
// runtime's pose back to back, so it is normally one pass (at most a frame) behind; a loaded
// machine may hold the relay back for longer, never for this long.
constexpr uint64_t kMaxRelayLagFrames = 45;

// A file under the temporary directory, removed at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::string& name)
        : path_(fs::temp_directory_path() /
                (std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                 name)) {
        fs::remove(path_);
    }
    ~TempFile() { fs::remove(path_); }
    const fs::path& Path() const { return path_; }
    std::string String() const { return path_.string(); }

private:
    fs::path path_;
};

std::vector<std::string> ReadAll(ChildProcess& child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    std::string line;
    while (child.ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()))) {
        lines.push_back(line);
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool NameExists(const char* name) {
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    platform::MappingHandle mapping = memory.Open(name, 1);
    const bool exists = mapping.valid;
    memory.Close(mapping, name);
    return exists;
}

class Trace {
public:
    explicit Trace(const fs::path& path) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            events_.push_back(Json::parse(line));
        }
    }
    const std::vector<Json>& All() const { return events_; }
    std::vector<Json> Of(const std::string& event) const {
        std::vector<Json> result;
        for (const Json& e : events_) {
            if (e["event"] == event) {
                result.push_back(e);
            }
        }
        return result;
    }
    // Index of the first event at or after `from` that matches.
    template <typename Match>
    std::optional<std::size_t> Find(std::size_t from, Match&& match) const {
        for (std::size_t i = from; i < events_.size(); ++i) {
            if (match(events_[i])) {
                return i;
            }
        }
        return std::nullopt;
    }
    std::optional<std::size_t> FindLog(std::size_t from, const std::string& text) const {
        return Find(from, [&](const Json& e) { return e["event"] == "log" && e["text"] == text; });
    }
    std::optional<std::size_t> FindAction(const std::string& text) const {
        return Find(0,
                    [&](const Json& e) { return e["event"] == "action" && e["action"] == text; });
    }

private:
    std::vector<Json> events_;
};

vr::TrackedDevicePose_t TrackedPoseFrom(const Json& json) {
    vr::TrackedDevicePose_t pose{};
    for (int i = 0; i < 12; ++i) {
        pose.mDeviceToAbsoluteTracking.m[i / 4][i % 4] = json["matrix"][i].get<float>();
    }
    for (int i = 0; i < 3; ++i) {
        pose.vVelocity.v[i] = json["velocity"][i].get<float>();
        pose.vAngularVelocity.v[i] = json["angular_velocity"][i].get<float>();
    }
    pose.eTrackingResult = static_cast<vr::ETrackingResult>(json["result"].get<int>());
    pose.bPoseIsValid = json["valid"].get<bool>();
    pose.bDeviceIsConnected = json["connected"].get<bool>();
    return pose;
}

bool SamePose(const Json& published, const vr::DriverPose_t& expected) {
    auto near = [](const Json& values, const double* wanted, int count) {
        for (int i = 0; i < count; ++i) {
            if (std::fabs(values[i].get<double>() - wanted[i]) > 1e-12) {
                return false;
            }
        }
        return true;
    };
    const double rotation[4] = {expected.qRotation.w, expected.qRotation.x, expected.qRotation.y,
                                expected.qRotation.z};
    return near(published["position"], expected.vecPosition, 3) &&
           near(published["rotation"], rotation, 4) &&
           near(published["velocity"], expected.vecVelocity, 3) &&
           near(published["angular_velocity"], expected.vecAngularVelocity, 3) &&
           published["valid"].get<bool>() == expected.poseIsValid &&
           published["connected"].get<bool>() == expected.deviceIsConnected &&
           published["result"].get<int>() == expected.result;
}

// The published pistol poses by frame, and the right controller's poses by frame.
struct PoseHistory {
    std::map<uint64_t, Json> published;
    std::map<uint64_t, vr::TrackedDevicePose_t> right;

    explicit PoseHistory(const Trace& trace) {
        for (const Json& e : trace.All()) {
            if (e["event"] == "pose" && e["device"] == 3) {
                published[e["frame"].get<uint64_t>()] = e["pose"];
            } else if (e["event"] == "tracking" && e["devices"].contains("right")) {
                right[e["frame"].get<uint64_t>()] = TrackedPoseFrom(e["devices"]["right"]);
            }
        }
    }

    // The latest frame, at most kMaxRelayLagFrames before `frame`, whose right controller pose
    // the published pose of `frame` is the conversion of.
    std::optional<uint64_t> SourceFrame(uint64_t frame) const {
        const Json& pose = published.at(frame);
        for (uint64_t k = frame; k + kMaxRelayLagFrames >= frame && k > 0; --k) {
            auto found = right.find(k);
            if (found != right.end() && SamePose(pose, ConvertPose(found->second))) {
                return k;
            }
        }
        return std::nullopt;
    }
};

// The seed of the scenario actions' random offsets: TROVALIN_VRSERVER_SEED replays a run, else a
// new one. Printed first, so that a run that fails (or hangs) can be repeated exactly.
uint32_t ScenarioSeed() {
    uint32_t seed = std::random_device{}();
    if (const char* given = std::getenv("TROVALIN_VRSERVER_SEED")) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::printf("vrserver --seed %u (TROVALIN_VRSERVER_SEED=%u replays it)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}

std::unique_ptr<ChildProcess> RunScenario(const std::string& scenario, const TempFile& trace,
                                          std::vector<std::string>& output,
                                          uint32_t* usedSeed = nullptr) {
    const uint32_t seed = ScenarioSeed();
    if (usedSeed != nullptr) {
        *usedSeed = seed;
    }
    auto server =
        ChildProcess::Start(kVrserver, {"--trace", trace.String(), "--driver-folder", kDriverFolder,
                                        "--seed", std::to_string(seed), scenario});
    if (server) {
        output = ReadAll(*server, 100s);
    }
    return server;
}

TEST(Vrserver, TheDemoScenarioRunsAsWritten) {
    TempFile traceFile("demo.jsonl");
    std::vector<std::string> output;
    uint32_t seed = 0;
    auto server = RunScenario(kScenarios + "/demo.scenario", traceFile, output, &seed);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->Wait(30s), 0) << Joined(output);
    const Trace trace(traceFile.Path());
    ASSERT_FALSE(trace.All().empty());
    EXPECT_EQ(trace.All().back()["event"], "summary");
    // The seed given is the one the session ran with, in the trace and in the summary.
    EXPECT_EQ(trace.All().front()["seed"], seed);
    EXPECT_EQ(trace.All().back()["seed"], seed);
    EXPECT_TRUE(Contains(output, "seed " + std::to_string(seed) + " (--seed)")) << Joined(output);

    // Every press in the scenario is one press and, 21 frames later, one release.
    {
        SCOPED_TRACE("presses");
        const char* clickPaths[] = {"/input/fire/click", "/input/eject_mag/click",
                                    "/input/load_mag/click"};
        const char* buttons[] = {"fire", "eject_mag", "load_mag"};
        int pressActions = 0;
        for (int b = 0; b < 3; ++b) {
            SCOPED_TRACE(buttons[b]);
            std::vector<Json> actions;
            for (const Json& action : trace.Of("action")) {
                if (action.value("button", "") == buttons[b]) {
                    EXPECT_EQ(action["link"], "connected") << action["action"];
                    actions.push_back(action);
                }
            }
            std::vector<Json> clicks, values;
            for (const Json& input : trace.Of("input")) {
                if (input["path"] == clickPaths[b]) {
                    clicks.push_back(input);
                } else if (b == 0 && input["path"] == "/input/fire/value") {
                    values.push_back(input);
                }
            }
            ASSERT_FALSE(actions.empty());
            pressActions += static_cast<int>(actions.size());
            ASSERT_EQ(clicks.size(), 2 * actions.size());
            for (std::size_t i = 0; i < actions.size(); ++i) {
                const Json& press = clicks[2 * i];
                const Json& release = clicks[2 * i + 1];
                EXPECT_EQ(press["value"], true);
                EXPECT_EQ(release["value"], false);
                EXPECT_EQ(release["frame"].get<uint64_t>(), press["frame"].get<uint64_t>() + 21);
                EXPECT_GE(press["frame"], actions[i]["frame"]);
                EXPECT_GE(press["t"], actions[i]["t"]);
                if (i + 1 < actions.size()) {
                    EXPECT_LT(press["t"], actions[i + 1]["t"]);
                }
                if (b == 0) {
                    ASSERT_EQ(values.size(), clicks.size());
                    EXPECT_EQ(values[2 * i]["frame"], press["frame"]);
                    EXPECT_EQ(values[2 * i]["value"], 1.0);
                    EXPECT_EQ(values[2 * i + 1]["frame"], release["frame"]);
                    EXPECT_EQ(values[2 * i + 1]["value"], 0.0);
                }
            }
            EXPECT_EQ(trace.All().back()["presses"][buttons[b]], actions.size());
        }
        EXPECT_GE(pressActions, 10);
    }

    // The link drops and the driver connects again by itself.
    {
        SCOPED_TRACE("reconnect");
        const auto linkLoss = trace.FindAction("pistol link-loss");
        ASSERT_TRUE(linkLoss.has_value());
        const auto first = trace.FindLog(0, log_text::kDeviceConnected);
        ASSERT_TRUE(first.has_value());
        EXPECT_LT(*first, *linkLoss);
        const auto lost = trace.FindLog(*linkLoss, test_support::pistol_lines::kDisconnected);
        ASSERT_TRUE(lost.has_value());
        ASSERT_TRUE(trace.FindLog(*lost, log_text::kConnectionLost).has_value());
        EXPECT_TRUE(trace.FindLog(*lost, log_text::kDeviceConnected).has_value());
        EXPECT_EQ(trace.All().back()["connections"], 2);
        EXPECT_EQ(trace.All().back()["waits_timed_out"], 0);
    }

    // The published pose is the right controller's with the mounting offset, at most the relay's
    // lag behind it, and never going back in time.
    {
        SCOPED_TRACE("poses");
        const PoseHistory poses(trace);
        // Enough poses to judge; how many frames a loaded machine runs is not this test's concern.
        ASSERT_GT(poses.published.size(), 200u);
        std::optional<uint64_t> firstMatch;
        uint64_t lastSource = 0;
        std::map<uint64_t, int> lags;
        for (const auto& [frame, pose] : poses.published) {
            const std::optional<uint64_t> source = poses.SourceFrame(frame);
            if (!firstMatch) {
                // Until the relay's first pass the block holds its cleared pose.
                if (source) {
                    firstMatch = frame;
                } else {
                    continue;
                }
            }
            ASSERT_TRUE(source.has_value()) << "frame " << frame << ": " << pose.dump();
            EXPECT_GE(*source, lastSource) << "frame " << frame;
            lastSource = *source;
            ++lags[frame - *source];
        }
        ASSERT_TRUE(firstMatch.has_value());
        EXPECT_LT(*firstMatch, 450u) << "the relay delivers within seconds of its start";
        std::string histogram;
        for (const auto& [lag, count] : lags) {
            histogram += std::to_string(lag) + ":" + std::to_string(count) + " ";
        }
        RecordProperty("relay_lag_frames", histogram);
    }

    // The relay runs from activation to deactivation, which ends it.
    {
        SCOPED_TRACE("relay");
        const std::vector<Json> starts = trace.Of("relay_start");
        const std::vector<Json> exits = trace.Of("relay_exit");
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0]["how"], "terminated");
        if (exits[0].contains("code")) {
            EXPECT_EQ(exits[0]["code"], 0) << "terminated with exit code 0";
        }
        const auto deactivate =
            trace.Find(0, [](const Json& e) { return e["event"] == "deactivate"; });
        ASSERT_TRUE(deactivate.has_value());
        EXPECT_TRUE(trace.FindLog(0, log_text::kRelayTerminated).has_value());
        const auto exit = trace.Find(0, [](const Json& e) { return e["event"] == "relay_exit"; });
        EXPECT_GT(*exit, *deactivate) << "ended by the deactivation, not before";
        EXPECT_FALSE(test_support::ProcessExists(starts[0]["pid"].get<int>()));
    }

    EXPECT_FALSE(NameExists(trovalin::kPoseBlockName));
    EXPECT_FALSE(NameExists(kRuntimeStateName));
    EXPECT_TRUE(Contains(output, "Summary"));
}

// The relay killed by a signal, and stop requests by signals: POSIX only.
#if !defined(_WIN32)
TEST(Vrserver, TheFaultScenarioShowsTheDriverAndRelayRecovering) {
    TempFile traceFile("faults.jsonl");
    std::vector<std::string> output;
    auto server = RunScenario(kScenarios + "/faults.scenario", traceFile, output);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->Wait(30s), 0) << Joined(output);
    const Trace trace(traceFile.Path());
    ASSERT_FALSE(trace.All().empty());
    const Json& summary = trace.All().back();
    ASSERT_EQ(summary["event"], "summary");

    // Another name is heard and passed over; the first attempt at the pistol fails on the radio,
    // the next one connects.
    EXPECT_TRUE(trace.FindLog(0, log_text::FoundDeviceLine("Hall Speaker", 112516402455057)));
    const auto failed = trace.FindLog(0, log_text::kConnectionFailed);
    ASSERT_TRUE(failed.has_value());
    const auto connected = trace.FindLog(0, log_text::kDeviceConnected);
    ASSERT_TRUE(connected.has_value());
    EXPECT_LT(*failed, *connected);

    // Bytes that are no button are logged only; the odd trigger packet is one press.
    EXPECT_TRUE(trace.FindLog(0, std::string(log_text::kReceivedData) + "1 2 3 END"));
    EXPECT_EQ(summary["presses"]["fire"], 1);
    EXPECT_EQ(summary["presses"]["eject_mag"], 0);
    EXPECT_EQ(summary["presses"]["load_mag"], 0);

    const PoseHistory poses(trace);
    auto frameOf = [&](const std::string& action) {
        const auto at = trace.FindAction(action);
        EXPECT_TRUE(at.has_value()) << action;
        return at ? trace.All()[*at]["frame"].get<uint64_t>() : 0;
    };
    auto lastPublishedBefore = [&](uint64_t frame) {
        auto it = poses.published.lower_bound(frame);
        EXPECT_NE(it, poses.published.begin());
        return std::prev(it)->second;
    };

    // Without a right hand the relay hands over its default pose: an all-zero matrix, running,
    // valid and connected.
    vr::TrackedDevicePose_t fallback{};
    fallback.eTrackingResult = vr::TrackingResult_Running_OK;
    fallback.bPoseIsValid = true;
    fallback.bDeviceIsConnected = true;
    EXPECT_TRUE(SamePose(lastPublishedBefore(frameOf("right role right")), ConvertPose(fallback)));

    // A controller that lost tracking is passed on as it is: not valid, not connected.
    const Json lost = lastPublishedBefore(frameOf("right connect"));
    EXPECT_FALSE(lost["valid"].get<bool>());
    EXPECT_FALSE(lost["connected"].get<bool>());

    // Once the relay is killed the pose stays where it was while the controller moves on, and
    // deactivation finds no relay to end.
    const std::vector<Json> exits = trace.Of("relay_exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["how"], "killed");
    EXPECT_EQ(exits[0]["signal"], SIGKILL);
    // (A relay killed in the middle of its copy leaves the lock held: then the driver skips every
    // later frame rather than publish a torn pose, which holds too.)
    const uint64_t killed = exits[0]["frame"].get<uint64_t>();
    const Json frozen = poses.published.rbegin()->second;
    for (auto it = poses.published.upper_bound(killed); it != poses.published.end(); ++it) {
        EXPECT_EQ(it->second, frozen) << "frame " << it->first;
    }
    EXPECT_GT(std::distance(poses.right.upper_bound(killed), poses.right.end()), 100)
        << "the right controller kept moving meanwhile";
    EXPECT_TRUE(trace.FindLog(0, log_text::kRelayTerminateFailed));

    // The radio goes away while the driver scans for the lost pistol: the watcher stops, the
    // driver tries to start it again (which fails while the radio is off), and once the radio is
    // back it scans, finds the pistol and connects by itself.
    const auto radioOff = trace.FindAction("radio off");
    const auto radioOn = trace.FindAction("radio on");
    ASSERT_TRUE(radioOff.has_value());
    ASSERT_TRUE(radioOn.has_value());
    const auto stopped = trace.FindLog(*radioOff, log_text::kWatcherStopped);
    ASSERT_TRUE(stopped.has_value());
    const auto retried = trace.FindLog(*stopped, log_text::kWatcherStartFailed);
    ASSERT_TRUE(retried.has_value());
    EXPECT_LT(*retried, *radioOn);
    const auto reconnected = trace.FindLog(*radioOn, log_text::kDeviceConnected);
    EXPECT_TRUE(reconnected.has_value());
    EXPECT_EQ(summary["connections"], 2);
    EXPECT_EQ(summary["waits_met"], 2);

    EXPECT_FALSE(NameExists(trovalin::kPoseBlockName));
    EXPECT_FALSE(NameExists(kRuntimeStateName));
}

#endif

TEST(Vrserver, AMalformedScenarioIsRefusedWithItsLineNumber) {
    TempFile scenario("bad.scenario");
    TempFile traceFile("bad.jsonl");
    {
        std::ofstream file(scenario.Path());
        file << "# one bad line\n"
                "0 pistol advertise\n"
                "1.5 pistol fire\n"
                "2 end\n";
    }
    auto server = ChildProcess::Start(
        kVrserver,
        {"--trace", traceFile.String(), "--driver-folder", kDriverFolder, scenario.String()},
        {.mergeErrors = true});
    ASSERT_NE(server, nullptr);
    const std::vector<std::string> output = ReadAll(*server, 30s);
    EXPECT_EQ(server->Wait(30s), 1);
    EXPECT_TRUE(Contains(output, scenario.String() +
                                     ":3: expected a pistol action (advertise, stop-advertising, "
                                     "trigger, eject, load, notify, link-loss, fault), got 'fire'"))
        << Joined(output);
    EXPECT_FALSE(Contains(output, "driver")) << "no session started";
    EXPECT_FALSE(fs::exists(traceFile.Path()));
}

struct CommandLineCase {
    std::vector<std::string> arguments;
    int exitCode;
    std::string says;  // a line of the output holds this
};

// Options are read before anything starts: a bad value is refused in the program's own words, a
// good one gets through to the scenario check, and --help names every option.
TEST(Vrserver, TheCommandLineIsCheckedBeforeAnySessionStarts) {
    const std::string demo = kScenarios + "/demo.scenario";
    const CommandLineCase cases[] = {
        {{"--rate", "abc"}, 1, "vrserver: --rate takes 1 to 1000 frames per second, not 'abc'"},
        {{"--rate", "1000.5"}, 1, "--rate takes 1 to 1000 frames per second, not '1000.5'"},
        {{"--duration", "0"}, 1, "vrserver: --duration takes a number of seconds, not '0'"},
        {{"--seed", "-1"}, 1, "vrserver: --seed takes a number from 0 to 4294967295, not '-1'"},
        {{"--seed", "4294967296"}, 1, "not '4294967296'"},
        {{"--trace"}, 1, "--trace"},
        {{"--no-such-option"}, 1, "--no-such-option"},
        {{demo, demo}, 1, "not expected"},
        {{"--check"}, 1, "vrserver: --check needs a scenario"},
        {{"--seed", "4294967295", "--rate", "45.5", "--duration", "1e1", "--plain", "--check",
          demo},
         0,
         demo + ": 20 actions, ends by itself"},
        {{"--version"}, 0, "vrserver "},
    };
    for (const CommandLineCase& command : cases) {
        std::string text;
        for (const std::string& argument : command.arguments) {
            text += " " + argument;
        }
        SCOPED_TRACE("vrserver" + text);
        auto server = ChildProcess::Start(kVrserver, command.arguments, {.mergeErrors = true});
        ASSERT_NE(server, nullptr);
        const std::vector<std::string> output = ReadAll(*server, 30s);
        EXPECT_EQ(server->Wait(30s), command.exitCode) << Joined(output);
        EXPECT_TRUE(Contains(output, command.says)) << Joined(output);
        EXPECT_FALSE(Contains(output, "driver folder")) << "no session started";
    }

    auto help = ChildProcess::Start(kVrserver, {"--help"});
    ASSERT_NE(help, nullptr);
    const std::vector<std::string> output = ReadAll(*help, 30s);
    EXPECT_EQ(help->Wait(30s), 0);
    for (const char* option :
         {"--driver-folder DIR", "--client-core FILE", "--rate HZ=90", "--trace FILE",
          "--duration SECONDS", "--seed N", "--plain", "--check", "--version", "SCENARIO"}) {
        EXPECT_TRUE(Contains(output, option)) << option << "\n" << Joined(output);
    }
}

#if !defined(_WIN32)
struct StopCase {
    const char* name;
    int signal;
    bool toTheWholeJob;  // as a terminal sends Ctrl-C: to every process of the foreground job
};

void PrintTo(const StopCase& stop, std::ostream* out) {
    *out << stop.name;
}

class VrserverStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(VrserverStop, EndsTheSessionInOrderAndLeavesNothingBehind) {
    const StopCase& stop = GetParam();
    TempFile traceFile(std::string(stop.name) + ".jsonl");
    auto server = ChildProcess::Start(
        kVrserver, {"--trace", traceFile.String(), "--driver-folder", kDriverFolder},
        {.ownProcessGroup = true});
    ASSERT_NE(server, nullptr);
    std::vector<std::string> output;
    std::string line;
    while (server->ReadLine(line, 60s)) {
        output.push_back(line);
        if (line.find(log_text::kDeviceConnected) != std::string::npos) {
            break;
        }
    }
    ASSERT_TRUE(Contains(output, log_text::kDeviceConnected)) << Joined(output);
    const std::vector<int> relays = test_support::ChildrenNamed(server->Id(), "pose_relay");
    ASSERT_EQ(relays.size(), 1u);

    ASSERT_EQ(kill(stop.toTheWholeJob ? -server->Id() : server->Id(), stop.signal), 0);
    const std::vector<std::string> rest = ReadAll(*server, 60s);
    EXPECT_EQ(server->Wait(30s), 0) << Joined(rest);
    const std::string signalName = stop.signal == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_TRUE(Contains(rest, "ending: " + signalName)) << Joined(rest);
    EXPECT_TRUE(Contains(rest, log_text::kRelayTerminated)) << Joined(rest);
    EXPECT_TRUE(Contains(rest, "terminated by the driver at deactivation")) << Joined(rest);
    EXPECT_TRUE(Contains(rest, "driver unloaded"));

    EXPECT_FALSE(test_support::ProcessExists(relays[0]));
    EXPECT_FALSE(NameExists(trovalin::kPoseBlockName));
    EXPECT_FALSE(NameExists(kRuntimeStateName));
    const Trace trace(traceFile.Path());
    ASSERT_FALSE(trace.All().empty());
    EXPECT_EQ(trace.All().back()["event"], "summary");
    EXPECT_EQ(trace.All().back()["ended_by"], signalName);
}

INSTANTIATE_TEST_SUITE_P(Requests, VrserverStop,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, true},
                                           StopCase{"Termination", SIGTERM, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

#endif

}  // namespace
