// The clock behind the log limiter, replaceable by tests: a burst is spent in a moment, but its
// refill takes seconds of real time, and the paths where a limiter goes wrong (a refill
// forgotten, a burst that grows past its cap, a count never reset) show only across them.
// Only tests include this; the program always uses the steady clock.
#pragma once

#include <chrono>

namespace tapcat {

using LogClock = std::chrono::steady_clock::time_point (*)();

// Makes the limiter (logLimited, LogBatch::addLimited, settleLimitedLines) read `clock` from
// now on; returns the one it read until now. Set while no thread logs.
LogClock replaceLogClock(LogClock clock);

// Gives every kind of line its whole burst again and forgets what was left out, as at start.
// Called while no thread logs.
void resetLimitedLines();

}  // namespace tapcat
