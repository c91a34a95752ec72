// Keeping a shared library loaded for as long as the process runs, for a library whose threads run
// until then. A library of its own, without data: a shared library links it without taking in
// the platform library's globals, which the program beside it has too.
#pragma once

namespace platform {

// Keeps the library that holds `address` (a function of it) loaded until the process ends, however
// often whoever loaded it unloads it. False when the platform does not know the library or
// refuses.
bool PinLibraryOf(const void* address);

}  // namespace platform
