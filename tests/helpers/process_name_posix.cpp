/*
 * Renames the calling thread through prctl, which silently cuts names beyond 15 bytes.
 */
#include <sys/prctl.h>

#include "tests/helpers/process_name.h"

bool RenameThisProcess(const char* name) {
    return prctl(PR_SET_NAME, name, 0, 0, 0) == 0;
}
