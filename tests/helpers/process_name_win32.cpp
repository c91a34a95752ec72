/*
 * Refuses every name, so the fake vrserver given --name exits with code 2.
 */
#include "tests/helpers/process_name.h"

bool RenameThisProcess(const char*) {
    return false;
}
