// Texts for OpenVR initialisation errors (EVRInitError values).
#pragma once

#include <cstdint>

namespace sim {

// "VRInitError_Init_NoServerForBackgroundApp", or "Unknown error (N)".
const char* InitErrorSymbol(int32_t value);
// "Not starting vrserver for background app (121)"; the symbol for an error without an English
// text; "Unknown error (N)" for a value the runtime does not know.
const char* InitErrorEnglishDescription(int32_t value);

}  // namespace sim
