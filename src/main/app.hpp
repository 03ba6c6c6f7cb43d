// The program: start-up, the producers and the main loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tapcat {

// The debug marker a message may be asked to end with: field 25253, length-delimited, "END".
inline constexpr uint8_t kEndMarker[] = {0xAA, 0xAA, 0x0C, 0x03, 0x45, 0x4E, 0x44};

// The most of a bad frame that a sink's closing line shows in hex: enough to tell what the sender
// speaks, while any peer can send such frames without end. On standard input the first bad frame
// ends the program, and its line shows all of it.
inline constexpr size_t kShownBadBytes = 64;

// Runs tapcat with the given argument list; returns the exit status (0 or 2). Fatal failures
// end the process from inside with status 1.
int tapcatMain(int argc, char** argv);

}  // namespace tapcat
