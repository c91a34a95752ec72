// A program for the launcher's tests to start in place of the relay: it waits until it is killed,
// or, with IDLE_CHILD_EXIT set in its environment, ends at once with code 7.
#include <unistd.h>

#include <cstdlib>

int main() {
    if (std::getenv("IDLE_CHILD_EXIT") != nullptr) {
        return 7;
    }
    for (;;) {
        pause();
    }
}
