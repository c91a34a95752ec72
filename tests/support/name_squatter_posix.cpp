// A directory where the shared memory object would be.
#include <filesystem>
#include <system_error>

#include "tests/support/name_squatter.h"

namespace test_support {

NameSquatter::NameSquatter(const std::string& name) : name_("/dev/shm/" + name) {
    std::error_code error;
    std::filesystem::remove_all(name_, error);
    holds_ = std::filesystem::create_directory(name_, error);
}

NameSquatter::~NameSquatter() {
    std::error_code error;
    if (holds_) {
        std::filesystem::remove_all(name_, error);
    }
}

}  // namespace test_support
