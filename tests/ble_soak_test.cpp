// A long run of the BLE session on the simulated radio: many lost links and reconnections, and a
// stream of notifications of random lengths and bytes (whole packets, near misses and noise), with
// frame updates run by the test in between. It checks that
//   - every press and release reported is exactly what an independent model of the decoder, the
//     latches and the pulses predicts for the packets delivered and the frames run: none lost,
//     none invented, none from a malformed packet;
//   - every delivered notification is logged once, and none arrives while the link is down;
//   - the process's thread count and its live heap allocations are the same after the run as
//     after the first cycles.
//
// Modes. By default (CI) 40 link cycles and 10,000 notifications, a few seconds. TROVALIN_SOAK=long
// runs the full soak: 200 link cycles and 100,000 notifications, about ten times as long.
// TROVALIN_SOAK_SEED=N repeats a run; the seed used is printed either way.
//
// Linux only: the thread count is read from /proc/self/task.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "tests/support/step_pacer.h"

#include "driver/button_pulse.h"
#include "driver/driver_state.h"
#include "driver/session/ble_session.h"
#include "sim/host/driver_host.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"
#include "tests/support/pistol_lines.h"

namespace log_text = trovalin::log_text;

// ---- Live heap allocations of the whole process ------------------------------------------------

namespace {
std::atomic<int64_t> liveAllocations{0};

void* Allocate(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return memory;
}
void Free(void* memory) noexcept {
    if (memory != nullptr) {
        liveAllocations.fetch_sub(1, std::memory_order_relaxed);
        std::free(memory);
    }
}
}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    Free(memory);
}
void operator delete[](void* memory) noexcept {
    Free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    Free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    Free(memory);
}

