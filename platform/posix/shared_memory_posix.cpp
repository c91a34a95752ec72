// POSIX shared memory objects standing in for Windows named file mappings: the mapping name
// "X" is the object "/X", created with mode 0600 and removed by its creator when closed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/shared_memory.h"

namespace platform {
namespace {

std::string ObjectName(const char* name) {
    return std::string("/") + name;
}

// Only a regular object of our own user is used: another user's object could be read or written
// by that user behind our back.
bool IsOurs(int fd, struct stat& info) {
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

class PosixSharedMemory final : public SharedMemoryApi {
public:
    MappingHandle Create(const char* name, uint32_t size) override {
        int fd = shm_open(ObjectName(name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            return {};
        }
        struct stat info {};
        if (!IsOurs(fd, info) || fchmod(fd, 0600) != 0 ||
            (info.st_size < static_cast<off_t>(size) && ftruncate(fd, size) != 0)) {
            close(fd);
            return {};
        }
        return {fd, true, true};
    }

    MappingHandle Open(const char* name, uint32_t size) override {
        int fd = shm_open(ObjectName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            return {};
        }
        struct stat info {};
        if (!IsOurs(fd, info) || info.st_size < static_cast<off_t>(size)) {
            close(fd);
            return {};
        }
        return {fd, true, false};
    }

    void* Map(const MappingHandle& mapping, uint32_t size) override {
        if (!mapping.valid) {
            return nullptr;
        }
        void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                          static_cast<int>(mapping.value), 0);
        return view == MAP_FAILED ? nullptr : view;
    }

    void Unmap(void* view, uint32_t size) override {
        if (view != nullptr) {
            munmap(view, size);
        }
    }

    void Close(MappingHandle& mapping, const char* name) override {
        if (!mapping.valid) {
            return;
        }
        close(static_cast<int>(mapping.value));
        if (mapping.owner) {
            shm_unlink(ObjectName(name).c_str());
        }
        mapping = {};
    }
};

}  // namespace

SharedMemoryApi& SystemSharedMemory() {
    static PosixSharedMemory instance;
    return instance;
}

}  // namespace platform
