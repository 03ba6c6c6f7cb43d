/*
 * Derives the loop's longest sleep from the earliest `next` among the wanted jobs, and runs those
 * already due, moving their `next` on.
 */
#include "sink/jobs.hpp"

#include <algorithm>
#include <chrono>
#include <span>

namespace tapcat::sink {

int jobWaitMs(std::span<PeriodicJob* const> jobs, JobClock::time_point now) {
    JobClock::time_point next = JobClock::time_point::max();
    for (const PeriodicJob* job : jobs) {
        if (job->wanted()) next = std::min(next, job->next);
    }
    if (next == JobClock::time_point::max()) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    // Clamped before the narrowing to int: an overdue job gives 0, and 600000 becomes 60000.
    return int(std::clamp<long long>(wait, 0, kLongestJobWait.count()));
}

void runDueJobs(std::span<PeriodicJob* const> jobs, JobClock::time_point now) {
    for (PeriodicJob* job : jobs) {
        if (!job->wanted() || now < job->next) continue;
        job->run();
        job->next = now + job->every;
    }
}

}  // namespace tapcat::sink
