// Stands in for the relay in a fixture driver folder: answers --version as the relay does, and
// needs no library beside it.
#include <cstdio>

#include "generated/trovalin_version.h"

int main() {
    std::printf("pose_relay %s\n", TROVALIN_VERSION);
    return 0;
}
