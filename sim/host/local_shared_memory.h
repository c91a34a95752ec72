// Shared memory that lives in this process: one 1024-byte buffer handed out as the pose block, so
// that a test or benchmark can run the driver's block without the system-wide name.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/shared_memory.h"

namespace sim {

class LocalSharedMemory final : public platform::SharedMemoryApi {
public:
    static constexpr uint32_t kSize = 1024;
    alignas(64) uint8_t storage[kSize];
    bool failMap = false;  // makes Map fail, as for a driver left without a block

    LocalSharedMemory() { std::memset(storage, 0, sizeof(storage)); }

    platform::MappingHandle Create(const char*, uint32_t size) override {
        return size <= kSize ? platform::MappingHandle{1, true, true} : platform::MappingHandle{};
    }
    platform::MappingHandle Open(const char*, uint32_t size) override {
        return size <= kSize ? platform::MappingHandle{1, true, false} : platform::MappingHandle{};
    }
    void* Map(const platform::MappingHandle& mapping, uint32_t size) override {
        return mapping.valid && !failMap && size <= kSize ? storage : nullptr;
    }
    void Unmap(void*, uint32_t) override {}
    void Close(platform::MappingHandle& mapping, const char*) override { mapping = {}; }
};

// Shared memory that is never there: a device on it runs without a pose block, and a test or
// benchmark leaves the machine's shared memory alone.
class NoSharedMemory final : public platform::SharedMemoryApi {
public:
    platform::MappingHandle Create(const char*, uint32_t) override { return {}; }
    platform::MappingHandle Open(const char*, uint32_t) override { return {}; }
    void* Map(const platform::MappingHandle&, uint32_t) override { return nullptr; }
    void Unmap(void*, uint32_t) override {}
    void Close(platform::MappingHandle& mapping, const char*) override { mapping = {}; }
};

}  // namespace sim
