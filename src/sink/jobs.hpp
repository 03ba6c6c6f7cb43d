// The sink loop's periodic jobs: each says when it is wanted, how often it runs, and what it
// does. The loop's wait for readiness and the runs themselves both come from the same jobs, so
// a job can neither be run without bounding the wait nor bound the wait without being run.
#pragma once

#include <chrono>
#include <functional>
#include <span>

namespace tapcat::sink {

using JobClock = std::chrono::steady_clock;

struct PeriodicJob {
    std::function<bool()> wanted;
    std::chrono::milliseconds every{0};
    std::function<void()> run;
    JobClock::time_point next{};  // its first run is as soon as it is wanted
};

// The longest a wait of the loop bounds itself to, so that a clock that jumps cannot keep the
// loop asleep for long.
inline constexpr std::chrono::milliseconds kLongestJobWait{60000};

// Milliseconds until the first wanted job is due, rounded up so that the loop does not wake
// before it, and at most kLongestJobWait; 0 when one is due already, -1 when none is wanted.
int jobWaitMs(std::span<PeriodicJob* const> jobs, JobClock::time_point now);

// Runs, in their order, the wanted jobs whose time has come; each runs next `every` after `now`.
void runDueJobs(std::span<PeriodicJob* const> jobs, JobClock::time_point now);

}  // namespace tapcat::sink
