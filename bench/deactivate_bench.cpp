// How long ControllerDriver::Deactivate takes in each state of the BLE session, on the simulated
// radio: the real device, activated as the host activates it, its BLE thread at the production
// pace (a pass every 500 ms). In the states where the thread is between passes, Deactivate waits
// for the rest of the thread's sleep; inside a platform wait that never completes, it interrupts
// the wait. The stop comes at a random moment of the pass, so the figures cover the whole sleep.
//
//   deactivate_bench [samples per state]     (default 10)
//
// Times are printed as median, 99th percentile and maximum, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "driver/controller_driver.h"
#include "driver/driver_log_lines.h"
#include "driver/driver_state.h"
#include "sim/host/driver_host.h"
#include "sim/host/local_shared_memory.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::Operation;

constexpr uint64_t kPistolAddress = 0x112233445566;

using sim::NoSharedMemory;

struct State {
    const char* name;
    std::optional<Operation> held;
    // 0: right after Activate; 1: scanning; 2: the accessory heard; 3: subscribed; 4: link lost.
    int step;
};

const State kStates[] = {
    {"StartScan (right after Activate)", std::nullopt, 0},
    {"Scanning", std::nullopt, 1},
    {"TargetFound", std::nullopt, 2},
    {"held FromBluetoothAddress", Operation::FromBluetoothAddress, 2},
    {"held GetGattServices", Operation::GetGattServices, 2},
    {"held GetCharacteristics", Operation::GetCharacteristics, 2},
    {"held WriteDescriptor", Operation::WriteDescriptor, 2},
    {"Subscribed", std::nullopt, 3},
    {"ConnectionLost", std::nullopt, 4},
};

// One Deactivate in the state, in milliseconds; negative when the state was not reached.
double Measure(const State& state, sim::DriverHost& host, std::mt19937& random) {
    sim::Radio& radio = sim::Radio::Get();
    radio.Reset();
    host.ClearCalls();
    bleRunning.store(true);
    radio.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
    if (state.held) {
        radio.Hold(*state.held);
    }
    std::promise<void> scanning;
    radio.During(Operation::Start, [&] { scanning.set_value(); });
    ControllerDriver device;
    device.Activate(1);
    bool reached = true;
    if (state.step >= 1) {
        reached = scanning.get_future().wait_for(10s) == std::future_status::ready;
    }
    if (reached && state.step >= 2) {
        radio.Advertise(kPistolAddress);
        reached = radio.WaitUntilIdle();
    }
    if (reached && state.held) {
        reached = radio.WaitForHeld(*state.held, 10s);
    }
    if (reached && state.step >= 3) {
        reached = host.WaitForLog(log_text::kDeviceConnected, 10s);
    }
    if (reached && state.step >= 4) {
        radio.DropLink(kPistolAddress);
        reached = radio.WaitUntilIdle();
    }
    if (reached && !state.held && state.step >= 1) {
        // Somewhere in the thread's sleep between passes.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(random)));
    }
    const Clock::time_point start = Clock::now();
    device.Deactivate();
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return reached ? elapsed : -1.0;
}

}  // namespace

int BenchMain(int argc, char** argv) {
    int samples = 10;
    CLI::App app(
        "How long ControllerDriver::Deactivate takes in each state of the BLE session, on "
        "the simulated radio.",
        "deactivate_bench");
    app.add_option("SAMPLES", samples, "Samples per state")->capture_default_str();
    if (const std::optional<int> exit = bench::ParseCommandLine(app, argc, argv)) {
        return *exit;
    }
    samples = std::max(1, samples);
    NoSharedMemory memory;
    trovalin::SetSharedMemoryForTesting(&memory);
    sim::DriverHost host;
    vr::InitServerDriverContext(host.Context());
    std::mt19937 random(9);

    std::printf("| State | Deactivate: median | p99 | max | samples |\n");
    std::printf("|---|---|---|---|---|\n");
    int failures = 0;
    for (const State& state : kStates) {
        std::vector<double> times;
        for (int i = 0; i < samples; ++i) {
            const double ms = Measure(state, host, random);
            if (ms < 0) {
                ++failures;
                continue;
            }
            times.push_back(ms);
        }
        if (times.empty()) {
            std::printf("| %s | not reached | | | 0 |\n", state.name);
            continue;
        }
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        const std::size_t p99 = std::min(n - 1, static_cast<std::size_t>(0.99 * n));
        std::printf("| %s | %.2f ms | %.2f ms | %.2f ms | %zu |\n", state.name, times[n / 2],
                    times[p99], times.back(), n);
        std::fflush(stdout);
    }
    sim::Radio::Get().Reset();
    vr::CleanupDriverContext();
    trovalin::SetSharedMemoryForTesting(nullptr);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    return bench::GuardedMain("deactivate_bench", BenchMain, argc, argv);
}
