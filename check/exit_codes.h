// trovalin_check's exit codes. The install-driver scripts and the tests read them: a value keeps
// its meaning. Several names share a value: each says what the code means where it is returned.
#pragma once

namespace trovalin::check {

enum ExitCode {
    // The checks: every check passed, or one failed.
    kExitPassed = 0,
    kExitFailed = 1,
    // register and unregister: done, or already so; or refused (the registry cannot be read,
    // parsed or written, and it was left as it was).
    kExitDone = 0,
    kExitRefused = 1,
    // is-registered's answer.
    kExitRegistered = 0,
    kExitNotRegistered = 1,
    // Bad usage or an internal error; for is-registered, registry-runtime and steamvr-name also
    // a registry that cannot be read or a folder without a name for SteamVR, and for register a
    // folder that cannot be registered.
    kExitUsage = 2,
};

}  // namespace trovalin::check
