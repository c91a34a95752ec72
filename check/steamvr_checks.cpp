#include "steamvr_checks.h"

namespace trovalin::check {

bool RunSteamVrChecks(const SteamVrCheckOptions&, Observer&) { return true; }

}  // namespace trovalin::check
