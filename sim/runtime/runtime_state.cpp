#include "sim/runtime/runtime_state.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

namespace sim {

namespace {

constexpr uint32_t kMagic = 0x56530001;  // layout version 1
constexpr std::size_t kDataWords = sizeof(RuntimeData) / sizeof(uint32_t);
// How long a reader waits for an update to finish. A publisher that died in the middle of a
// write leaves the counter odd for good; a reader then takes what is there rather than hang its
// caller, and takes it at once from then on (see ReadData). The wait is bounded by time, not by
// a number of tries: on a busy machine every yield can cost a whole time slice.
constexpr auto kPublisherPatience = std::chrono::milliseconds(100);

}  // namespace

// The layout in shared memory. The data is kept as plain words so that both sides can copy it
// with atomic word accesses while the other side is at work.
struct RuntimeShared {
    uint32_t magic;
    uint32_t sequence;
    uint64_t poseQueries;
    uint32_t words[kDataWords];
};

namespace {

std::atomic_ref<uint32_t> Word(const uint32_t& word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word));
}

void Publish(RuntimeShared& shared, const RuntimeData& data) {
    uint32_t words[kDataWords];
    std::memcpy(words, &data, sizeof(data));
    std::atomic_ref<uint32_t> sequence = Word(shared.sequence);
    // Release stores of the words: a reader that sees any new word also sees the odd counter.
    const uint32_t start = sequence.load(std::memory_order_relaxed) | 1u;
    sequence.store(start, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kDataWords; ++i) {
        Word(shared.words[i]).store(words[i], std::memory_order_release);
    }
    sequence.store(start + 1, std::memory_order_release);
}

// Copies `size` bytes of the data from byte `offset` (both multiples of 4) into `out`.
// `abandoned` is the odd counter value of an update the reader has given up waiting for: a
// publisher that never finished it is dead, and waiting again on every read would slow each of
// the reader's calls down by the whole patience.
void ReadData(const RuntimeShared& shared, std::atomic<uint32_t>& abandoned, std::size_t offset,
              std::size_t size, void* out) {
    uint32_t words[kDataWords];
    const std::size_t first = offset / sizeof(uint32_t);
    const std::size_t count = size / sizeof(uint32_t);
    const auto copy = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            words[i] = Word(shared.words[first + i]).load(std::memory_order_acquire);
        }
    };
    std::atomic_ref<uint32_t> sequence = Word(shared.sequence);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        const bool writing = (before & 1u) != 0;
        if (writing && before == abandoned.load(std::memory_order_relaxed)) {
            copy();
            break;
        }
        if (!writing) {
            copy();
            if (sequence.load(std::memory_order_relaxed) == before) {
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!deadline) {
            deadline = now + kPublisherPatience;
        } else if (now >= *deadline) {
            if (writing) {
                abandoned.store(before, std::memory_order_relaxed);
            }
            copy();
            break;
        }
        std::this_thread::yield();
    }
    std::memcpy(out, words, size);
}

}  // namespace

// ---- RuntimeState -------------------------------------------------------------------------------

RuntimeState::RuntimeState() {
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    mapping_ = memory.Create(kRuntimeStateName, sizeof(RuntimeShared));
    void* view = memory.Map(mapping_, sizeof(RuntimeShared));
    if (view == nullptr) {
        memory.Close(mapping_, kRuntimeStateName);
        return;
    }
    shared_ = static_cast<RuntimeShared*>(view);
    Word(shared_->magic).store(0, std::memory_order_relaxed);
    Publish(*shared_, data_);
    Word(shared_->magic).store(kMagic, std::memory_order_release);
}

RuntimeState::~RuntimeState() {
    if (shared_ == nullptr) {
        return;
    }
    SetServerUp(false);
    Word(shared_->magic).store(0, std::memory_order_release);
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    memory.Unmap(shared_, sizeof(RuntimeShared));
    memory.Close(mapping_, kRuntimeStateName);
}

template <typename Change>
void RuntimeState::Update(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shared_ == nullptr) {
        return;
    }
    change(data_);
    Publish(*shared_, data_);
}

void RuntimeState::SetServerUp(bool up) {
    Update([&](RuntimeData& data) { data.status.serverUp = up ? 1 : 0; });
}

void RuntimeState::SetInitError(vr::EVRInitError error) {
    Update([&](RuntimeData& data) { data.status.initError = error; });
}

void RuntimeState::SetSystemInterface(SystemInterfaceMode mode) {
    Update([&](RuntimeData& data) { data.status.systemInterface = static_cast<uint32_t>(mode); });
}

