// A host program's view of its own child processes, such as the relay that a driver it hosts
// starts. Observing only: whoever started a child keeps the duty to reap it (the driver reaps its
// relay when it terminates it), so nothing here collects a child's exit status. One implementation
// per platform.
#pragma once

#include <cstdint>

namespace platform {

enum class ChildState {
    Running,
    Exited,  // ended, its exit status not yet collected by whoever started it
    Gone,    // no such child any more (collected), or never ours
};

struct ChildStatus {
    ChildState state = ChildState::Gone;
    int exitCode = 0;  // when Exited and not ended by a signal
    int signal = 0;    // when Exited by a signal (POSIX only), else 0
};

// The id of a child of this process whose executable name is `name` (as the process list shows
// it: "pose_relay" on Linux, "pose_relay.exe" on Windows), running or ended but not yet collected.
// False when there is none.
bool FindChildProcess(const char* name, uint32_t& id);
// The child's state, without collecting its exit status.
ChildStatus PeekChildProcess(uint32_t id);
// Ends a running child at once. Only a child whose status nobody has collected yet is touched, so
// the id cannot belong to another process. False when it was not running.
bool KillChildProcess(uint32_t id);

}  // namespace platform
