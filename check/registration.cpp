#include "registration.h"

namespace trovalin::check {

int RunRegistrationCommand(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
    err << "trovalin_check: registration is not available in this build\n";
    return 2;
}

}  // namespace trovalin::check
