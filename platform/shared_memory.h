// Named shared memory, as the pose block needs it. One implementation per platform, chosen by the
// build: a Windows named file mapping, or a POSIX shared memory object on Linux.
#pragma once

#include <cstdint>

namespace platform {

// A mapping object. On Windows the mapping handle, on Linux the descriptor of the shared memory
// object; `owner` marks the side that created it (on Linux that side also removes the name).
struct MappingHandle {
    std::intptr_t value = 0;
    bool valid = false;
    bool owner = false;
};

class SharedMemoryApi {
public:
    // Creates the named mapping of `size` bytes (or opens an existing one of that name), readable
    // and writable. Invalid handle on failure, including a Linux object owned by another user.
    virtual MappingHandle Create(const char* name, uint32_t size) = 0;
    // Opens an existing named mapping, never creating one. Invalid handle on failure, including an
    // object smaller than `size` or owned by another user.
    virtual MappingHandle Open(const char* name, uint32_t size) = 0;
    // Maps `size` bytes from offset 0 with full access; null on failure.
    virtual void* Map(const MappingHandle& mapping, uint32_t size) = 0;
    virtual void Unmap(void* view, uint32_t size) = 0;
    // Closes the handle; the creating side's close on Linux also removes the name.
    virtual void Close(MappingHandle& mapping, const char* name) = 0;

protected:
    ~SharedMemoryApi() = default;
};

// The operating system's implementation.
SharedMemoryApi& SystemSharedMemory();

}  // namespace platform
