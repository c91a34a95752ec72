// What a test scripts on the radio's operations: faults, refusals, hooks, latencies and holds, and
// the count of every call. Its lock is its own and it calls nothing while holding it, so the radio
// may ask it anything with its own lock held.
#pragma once

#include "sim/radio/sim_radio.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace sim {

class RadioScript {
public:
    using Task = std::function<void()>;

    // ---- Set by the test (see Radio) ----
    void FailNext(Operation op, int times, int skip, int32_t error);
    void RefuseNext(Operation op, GattCommunicationStatus status);
    void During(Operation op, Task hook);
    void SetLatency(Operation op, std::chrono::milliseconds latency);
    void Hold(Operation op);
    // Stops holding `op`; answers the completions held so far, in the order they were held.
    std::vector<Task> Release(Operation op);
    bool WaitForHeld(Operation op, std::chrono::milliseconds timeout);
    // Forgets faults, refusals, hooks, latencies and holds; answers every completion held.
    std::vector<Task> Clear();
    void ClearCalls();
    int Calls(Operation op) const;

    // ---- Asked by the radio ----
    // Counts the call, and throws PlatformError when a fault is scripted for it.
    void Enter(Operation op);
    // Runs the hook scripted for the call that has just acted, on the caller's thread.
    void After(Operation op);
    // The refusal scripted for the next completion of `op`, taken.
    std::optional<GattCommunicationStatus> TakeRefusal(Operation op);
    // Keeps `complete` until Release when `op` is held, and answers true; else leaves it alone.
    bool HoldIfHeld(Operation op, Task& complete);
    std::chrono::milliseconds Latency(Operation op) const;

private:
    static constexpr std::size_t kOperations = static_cast<std::size_t>(Operation::Count);
    static std::size_t Index(Operation op) { return static_cast<std::size_t>(op); }

    struct Fault {
        int times = 0;
        int skip = 0;
        int32_t error = trovalin::ble::kErrorFail;
    };
    struct Held {
        Operation op;
        Task complete;
    };

    mutable std::mutex mutex_;
    std::condition_variable heldChanged_;
    std::array<Fault, kOperations> faults_{};
    std::array<std::optional<GattCommunicationStatus>, kOperations> refusals_{};
    std::array<int, kOperations> calls_{};
    std::array<std::deque<Task>, kOperations> hooks_;
    std::array<std::chrono::milliseconds, kOperations> latency_{};
    std::set<Operation> holding_;
    std::vector<Held> held_;
};

}  // namespace sim
