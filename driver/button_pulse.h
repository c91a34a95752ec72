// The pulse state of one button: a press reported, then held for a fixed number of frames.
#pragma once

#include <cstdint>

struct ButtonPulse {
    bool active;     // a press has been reported and its release not yet
    int32_t frames;  // frame updates counted since the press was reported
};
