// Counts the heap allocations made on chosen threads: replaces the global operator new and
// delete, so include it in exactly one file of a program. A thread counts its own allocations
// while its `countAllocations` is true.
//
// Over-aligned allocations are left to the library's own operators: nothing on the frame path has
// an over-aligned type.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace sim {
inline std::atomic<uint64_t> allocations{0};
// Constant-initialised: reading it allocates nothing.
inline thread_local bool countAllocations = false;

inline void* CountedAllocate(std::size_t size) {
    if (countAllocations) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
}  // namespace sim

// Defined here, in the one file of the program that includes this header.
// NOLINTBEGIN(misc-definitions-in-headers)
void* operator new(std::size_t size) {
    return sim::CountedAllocate(size);
}
void* operator new[](std::size_t size) {
    return sim::CountedAllocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
// NOLINTEND(misc-definitions-in-headers)
