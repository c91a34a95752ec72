// Measurements of the BLE link on the simulated radio.
//
//   ble_bench latch [samples]   notification -> latch set, through the radio's delivery thread
//   ble_bench press [samples] [--hz N] [--samples FILE]
//                               notification -> press report, the real driver at N Hz frames
//                               (default 90); FILE gets every latency, one per line in microseconds
//   ble_bench cpu [seconds]     CPU of the BLE thread while scanning and while subscribed
//
// How long Deactivate waits in each state of the session: deactivate_bench.
//
// Times are printed as median, 99th percentile and maximum.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "ble/accessory/accessory_protocol.h"
#include "driver/driver_log_lines.h"
#include "driver/driver_state.h"
#include "driver/session/ble_session.h"
#include "sim/host/driver_host.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pistol registers this address and the notifications in this program are sent to it, so the two
// must stay equal for a packet to reach the session.
constexpr uint64_t kPistolAddress = 0x112233445566;
// Built once at start-up, so that assembling the payload is no part of a timed stretch.
const std::vector<uint8_t> kFire(trovalin::accessory::kFirePacket.begin(),
                                 trovalin::accessory::kFirePacket.end());
const std::vector<uint8_t> kEject(trovalin::accessory::kEjectMagazinePacket.begin(),
                                  trovalin::accessory::kEjectMagazinePacket.end());
const std::vector<uint8_t> kLoad(trovalin::accessory::kLoadMagazinePacket.begin(),
                                 trovalin::accessory::kLoadMagazinePacket.end());

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

sim::Peripheral Pistol(std::chrono::milliseconds interval) {
    sim::Peripheral pistol = sim::PistolPeripheral(kPistolAddress);
    pistol.advertisingInterval = interval;
    return pistol;
}

double ThreadCpuMicroseconds(std::thread& thread);

// The production thread body (500 ms passes) on a host that records the log.
class Session {
public:
    // The driver context and bleRunning are set before the thread starts: the session logs through
    // the host from its first pass, and a false left by an earlier stop must not be what it finds.
    Session() {
        vr::InitServerDriverContext(host.Context());
        bleRunning.store(true);
        thread = std::thread(BleSession);
    }
    ~Session() { Stop(); }
    // A second call does nothing, because the thread is no longer joinable; the destructor relies
    // on this, and it also covers the early returns of Latch and Cpu. The context is torn down
    // after the join, since until then the thread may still log through it.
    void Stop() {
        if (thread.joinable()) {
            bleRunning.store(false);
            thread.join();
            vr::CleanupDriverContext();
        }
    }

    // Declared before the thread, so it is destroyed after it.
    sim::DriverHost host;
    std::thread thread;
};

// RUSAGE_SELF adds up all threads of the process, so the radio's threads and the caller's own work
// are included. For example, 2 s user plus 500000 us system gives 2500000.
double ProcessCpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Runs the session without a frame loop, so nothing here consumes the latch between the radio's
// delivery and the spin that watches it. The result is the delivery path alone, without the wait
// for a frame that Press includes.
int Latch(int samples) {
    sim::Radio& radio = sim::Radio::Get();
    radio.AddPeripheral(Pistol(20ms));
    Session session;
    if (!session.host.WaitForLog(log_text::kDeviceConnected, 10s)) {
        std::printf("the session did not connect\n");
        return 1;
    }
    std::vector<double> latency;
    latency.reserve(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        // Cleared before the clock is read: the latch stays set from the previous sample, and a
        // leftover true would end the spin at once and record a latency near zero.
        fireEvent.store(false);
        const Clock::time_point start = Clock::now();
        radio.Notify(kPistolAddress, kFire);
        // Spins instead of sleeping, so that the wake-up time of this thread is not added to the
        // sample.
        while (!fireEvent.load()) {
        }
        latency.push_back(Microseconds(Clock::now() - start));
        radio.WaitUntilIdle();  // the handler has logged; the next sample starts from quiet
    }
    bench::PrintSummary("notification -> latch", latency);
    return 0;
}

