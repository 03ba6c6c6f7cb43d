#include "io/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

// Older C libraries name the field only by its union member.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace tapcat::signals {

namespace {

int wakeFd = -1;
// Lock-free, so that the handler may touch them.
std::atomic<int> first{0};
std::atomic<int> count{0};
std::atomic<bool> countersWanted{false};
// Set before any handler is installed: whether SIGHUP is a stop signal.
bool hangupStops = true;
std::atomic<unsigned> hangups{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::function<void()> sayHurriedEnd;
std::atomic<bool> hurriedEndSaid{false};
std::atomic<uint64_t> givenUpRecords{0};

// The stall timer of the thread that writes stdout: created by that thread at its first write,
// armed (one second, once) only while a stop is hurried and that thread is inside a write.
timer_t stallTimer;
std::atomic<bool> haveStallTimer{false};
bool triedStallTimer = false;  // the writing thread's own
std::atomic<bool> inWrite{false};
std::atomic<unsigned> stallTicks{0};
unsigned ticksAtArm = 0;  // the writing thread's own
constexpr int kStallSignal = SIGALRM;
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

void stallTicked(int) {
    stallTicks.fetch_add(1);
}

// Async-signal-safe: timer_settime and sigaction both are.
void armStallTimer(bool on) {
    if (!haveStallTimer.load()) return;
    itimerspec when{};
    when.it_value.tv_sec = on ? 1 : 0;
    timer_settime(stallTimer, 0, &when, nullptr);
}

void catchStallSignal() {
    struct sigaction action {};
    action.sa_handler = stallTicked;
    // No SA_RESTART: the write the tick interrupts returns, which is its purpose.
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(kStallSignal, &action, nullptr);
}

void caught(int sig) {
    const int savedErrno = errno;
    if (sig == SIGUSR1) {
        countersWanted.store(true);
    } else if (sig == SIGHUP && !hangupStops) {
        hangups.fetch_add(1);
    } else {
        int none = 0;
        first.compare_exchange_strong(none, sig);
        // The stop signals do not interrupt each other's handler (see install), so `count` is
        // not moved meanwhile. The tick is caught before hurried() can say true, since the
        // writing thread arms the timer as soon as it sees that.
        const bool second = count.load() >= 1;
        if (second) catchStallSignal();
        count.fetch_add(1);
        // The writing thread may be blocked in a write already: the timer is armed for it.
        if (second && inWrite.load()) armStallTimer(true);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    errno = savedErrno;
}

}  // namespace

void install(Hangup hangup) {
    hangupStops = hangup == Hangup::Stops;
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = caught;
    // Interrupted reads and writes go on where they were; waits return early and look again.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGHUP);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        // A signal that whoever started us left ignored (SIGINT of a background job, SIGHUP
        // under nohup) stays so.
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    // A write beyond a file-size limit then fails with EFBIG, and the torn record is cut off
    // like after any other failed write, instead of the program dying inside the write.
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
}

int fd() {
    return wakeFd;
}

void settle() {
    uint64_t counter;
    while (read(wakeFd, &counter, sizeof counter) < 0 && errno == EINTR) {
    }
}

bool takeCountersRequest() {
    return countersWanted.load(std::memory_order_relaxed) && countersWanted.exchange(false);
}

bool hangupToSay() {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point lastSaid{};
    static bool said = false;
    if (hangups.load(std::memory_order_relaxed) == 0 || hangups.exchange(0) == 0) return false;
    const Clock::time_point now = Clock::now();
    if (said && now - lastSaid < std::chrono::seconds(1)) return false;
    said = true;
    lastSaid = now;
    return true;
}

int stopSignal() {
    return first.load();
}

bool hurried() {
    return count.load(std::memory_order_relaxed) > 1;
}

void endBy(int sig) {
    if (hurried() && sayHurriedEnd) {
        // One thread says it; another that ends meanwhile waits for that one to end the
        // program, so that the line is never cut off.
        if (hurriedEndSaid.exchange(true)) {
            for (;;) pause();
        }
        sayHurriedEnd();
    }
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Not reached unless the signal could not end the program.
    _exit(128 + sig);
}

void whenHurriedEnd(std::function<void()> say) {
    sayHurriedEnd = std::move(say);
}

void gaveUpWriteAfter(uint64_t wholeRecords) {
    givenUpRecords.store(wholeRecords);
}

uint64_t recordsOfWriteGivenUp() {
    return givenUpRecords.load();
}

void endIfStopped() {
    if (int sig = stopSignal()) endBy(sig);
}

void beginWrite() {
    if (!triedStallTimer) {
        triedStallTimer = true;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = kStallSignal;
        event.sigev_notify_thread_id = gettid();
        // Without a timer (a system call filter that refuses it) a hurried stop waits for the
        // write, as it would without this watch.
        if (timer_create(CLOCK_MONOTONIC, &event, &stallTimer) == 0) haveStallTimer.store(true);
    }
    ticksAtArm = stallTicks.load();
    inWrite.store(true);
    if (hurried()) armStallTimer(true);
}

void endWrite() {
    inWrite.store(false);
    if (hurried()) armStallTimer(false);
}

void wrote() {
    if (!hurried()) return;
    ticksAtArm = stallTicks.load();
    armStallTimer(true);
}

bool writeStalled() {
    return hurried() && stallTicks.load() != ticksAtArm;
}

}  // namespace tapcat::signals
