// Holds a kernel object name with something that is not a shared memory mapping, so that creating
// a mapping under that name fails. Released when destroyed.
#pragma once

#include <string>

namespace test_support {

class NameSquatter {
public:
    explicit NameSquatter(const std::string& name);
    ~NameSquatter();
    NameSquatter(const NameSquatter&) = delete;
    NameSquatter& operator=(const NameSquatter&) = delete;

    bool Holds() const { return holds_; }

private:
    std::string name_;
    [[maybe_unused]] void* native_ = nullptr;  // the Windows event; Linux needs none
    bool holds_ = false;
};

}  // namespace test_support
