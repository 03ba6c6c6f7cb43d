// The periodic jobs: what bounds the loop's wait, and when each job runs.
#include "sink/jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tapcat::sink {
namespace {

using namespace std::chrono_literals;

// A moment well past the clock's start, as a running system's is.
const JobClock::time_point kT0 = JobClock::time_point{} + 1h;

struct Two {
    bool firstWanted = true;
    bool secondWanted = true;
    std::vector<std::string> runs;
    PeriodicJob first{[this] { return firstWanted; }, 100ms, [this] { runs.push_back("first"); }};
    PeriodicJob second{[this] { return secondWanted; }, 1s, [this] { runs.push_back("second"); }};
    PeriodicJob* all[2] = {&first, &second};
};

TEST(PeriodicJobs, TheWaitIsUntilTheFirstWantedJobRoundedUpAndBounded) {
    Two jobs;
    // Never run: due at once.
    EXPECT_EQ(jobWaitMs(jobs.all, kT0), 0);
    jobs.first.next = kT0 + 1500us;
    jobs.second.next = kT0 + 200ms;
    // Rounded up: a loop woken a little early would only wait again, or spin.
    EXPECT_EQ(jobWaitMs(jobs.all, kT0), 2);
    // A job not wanted bounds nothing, however soon it would be due.
    jobs.firstWanted = false;
    EXPECT_EQ(jobWaitMs(jobs.all, kT0), 200);
    jobs.second.next = kT0 + 10min;
    EXPECT_EQ(jobWaitMs(jobs.all, kT0), int(kLongestJobWait.count()));
    jobs.secondWanted = false;
    EXPECT_EQ(jobWaitMs(jobs.all, kT0), -1);
    // Overdue is due now, not a negative wait (which would mean forever).
    jobs.secondWanted = true;
    EXPECT_EQ(jobWaitMs(jobs.all, kT0 + 1h), 0);
}

TEST(PeriodicJobs, DueJobsRunInTheirOrderAndNextAPeriodAfterNotOnceForEveryPeriodMissed) {
    Two jobs;
    runDueJobs(jobs.all, kT0);
    EXPECT_EQ(jobs.runs, (std::vector<std::string>{"first", "second"}));
    // Not due again before its period is over.
    jobs.runs.clear();
    runDueJobs(jobs.all, kT0 + 99ms);
    EXPECT_TRUE(jobs.runs.empty());
    runDueJobs(jobs.all, kT0 + 100ms);
    EXPECT_EQ(jobs.runs, std::vector<std::string>{"first"});
    // A loop that was held up a long time runs each job once, and counts the period from then.
    jobs.runs.clear();
    const JobClock::time_point late = kT0 + 10s;
    runDueJobs(jobs.all, late);
    runDueJobs(jobs.all, late + 1ms);
    EXPECT_EQ(jobs.runs, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(jobs.first.next, late + 100ms);
    EXPECT_EQ(jobWaitMs(jobs.all, late), 100);
    // A job not wanted does not run, however overdue.
    jobs.runs.clear();
    jobs.secondWanted = false;
    runDueJobs(jobs.all, late + 1h);
    EXPECT_EQ(jobs.runs, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace tapcat::sink
