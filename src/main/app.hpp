// The program: start-up, the producers and the main loop.
#pragma once

#include <cstdint>

namespace tapcat {

// The debug marker a message may be asked to end with: field 25253, length-delimited, "END".
inline constexpr uint8_t kEndMarker[] = {0xAA, 0xAA, 0x0C, 0x03, 0x45, 0x4E, 0x44};

// Runs tapcat with the given argument list; returns the exit status (0 or 2). Fatal failures
// end the process from inside with status 1.
int tapcatMain(int argc, char** argv);

}  // namespace tapcat