void RuntimeState::SetReportedControllerCount(uint32_t count) {
    Update([&](RuntimeData& data) { data.status.reportedControllerCount = count; });
}

void RuntimeState::SetDevice(uint32_t index, vr::ETrackedDeviceClass deviceClass,
                             vr::ETrackedControllerRole role, const vr::TrackedDevicePose_t& pose,
                             int32_t sortRank) {
    if (index >= vr::k_unMaxTrackedDeviceCount) {
        return;
    }
    Update([&](RuntimeData& data) {
        RuntimeDevice& device = data.devices[index];
        device.deviceClass = deviceClass;
        device.role = role;
        device.sortRank = sortRank;
        std::memcpy(&device.pose, &pose, sizeof(pose));
    });
}

void RuntimeState::SetPose(uint32_t index, const vr::TrackedDevicePose_t& pose) {
    if (index >= vr::k_unMaxTrackedDeviceCount) {
        return;
    }
    Update([&](RuntimeData& data) { std::memcpy(&data.devices[index].pose, &pose, sizeof(pose)); });
}

void RuntimeState::SetRole(uint32_t index, vr::ETrackedControllerRole role) {
    if (index >= vr::k_unMaxTrackedDeviceCount) {
        return;
    }
    Update([&](RuntimeData& data) { data.devices[index].role = role; });
}

void RuntimeState::RemoveDevice(uint32_t index) {
    if (index >= vr::k_unMaxTrackedDeviceCount) {
        return;
    }
    Update([&](RuntimeData& data) { std::memset(&data.devices[index], 0, sizeof(RuntimeDevice)); });
}

void RuntimeState::RemoveAllDevices() {
    Update([&](RuntimeData& data) { std::memset(data.devices, 0, sizeof(data.devices)); });
}

void RuntimeState::LeaveUpdateUnfinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shared_ != nullptr) {
        Word(shared_->sequence).fetch_or(1u, std::memory_order_release);
    }
}

uint64_t RuntimeState::PoseQueries() const {
    if (shared_ == nullptr) {
        return 0;
    }
    return std::atomic_ref<uint64_t>(shared_->poseQueries).load(std::memory_order_relaxed);
}

// ---- RuntimeReader ------------------------------------------------------------------------------

RuntimeReader::~RuntimeReader() {
    Close();
}

bool RuntimeReader::Open() {
    Close();
    abandoned_.store(0, std::memory_order_relaxed);
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    mapping_ = memory.Open(kRuntimeStateName, sizeof(RuntimeShared));
    void* view = memory.Map(mapping_, sizeof(RuntimeShared));
    if (view == nullptr) {
        memory.Close(mapping_, kRuntimeStateName);
        return false;
    }
    auto* shared = static_cast<RuntimeShared*>(view);
    if (Word(shared->magic).load(std::memory_order_acquire) != kMagic) {
        memory.Unmap(view, sizeof(RuntimeShared));
        memory.Close(mapping_, kRuntimeStateName);
        return false;
    }
    shared_ = shared;
    return true;
}

void RuntimeReader::Close() {
    if (shared_ == nullptr) {
        return;
    }
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    memory.Unmap(shared_, sizeof(RuntimeShared));
    memory.Close(mapping_, kRuntimeStateName);
    shared_ = nullptr;
}

RuntimeStatus RuntimeReader::Status() const {
    RuntimeStatus status{};
    if (shared_ != nullptr && Word(shared_->magic).load(std::memory_order_acquire) == kMagic) {
        ReadData(*shared_, abandoned_, offsetof(RuntimeData, status), sizeof(status), &status);
    }
    return status;
}

RuntimeDevice RuntimeReader::Device(uint32_t index) const {
    RuntimeDevice device{};
    if (shared_ != nullptr && index < vr::k_unMaxTrackedDeviceCount) {
        ReadData(*shared_, abandoned_,
                 offsetof(RuntimeData, devices) + index * sizeof(RuntimeDevice), sizeof(device),
                 &device);
    }
    return device;
}

void RuntimeReader::Devices(RuntimeDevice (&devices)[vr::k_unMaxTrackedDeviceCount]) const {
    if (shared_ == nullptr) {
        std::memset(devices, 0, sizeof(devices));
        return;
    }
    ReadData(*shared_, abandoned_, offsetof(RuntimeData, devices), sizeof(devices), devices);
}

void RuntimeReader::CountPoseQuery() {
    if (shared_ != nullptr) {
        std::atomic_ref<uint64_t>(shared_->poseQueries).fetch_add(1, std::memory_order_relaxed);
    }
}

void RemoveStaleRuntime() {
    // Taking the state over clears it, and giving it up removes the name.
    const RuntimeState takeOver;
}

}  // namespace sim
