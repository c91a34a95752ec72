// Windows named file mappings backed by the paging file.
#include <windows.h>

#include "platform/shared_memory.h"

namespace platform {
namespace {

class Win32SharedMemory final : public SharedMemoryApi {
public:
    // The invalid file handle selects the paging file as backing; 0 and size are the high and low
    // halves of the mapping's length.
    MappingHandle Create(const char* name, uint32_t size) override {
        HANDLE mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
        if (mapping == nullptr) {
            return {};
        }
        return {reinterpret_cast<std::intptr_t>(mapping), true, true};
    }

    // The size goes unused because an existing mapping already has its own.
    MappingHandle Open(const char* name, uint32_t) override {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
        if (mapping == nullptr) {
            return {};
        }
        return {reinterpret_cast<std::intptr_t>(mapping), true, false};
    }

    void* Map(const MappingHandle& mapping, uint32_t size) override {
        if (!mapping.valid) {
            return nullptr;
        }
        // The view starts at offset 0 and itself keeps the mapping alive, even once the handle is
        // closed.
        return MapViewOfFile(reinterpret_cast<HANDLE>(mapping.value), FILE_MAP_ALL_ACCESS, 0, 0,
                             size);
    }

    void Unmap(void* view, uint32_t) override {
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
    }

    // Resetting the handle makes a second Close harmless.
    void Close(MappingHandle& mapping, const char*) override {
        if (mapping.valid) {
            CloseHandle(reinterpret_cast<HANDLE>(mapping.value));
        }
        mapping = {};
    }
};

}  // namespace

// Built on the first call and shared by all callers; it holds no state of its own.
SharedMemoryApi& SystemSharedMemory() {
    static Win32SharedMemory instance;
    return instance;
}

}  // namespace platform
