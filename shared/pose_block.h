// The shared pose block: the one channel between the driver (inside the SteamVR server) and the
// pose relay (a separate process). A 1024-byte named mapping holding a one-byte spin lock and one
// OpenVR TrackedDevicePose_t. Both programs build against this definition.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "openvr/openvr_types.h"

namespace trovalin {

inline constexpr char kPoseBlockName[] = "Vavizu_ZaderiVuzevi";
inline constexpr uint32_t kPoseBlockSize = 1024;
// Lock, reserved bytes and pose: what the driver clears at activation.
inline constexpr std::size_t kPoseBlockClearedBytes = 84;

struct SharedPoseBlock {
    uint8_t lock;  // 0 = free, 1 = held; only ever accessed atomically
    uint8_t reserved0[3];
    vr::TrackedDevicePose_t pose;
    uint8_t reserved1[940];
};

static_assert(sizeof(SharedPoseBlock) == kPoseBlockSize);
static_assert(offsetof(SharedPoseBlock, lock) == 0);
static_assert(offsetof(SharedPoseBlock, pose) == 4);
static_assert(offsetof(SharedPoseBlock, reserved1) == kPoseBlockClearedBytes);
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint8_t>::required_alignment == 1);

inline std::atomic_ref<uint8_t> PoseLock(SharedPoseBlock& block) {
    return std::atomic_ref<uint8_t>(block.lock);
}

// One attempt to take the lock: an atomic exchange of 1. True when the lock was free.
inline bool TryAcquirePoseLock(SharedPoseBlock& block) {
    return PoseLock(block).exchange(1, std::memory_order_seq_cst) == 0;
}

// Frees the lock. The release store keeps the copy made under the lock before it.
inline void ReleasePoseLock(SharedPoseBlock& block) {
    PoseLock(block).store(0, std::memory_order_release);
}

// The writer's acquire: exchange, and after every failed attempt call backOff (the relay sleeps
// 10 ms there), until the lock is taken. The first attempt does not back off. A backOff that
// answers a bool can end the wait: false gives up, and the acquire answers false. (A reader that
// died holding the lock never frees it.)
template <typename BackOff>
bool AcquirePoseLock(SharedPoseBlock& block, BackOff&& backOff) {
    while (!TryAcquirePoseLock(block)) {
        if constexpr (std::is_same_v<std::invoke_result_t<BackOff&>, bool>) {
            if (!backOff()) {
                return false;
            }
        } else {
            backOff();
        }
    }
    return true;
}

// How many times the reader looks at a held lock before it gives up for this frame. A writer holds
// the lock for one 80-byte copy, well under a microsecond; a lock still held after this many looks
// (some microseconds, a few tens at most against a writer that rewrites back to back) belongs to a
// writer that was preempted in the middle of its copy, or that died holding it, and waiting longer
// would only stall the server's frame thread.
inline constexpr int kPoseLockReadAttempts = 256;

// A hint to the processor that this thread is spinning on a value another core owns.
inline void PoseLockSpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The reader's acquire, which never sleeps: test-and-test-and-set, at most `attempts` looks. Plain
// loads wait for the byte to read free so that the cache line is not taken away from the writer on
// every look; only then does the exchange try to take it. False when the lock stayed held.
inline bool AcquirePoseLockBounded(SharedPoseBlock& block, int attempts) noexcept {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (PoseLock(block).load(std::memory_order_relaxed) == 0 && TryAcquirePoseLock(block)) {
            return true;
        }
        PoseLockSpinPause();
    }
    return false;
}

// Copies the pose out under the lock if the lock can be taken within the reader's bounded spin.
// False, with `pose` untouched, when the writer held it throughout: the caller skips this read
// rather than wait for it, and never sees part of one pose and part of the next.
inline bool TryReadPose(SharedPoseBlock& block, vr::TrackedDevicePose_t& pose) noexcept {
    if (!AcquirePoseLockBounded(block, kPoseLockReadAttempts)) {
        return false;
    }
    std::memcpy(&pose, &block.pose, sizeof(pose));
    ReleasePoseLock(block);
    return true;
}

// Writes one pose under the lock. Nothing but the 80-byte copy happens while it is held. False
// when backOff gave up waiting for the lock (see AcquirePoseLock); nothing is written then.
template <typename BackOff>
bool WritePose(SharedPoseBlock& block, const vr::TrackedDevicePose_t& pose, BackOff&& backOff) {
    if (!AcquirePoseLock(block, backOff)) {
        return false;
    }
    std::memcpy(&block.pose, &pose, sizeof(pose));
    ReleasePoseLock(block);
    return true;
}

// Clears lock, reserved bytes and pose, then frees the lock once more with an atomic exchange so
// that the block starts free with an all-zero pose.
inline void ClearPoseBlock(SharedPoseBlock& block) {
    std::memset(&block, 0, kPoseBlockClearedBytes);
    PoseLock(block).exchange(0, std::memory_order_seq_cst);
}

}  // namespace trovalin
