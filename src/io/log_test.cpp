// The limiter of the lines that peers can cause: each kind takes its burst at once and no more,
// refills at its rate up to its burst and never past it, and says what it left out, once a
// second at most, each count starting again from nothing. The clock is the test's, so that
// seconds of refill pass in no time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "io/log.hpp"
#include "io/log_testing.hpp"

namespace tapcat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far from the clock's zero, where the limiter starts: its first line finds the burst full.
const Clock::time_point kStart = Clock::time_point{} + 1h;
Clock::time_point fakeNow = kStart;
Clock::time_point testClock() {
    return fakeNow;
}

// Standard error into a file while it lives; text() is what was written there, each line
// without its date.
class CapturedErr {
  public:
    CapturedErr() {
        char name[] = "/tmp/tapcat-log-test-XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~CapturedErr() {
        dup2(saved_, 2);
        close(saved_);
        close(file_);
    }
    CapturedErr(const CapturedErr&) = delete;
    CapturedErr& operator=(const CapturedErr&) = delete;

    std::string text() const {
        std::string all;
        char buf[65536];
        ssize_t n;
        for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n)
            all.append(buf, size_t(n));
        std::string out;
        // "2024/01/31 23:59:05 " in front of every line.
        constexpr size_t kStamp = 20;
        for (size_t at = 0; at < all.size();) {
            size_t nl = all.find('\n', at);
            if (nl == std::string::npos) nl = all.size() - 1;
            out.append(all, at + kStamp, nl + 1 - at - kStamp);
            at = nl + 1;
        }
        return out;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Kind {
    LineKind kind;
    const char* name;
    double burst;
    double perSecond;
    bool batched;  // the sink logs connections in batches
};
const Kind kKinds[] = {
    {LineKind::ConnectionFrom, "Connection from", kConnectionLinesBurst, kConnectionLinesPerSecond,
     true},
    {LineKind::ClosedConnection, "Closed connection from", kClosingLinesBurst,
     kClosingLinesPerSecond, false},
};

class LogLimiter : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeNow = kStart;
        real_ = replaceLogClock(testClock);
        resetLimitedLines();
    }
    void TearDown() override {
        replaceLogClock(real_);
        resetLimitedLines();
    }

    // Offers `n` lines of the kind at the clock's present; each is "<tag> <i>".
    static void offer(const Kind& k, size_t n, const std::string& tag) {
        LogBatch batch;
        for (size_t i = 0; i < n; ++i) {
            const std::string line = tag + " " + std::to_string(i);
            if (k.batched) {
                batch.addLimited(k.kind, line);
            } else {
                logLimited(k.kind, line);
            }
        }
        batch.write();
    }

  private:
    LogClock real_ = nullptr;
};

TEST_F(LogLimiter, EachKindRefillsAtItsRateUpToItsBurstAndNoFurther) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        resetLimitedLines();
        fakeNow = kStart;
        const size_t burst = size_t(k.burst);
        CapturedErr err;
        // The whole burst at once, not one line more.
        offer(k, burst + 1, "burst");
        // Half a second refills half a second's lines.
        fakeNow += 500ms;
        offer(k, size_t(k.perSecond), "half");
        // A second later, lines at the steady rate all go out, one after the other.
        for (int i = 0; i < 10; ++i) {
            fakeNow += Clock::duration(std::chrono::seconds(1)) / size_t(k.perSecond);
            offer(k, 1, "steady" + std::to_string(i));
        }
        // A long pause refills the burst and no more.
        fakeNow += 10h;
        offer(k, burst + 50, "again");
        const std::string text = err.text();
        EXPECT_EQ(count(text, "burst "), burst);
        EXPECT_EQ(count(text, "\nburst " + std::to_string(burst - 1) + "\n"), 1u);
        EXPECT_EQ(count(text, "half "), size_t(k.perSecond / 2));
        EXPECT_EQ(count(text, "steady"), 10u);
        EXPECT_EQ(count(text, "again "), burst);
    }
}

TEST_F(LogLimiter, KindsAreLimitedApart) {
    CapturedErr err;
    // The closing lines spent, connection lines still go out, and the other way round.
    offer(kKinds[1], size_t(kClosingLinesBurst) + 10, "closing");
    offer(kKinds[0], 5, "joined");
    const std::string text = err.text();
    EXPECT_EQ(count(text, "closing "), size_t(kClosingLinesBurst));
    EXPECT_EQ(count(text, "joined "), 5u);
}

TEST_F(LogLimiter, WhatIsLeftOutIsSaidOnceASecondAndCountedAfresh) {
    const Kind& k = kKinds[1];
    const size_t burst = size_t(k.burst);
    const std::string leftOut = std::string("*** Left out ");
    const std::string kindName = std::string(" more \"") + k.name + "\" lines\n";
    CapturedErr err;
    // The burst and 7 more: the second line left out says the first, as nothing was said
    // before; the 6 after it wait for the next second.
    offer(k, burst + 7, "a");
    fakeNow += 999ms;
    settleLimitedLines();
    fakeNow += 1ms;
    settleLimitedLines();
    // A second's lines, and 2 more left out, which are counted from nothing.
    offer(k, size_t(k.perSecond) + 2, "b");
    fakeNow += 1s;
    settleLimitedLines();
    settleLimitedLines();

    std::string want;
    for (size_t i = 0; i < burst; ++i) {
        want += "a " + std::to_string(i) + "\n";
    }
    want += leftOut + "1" + kindName;
    want += leftOut + "6" + kindName;
    for (size_t i = 0; i < size_t(k.perSecond); ++i) {
        want += "b " + std::to_string(i) + "\n";
    }
    want += leftOut + "2" + kindName;
    EXPECT_EQ(err.text(), want);
}

}  // namespace
}  // namespace tapcat
