// How long a controller's move takes to reach SteamVR: the right-hand controller's pose is set in
// the simulated runtime at a random moment, the real relay carries it into the block, and the
// staged driver publishes it on a frame. The time is taken from the runtime's update to the end of
// the first frame update that published the new position.
//
// Usage: pose_latency [samples] [--hz N] [--samples FILE]
//   samples        moves to time (default 500)
//   --hz N         frame rate (default 90); 0 runs frames back to back, which leaves the relay's
//                  own share of the latency
//   --samples FILE also writes every latency, one per line in microseconds
// Run it alone: it uses the fixed names of the block and the runtime, and calls itself vrserver.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/staged_server.h"

namespace {
using namespace std::chrono_literals;
using bench::Clock;
}  // namespace

int BenchMain(int argc, char** argv) {
    int samples = 500;
    int hz = 90;
    std::string samplesFile;
    CLI::App app(
        "How long a controller's move takes from the simulated runtime, through the real "
        "relay, to the staged driver's publication.",
        "pose_latency");
    app.add_option("SAMPLES", samples, "Moves to time")->capture_default_str();
    app.add_option("--hz", hz,
                   "Frame rate; 0 runs frames back to back, which leaves the relay's own share of "
                   "the latency")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--samples", samplesFile,
                   "Also write every latency, one per line in microseconds")
        ->type_name("FILE");
    if (const std::optional<int> exit = bench::ParseCommandLine(app, argc, argv)) {
        return *exit;
    }
    samples = std::max(1, samples);
    hz = std::max(0, hz);

    bench::StagedServer server;
    if (!server.Error().empty()) {
        std::fprintf(stderr, "%s\n", server.Error().c_str());
        return 1;
    }
    if (!server.StartRelaying()) {
        std::fprintf(stderr, "the relay did not write the block\n");
        return 1;
    }

    // The frame thread watches for the position the main thread is waiting for.
    std::atomic<float> target{-1.0f};
    std::atomic<int64_t> seenAt{0};  // steady clock, nanoseconds; 0 = not yet
    std::atomic<bool> running{true};
    std::thread frames([&] {
        const Clock::duration period =
            hz > 0 ? std::chrono::nanoseconds(1'000'000'000 / hz) : Clock::duration::zero();
        Clock::time_point next = Clock::now();
        while (running.load()) {
            server.RunFrame();
            const float wanted = target.load();
            if (seenAt.load() == 0 && std::abs(server.Host().lastPose.vecPosition[0] -
                                               static_cast<double>(wanted)) < 1e-6) {
                seenAt.store(Clock::now().time_since_epoch().count());
            }
            if (hz > 0) {
                next += period;
                std::this_thread::sleep_until(next);
            } else {
                std::this_thread::yield();
            }
        }
    });

    std::mt19937 random(2468);
    std::uniform_int_distribution<int> pause(20'000, 40'000);
    std::vector<double> latency;
    latency.reserve(samples);
    int lost = 0;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const float x = 0.001f * static_cast<float>(i % 1000 + 1) * ((i / 1000) % 2 == 0 ? 1 : -1);
        seenAt.store(0);
        target.store(x);
        const Clock::time_point start = Clock::now();
        server.Runtime().SetPose(bench::StagedServer::kRightHand, sim::PoseAt(x, 1.25f, -0.5f));
        while (seenAt.load() == 0 && Clock::now() - start < 1s) {
            std::this_thread::sleep_for(50us);
        }
        const int64_t seen = seenAt.load();
        if (seen == 0) {
            ++lost;
            continue;
        }
        latency.push_back(bench::Micros(Clock::time_point(Clock::duration(seen)) - start));
    }
    running.store(false);
    frames.join();

    char what[160];
    std::snprintf(what, sizeof(what), "runtime pose -> driver's publication, %s",
                  hz > 0 ? (std::to_string(hz) + " Hz frames").c_str() : "frames back to back");
    bench::PrintSummary(what, latency, true);
    if (hz > 0) {
        std::printf("frame period: %.3f ms\n", 1000.0 / hz);
    }
    std::printf("moves never published within 1 s: %d\n", lost);
    bench::WriteSamples(samplesFile, latency);
    return lost == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    return bench::GuardedMain("pose_latency", BenchMain, argc, argv);
}
