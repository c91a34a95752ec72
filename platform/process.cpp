// What every platform does alike on top of its process list.
#include "platform/process.h"
#include "platform/ascii_case.h"

namespace platform {

bool FindProcessId(const char* name, uint32_t& id) {
    uint32_t found = 0;
    ForEachProcess([&](const ProcessEntry& entry) {
        if (!EqualIgnoringAsciiCase(entry.name, name)) {
            return true;
        }
        found = entry.id;
        return false;
    });
    if (found == 0) {
        return false;
    }
    id = found;
    return true;
}

}  // namespace platform
