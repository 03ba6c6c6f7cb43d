// Diagnostic lines on stderr: "2024/01/31 23:59:05 message\n", each written whole.
#pragma once

#include <string_view>

namespace tapcat {

// Writes one log line with the local date and time in front. The line feed is added only when
// the message lacks one. Safe from any thread: the log lock is one of the only two pieces of
// state the threads share (the other is the frame queue).
void logLine(std::string_view message);

// Writes a log line and ends the whole program at once with status 1, from any thread. Nothing
// runs after it: no destructors, no queue drain.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tapcat