namespace {

using namespace std::chrono_literals;
using State = BleSessionState;
using Bytes = std::vector<uint8_t>;
using trovalin::PulseReport;

using test_support::pistol_lines::kPistolAddress;
using test_support::pistol_lines::PacketBytes;
using trovalin::accessory::Packet;

struct SoakSize {
    int cycles;
    int notifications;
};

SoakSize SizeFromEnvironment() {
    const char* mode = std::getenv("TROVALIN_SOAK");
    if (mode != nullptr && std::string(mode) == "long") {
        return {200, 100'000};
    }
    return {40, 10'000};
}

uint32_t SeedFromEnvironment() {
    if (const char* seed = std::getenv("TROVALIN_SOAK_SEED")) {
        return static_cast<uint32_t>(std::strtoul(seed, nullptr, 10));
    }
    return std::random_device{}();
}

int ThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// ---- The model: what the accessory's packets and the frame updates must give -------------------

enum Button { kFire, kEject, kLoad, kButtons };

// The packet forms, written out from the accessory's protocol rather than taken from the driver.
int Decode(const Bytes& value) {
    if (value.size() == 6 && value[0] == '[' && value[5] == ']') {
        return kFire;
    }
    if (value.size() == 4 && value[0] == '\\' && value[3] == ']') {
        if (value[1] == 0 && value[2] == '\\') {
            return kEject;
        }
        if (value[1] == 1 && value[2] == ']') {
            return kLoad;
        }
    }
    return -1;
}

// One button: its latch (several events before a frame count as one) and its pulse (a press, 20
// silent frames, a release on the 21st; events up to and including the release frame are lost).
struct ModelButton {
    bool latch = false;
    bool held = false;
    int framesHeld = 0;

    PulseReport Frame() {
        const bool event = std::exchange(latch, false);
        if (held) {
            if (++framesHeld > 20) {
                held = false;
                framesHeld = 0;
                return PulseReport::Release;
            }
            return PulseReport::None;
        }
        if (event) {
            held = true;
            return PulseReport::Press;
        }
        return PulseReport::None;
    }
};

// ---- The packets sent: whole, nearly whole, or noise --------------------------------------------

class PacketSource {
public:
    explicit PacketSource(uint32_t seed) : random_(seed) {}

    Bytes Next() {
        const int kind = Below(10);
        if (kind < 4) {
            return Whole(kind);
        }
        if (kind < 7) {
            return NearMiss(Whole(Below(4)));
        }
        Bytes noise(static_cast<std::size_t>(Below(13)));
        for (uint8_t& byte : noise) {
            byte = Byte();
        }
        return noise;
    }
    int Below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }

private:
    uint8_t Byte() { return static_cast<uint8_t>(Below(256)); }
    // The accessory's packets; a fire packet's middle bytes vary.
    Bytes Whole(int kind) {
        switch (kind) {
            case 0:
            case 1: {
                Bytes fire = PacketBytes(Packet::Fire);
                std::generate(fire.begin() + 1, fire.end() - 1, [this] { return Byte(); });
                return fire;
            }
            case 2:
                return PacketBytes(Packet::EjectMagazine);
            default:
                return PacketBytes(Packet::LoadMagazine);
        }
    }
    // One byte changed, added or taken away (a change may still leave a valid fire packet).
    Bytes NearMiss(Bytes packet) {
        const auto at = static_cast<std::size_t>(Below(static_cast<int>(packet.size())));
        switch (Below(3)) {
            case 0:
                packet[at] = static_cast<uint8_t>(packet[at] + 1 + Below(255));
                break;
            case 1:  // anywhere, the end included: a whole packet with a byte after it
                packet.insert(packet.begin() + Below(static_cast<int>(packet.size()) + 1), Byte());
                break;
            default:
                packet.erase(packet.begin() + static_cast<std::ptrdiff_t>(at));
                break;
        }
        return packet;
    }

    std::mt19937 random_;
};

class BleSoak : public ::testing::Test {
protected:
    void SetUp() override {
        radio_.Reset();
        bleRunning.store(true);
        for (std::atomic<bool>* latch : latches_) {
            latch->store(false);
        }
        ASSERT_EQ(vr::InitServerDriverContext(host_.Context()), vr::VRInitError_None);
        radio_.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
        thread_ = std::thread([this] {
            trovalin::RunBleSession(radio_.Central(), pacer_);
            pacer_.Ended();
        });
        ASSERT_TRUE(pacer_.WaitParked());
    }
    void TearDown() override {
        if (thread_.joinable()) {
            bleRunning.store(false);
            pacer_.Pass();
            thread_.join();
        }
        EXPECT_EQ(radio_.LiveRegistrations(), 0);
        EXPECT_EQ(radio_.EscapedHandlerErrors(), 0);
        vr::CleanupDriverContext();
        radio_.Reset();
    }

    void Pass() {
        ASSERT_TRUE(pacer_.Pass());
        ASSERT_TRUE(radio_.WaitUntilIdle());
    }
    // From wherever the session stands to Subscribed, the accessory advertising when scanned for.
    void Reconnect() {
        for (int step = 0; step < 8 && pacer_.CurrentState() != State::Subscribed; ++step) {
            if (pacer_.CurrentState() == State::Scanning) {
                radio_.Advertise(kPistolAddress);
                ASSERT_TRUE(radio_.WaitUntilIdle());
            } else {
                Pass();
            }
        }
        ASSERT_EQ(pacer_.CurrentState(), State::Subscribed);
    }
    // One frame update's button step, as the device runs it, beside the model's.
    void Frame() {
        for (int button = 0; button < kButtons; ++button) {
            const PulseReport real = trovalin::StepPulse(pulses_[button], *latches_[button]);
            const PulseReport expected = model_[button].Frame();
            if (real != expected) {
                if (mismatches_ == 0) {
                    ADD_FAILURE() << "frame " << frames_ << ", button " << button << ": reported "
                                  << static_cast<int>(real) << ", the model says "
                                  << static_cast<int>(expected);
                }
                ++mismatches_;
            }
            presses_ += real == PulseReport::Press ? 1 : 0;
        }
        ++frames_;
    }
    int ReceivedLines() {
        int count = 0;
        for (const std::string& line : host_.LogLines()) {
            count += line.rfind(log_text::kReceivedData, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    sim::Radio& radio_ = sim::Radio::Get();
    sim::DriverHost host_;
    test_support::StepPacer pacer_;
    std::thread thread_;
    std::atomic<bool>* const latches_[kButtons] = {&fireEvent, &ejectMagEvent, &loadMagEvent};
    ButtonPulse pulses_[kButtons] = {};
    ModelButton model_[kButtons];
    int64_t frames_ = 0;
    int64_t presses_ = 0;
    int64_t mismatches_ = 0;
};

TEST_F(BleSoak, LinkLossesAndRandomNotificationsGiveExactlyTheModelsPressesAndStayFlat) {
    const SoakSize size = SizeFromEnvironment();
    const uint32_t seed = SeedFromEnvironment();
    std::printf(
        "soak: %d link cycles, %d notifications, seed %u (TROVALIN_SOAK_SEED=%u repeats it)\n",
        size.cycles, size.notifications, seed, seed);
    RecordProperty("seed", std::to_string(seed));
    PacketSource packets(seed);
    const int perCycle = size.notifications / size.cycles;
    const int warmUpCycles = 3;

    int baseThreads = 0;
    int64_t baseAllocations = 0;
    int64_t delivered = 0;
    int64_t logged = 0;
    int64_t whole = 0;
    for (int cycle = 0; cycle < size.cycles; ++cycle) {
        Reconnect();
        if (HasFatalFailure()) {
            return;
        }
        if (cycle == warmUpCycles) {
            radio_.LiveRegistrations();  // lets the radio forget the objects that have gone
            baseThreads = ThreadCount();
            baseAllocations = liveAllocations.load();
        }

        for (int sent = 0; sent < perCycle;) {
            // A burst of notifications, delivered, then some frame updates.
            const int burst = std::min(1 + packets.Below(4), perCycle - sent);
            for (int i = 0; i < burst; ++i, ++sent) {
                const Bytes value = packets.Next();
                if (const int button = Decode(value); button >= 0) {
                    model_[button].latch = true;
                    ++whole;
                }
                radio_.Notify(kPistolAddress, value);
            }
            ASSERT_TRUE(radio_.WaitUntilIdle());
            delivered += burst;
            for (int frames = packets.Below(26); frames > 0; --frames) {
                Frame();
            }
        }

        // The link goes; what the accessory sends until it is back reaches nobody.
        radio_.DropLink(kPistolAddress);
        ASSERT_TRUE(radio_.WaitUntilIdle());
        radio_.Notify(kPistolAddress, PacketBytes(Packet::Fire));
        radio_.Notify(kPistolAddress, PacketBytes(Packet::LoadMagazine));
        ASSERT_TRUE(radio_.WaitUntilIdle());
        for (int frames = 0; frames < 22; ++frames) {
            Frame();
        }
        Pass();  // "Device connection lost." and the reset
        EXPECT_EQ(pacer_.CurrentState(), State::StartScan);

        logged += ReceivedLines();
        host_.ClearCalls();
    }
    // Back where each cycle starts, for the last readings.
    Reconnect();
    radio_.LiveRegistrations();
    const int threads = ThreadCount();
    const int64_t allocations = liveAllocations.load();

    EXPECT_EQ(mismatches_, 0) << "frames whose reports differ from the model";
    EXPECT_EQ(logged, delivered) << "each delivered notification logged once, no other";
    EXPECT_GT(presses_, 0);
    EXPECT_EQ(threads, baseThreads);
    // Some slack for containers that keep their grown capacity; a leak per cycle or per
    // notification exceeds it many times over.
    EXPECT_LE(allocations - baseAllocations, 16)
        << "live heap allocations grew over " << size.cycles - warmUpCycles << " cycles";
    std::printf("soak: %lld frames, %lld whole packets, %lld presses reported\n",
                static_cast<long long>(frames_), static_cast<long long>(whole),
                static_cast<long long>(presses_));
}

}  // namespace