// Three parties work together: this thread sends notifications, the frame thread calls RunFrame at
// the chosen rate, and the host's observer records each press with the time of the call. A latency
// ends at that recorded time, so the delay in waking this thread does not count. It does include
// the wait for the next frame, which is why the frame period is printed beside the summary.
int Press(int samples, int hz, const std::string& samplesFile) {
    sim::Radio& radio = sim::Radio::Get();
    radio.AddPeripheral(Pistol(20ms));
    sim::DriverHost host;
    std::string error;
    auto module = sim::DriverModule::Load(TROVALIN_STAGE_DIR, error);
    if (!module) {
        std::printf("cannot load the driver: %s\n", error.c_str());
        return 1;
    }
    vr::IServerTrackedDeviceProvider* provider = module->Provider();
    provider->Init(host.Context());
    vr::ITrackedDeviceServerDriver* device = host.Devices().at(0).driver;
    device->Activate(1);
    // The session connects without any frame having run; the frame thread starts later, once the
    // observer is in place.
    if (!host.WaitForLog(log_text::kDeviceConnected, 10s)) {
        std::printf("the session did not connect\n");
        return 1;
    }

    // Press reports, as the host records them.
    std::mutex mutex;
    std::condition_variable pressed;
    std::vector<std::pair<std::string, Clock::time_point>> presses;
    // Releases are also boolean updates, so the check for a true value keeps them out. The lambda
    // holds references to the locals above and must be removed before they go out of scope.
    host.SetObserver([&](const sim::HostCall& call) {
        if (call.kind == sim::CallKind::BooleanUpdate && call.boolValue) {
            std::lock_guard lock(mutex);
            presses.emplace_back(call.text, call.time);
            pressed.notify_all();
        }
    });

    // The server's frames.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
    std::atomic<bool> running{true};
    std::thread frames([&] {
        Clock::time_point next = Clock::now();
        uint64_t frame = 0;
        while (running.load()) {
            host.SetFrame(++frame);
            provider->RunFrame();
            // The deadline advances from the previous deadline, not from the current time, so
            // sleep overshoot does not add up. After a late frame sleep_until returns at once
            // until the schedule is caught up.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });

    struct Button {
        const std::vector<uint8_t>* packet;
        const char* click;
    };
    const Button buttons[] = {{&kFire, "/input/fire/click"},
                              {&kEject, "/input/eject_mag/click"},
                              {&kLoad, "/input/load_mag/click"}};
    // The fixed seed repeats the same sequence of phases in each run, which keeps runs comparable.
    std::mt19937 random(12345);
    // Both ends are included: at 90 Hz the extra delay is 0 to 11111 us.
    std::uniform_int_distribution<int> phase(
        0, static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(period).count()));
    std::vector<double> latency;
    int result = 0;
    for (int i = 0; i < samples; ++i) {
        // The same button returns after three sleeps of at least 90 ms, so 270 ms or more. At 90
        // Hz the 21 frames of a pulse and the spare one take about 244 ms, which fits.
        const Button& button = buttons[i % 3];
        // Each button is pressed again only after its release (21 frames) and a spare frame;
        // three buttons in turn keep that gap at 90 Hz and faster. A random phase samples the
        // whole frame period.
        std::this_thread::sleep_for(std::chrono::microseconds(90'000 + phase(random)));
        const Clock::time_point start = Clock::now();
        radio.Notify(kPistolAddress, *button.packet);
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so a press recorded between Notify and
        // the lock is not missed. Matching both the path and the time keeps out another button's
        // press or one from before this notification.
        const bool seen = pressed.wait_for(lock, 1s, [&] {
            return std::any_of(presses.begin(), presses.end(), [&](const auto& press) {
                return press.first == button.click && press.second >= start;
            });
        });
        // Leaves the loop instead of returning, so that the frame thread is still joined, the
        // driver shut down and the samples so far printed.
        if (!seen) {
            std::printf("no press report within 1 s: is the frame update (button pulses) built?\n");
            result = 1;
            break;
        }
        // The mutex is still held after the wait, so the list cannot change while it is searched
        // and cleared. The lock ends with the iteration, leaving the observer free during the next
        // sleep.
        for (const auto& press : presses) {
            if (press.first == button.click && press.second >= start) {
                latency.push_back(Microseconds(press.second - start));
                break;
            }
        }
        presses.clear();
    }
    // The order matters: the frame thread is joined first so that no RunFrame overlaps Deactivate
    // or Cleanup, and the module is unloaded last because the device and provider code lives in
    // it.
    running.store(false);
    frames.join();
    host.SetObserver({});
    device->Deactivate();
    provider->Cleanup();
    module->Unload();
    const std::string what = "notification -> press report, " + std::to_string(hz) + " Hz frames";
    bench::PrintSummary(what.c_str(), latency);
    std::printf("frame period: %.1f us\n", 1e6 / hz);
    bench::WriteSamples(samplesFile, latency);
    return result;
}

// Reads another thread's CPU clock through its handle, so it must be called before that thread is
// joined.
double ThreadCpuMicroseconds(std::thread& thread) {
    return bench::ThreadCpuSeconds(thread.native_handle()) * 1e6;
}

// Takes a baseline first, then measures one session in three states: scanning, subscribed and
// quiet, subscribed with notifications. The baseline thread is joined before the session starts,
// so it adds nothing to the later whole-process figures.
int Cpu(int seconds) {
    {
        // What waking every 500 ms costs on this machine by itself, for comparison.
        std::atomic<bool> running{true};
        std::thread sleeper([&] {
            trovalin::SteadyPacer pacer;
            while (running.load()) {
                pacer.SleepOnePass();
            }
        });
        std::this_thread::sleep_for(1s);
        const double before = ThreadCpuMicroseconds(sleeper);
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        // Divides by the measured time, not the requested seconds, because a sleep can run longer
        // than asked.
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("baseline, a thread that only sleeps 500 ms passes: %.1f us CPU per second\n",
                    (ThreadCpuMicroseconds(sleeper) - before) / wall);
        // The sleeper looks at the flag between passes, so the join can take the rest of one pass.
        running.store(false);
        sleeper.join();
    }
    sim::Radio& radio = sim::Radio::Get();
    // Another named device advertises every 100 ms while the session scans.
    sim::Peripheral other = sim::PistolPeripheral(0xAABBCCDDEEFF);
    other.name = u"Headphones";
    other.advertisingInterval = 100ms;
    radio.AddPeripheral(other);
    Session session;
    // Reads the counters around the given action and scales them to one second of wall time. One
    // full core is 1e6 us per second, so dividing by 1e4 gives a percentage: 500 us per second is
    // 0.05%. The process figure can pass 1e6 when several threads are busy.
    auto measure = [&](const char* what, const std::function<void()>& during) {
        const double thread0 = ThreadCpuMicroseconds(session.thread);
        const double process0 = ProcessCpuMicroseconds();
        const Clock::time_point start = Clock::now();
        during();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double thread = (ThreadCpuMicroseconds(session.thread) - thread0) / wall;
        const double process = (ProcessCpuMicroseconds() - process0) / wall;
        std::printf("%s: BLE thread %.1f us CPU per second (%.4f%%), whole process %.1f us/s\n",
                    what, thread, thread / 1e4, process);
    };
    std::this_thread::sleep_for(1s);  // past start-up and the first pass
    measure("scanning, another device advertising at 10 Hz",
            [&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });

    // The other device is not removed, so it goes on advertising during both subscribed
    // measurements.
    radio.AddPeripheral(Pistol(20ms));
    if (!session.host.WaitForLog(log_text::kDeviceConnected, 10s)) {
        std::printf("the session did not connect\n");
        return 1;
    }
    measure("subscribed, no notifications",
            [&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
    // The notifications are sent from this thread, so their sending cost shows in the process
    // figure and not in the BLE thread's. The 50 ms sleep comes on top of each Notify, which makes
    // 20 Hz the upper bound.
    measure("subscribed, fire notifications at 20 Hz", [&] {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            radio.Notify(kPistolAddress, kFire);
            std::this_thread::sleep_for(50ms);
        }
    });
    return 0;
}

}  // namespace

int BenchMain(int argc, char** argv) {
    // A count of 0 (or less) takes the mode's default, as a missing one does.
    int count = 0;
    // Set before the option is declared, because capture_default_str takes the value shown in the
    // help from here.
    int hz = 90;
    std::string samplesFile;
    CLI::App app("Measurements of the BLE link on the simulated radio.", "ble_bench");
    // Exactly one mode must be given. This lets the three modes share count, and lets the last
    // return stand for cpu without a test.
    app.require_subcommand(1);
    CLI::App* latch = app.add_subcommand(
        "latch", "Notification to latch set, through the radio's delivery thread");
    latch->add_option("SAMPLES", count, "How many notifications (default 2000)");
    CLI::App* press = app.add_subcommand(
        "press", "Notification to press report, the real driver running frames at --hz");
    press->add_option("SAMPLES", count, "How many notifications (default 300)");
    press->add_option("--hz", hz, "Frame rate (0: the default)")
        ->type_name("N")
        ->capture_default_str();
    press
        ->add_option("--samples", samplesFile,
                     "Also write every latency, one per line in microseconds")
        ->type_name("FILE");
    CLI::App* cpu =
        app.add_subcommand("cpu", "CPU of the BLE thread while scanning and while subscribed");
    cpu->add_option("SECONDS", count, "How long each state is measured (default 10)");
    // Tests whether a code is present, not its value: --help yields 0 and must still end the
    // program here.
    if (const std::optional<int> exit = bench::ParseCommandLine(app, argc, argv)) {
        return *exit;
    }
    if (latch->parsed()) {
        return Latch(count > 0 ? count : 2000);
    }
    if (press->parsed()) {
        return Press(count > 0 ? count : 300, hz > 0 ? hz : 90, samplesFile);
    }
    return Cpu(count > 0 ? count : 10);
}

// The exit code is 0 after a completed measurement, 1 when a mode could not connect, load the
// driver or see a press, and 2 for a bad command line or an escaped exception.
int main(int argc, char** argv) {
    return bench::GuardedMain("ble_bench", BenchMain, argc, argv);
}
