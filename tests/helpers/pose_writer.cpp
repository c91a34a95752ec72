// A stand-in for the relay's writing side: opens the pose block and writes numbered poses
// (numbered_pose.h) 1, 2, 3, ... back to back under the block's lock, as the relay does.
//
//   Prints "writing" once it has written the first, and writes until it is killed. A line on its
//   standard input makes it stop in the middle of its next write: it takes the lock, copies the
//   first half of the pose, prints "holding" and waits to be killed with the lock held.
//
// Exit code 1 when the block cannot be opened.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/shared_memory.h"
#include "shared/pose_block.h"
#include "tests/helpers/numbered_pose.h"

int main() {
    std::atomic<bool> hold{false};
    std::thread([&] {
        std::string line;
        if (std::getline(std::cin, line)) {
            hold.store(true);
        }
    }).detach();
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    platform::MappingHandle mapping =
        memory.Open(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
    auto* block =
        static_cast<trovalin::SharedPoseBlock*>(memory.Map(mapping, trovalin::kPoseBlockSize));
    if (block == nullptr) {
        std::printf("no block\n");
        return 1;
    }
    auto backOff = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    for (uint32_t number = 1;; ++number) {
        const vr::TrackedDevicePose_t pose = test_support::NumberedPose(number);
        if (hold.load(std::memory_order_relaxed)) {
            trovalin::AcquirePoseLock(*block, backOff);
            std::memcpy(&block->pose, &pose, sizeof(pose) / 2);
            std::printf("holding\n");
            std::fflush(stdout);
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
        trovalin::WritePose(*block, pose, backOff);
        if (number == 1) {
            std::printf("writing\n");
            std::fflush(stdout);
        }
    }
}
