// Slot index of a virtual member function under the Itanium C++ ABI (g++ and clang on Linux and
// MinGW): the member pointer holds 1 + the byte offset of the slot in the vtable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace test_support {

template <typename F>
std::size_t SlotOf(F member) {
    struct {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    } raw;
    static_assert(sizeof(raw) == sizeof(member));
    std::memcpy(&raw, &member, sizeof(raw));
    return (raw.pointer - 1) / sizeof(void*);
}

}  // namespace test_support
