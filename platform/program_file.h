// The running program's own file, for a program that finds what it ships with beside itself.
// Implemented with the other process primitives (process_<platform>.cpp). Kept out of process.h,
// which MinGW's pthread.h reaches in place of the system's <process.h>, and which must therefore
// not pull in the C++ library's thread support.
#pragma once

#include <filesystem>

namespace platform {

// The running program's executable file, as the system knows it (whatever the command line called
// it: a relative path, a name found on the PATH); empty when the system cannot say.
std::filesystem::path ProgramFile();

}  // namespace platform
