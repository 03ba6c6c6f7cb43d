#include "io/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tapcat::signals {

namespace {

int wakeFd = -1;
// Lock-free, so that the handler may touch them.
std::atomic<int> first{0};
std::atomic<int> count{0};
std::atomic<bool> countersWanted{false};
static_assert(std::atomic<int>::is_always_lock_free);

void caught(int sig) {
    const int savedErrno = errno;
    if (sig == SIGUSR1) {
        countersWanted.store(true);
    } else {
        int none = 0;
        first.compare_exchange_strong(none, sig);
        count.fetch_add(1);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    errno = savedErrno;
}

}  // namespace

void install() {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = caught;
    // Interrupted reads and writes go on where they were; waits return early and look again.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1}) {
        // A signal that whoever started us left ignored (SIGINT of a background job) stays so.
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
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

int stopSignal() {
    return first.load();
}

bool hurried() {
    return count.load(std::memory_order_relaxed) > 1;
}

void endBy(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Not reached unless the signal could not end the program.
    _exit(128 + sig);
}

void endIfStopped() {
    if (int sig = stopSignal()) endBy(sig);
}

}  // namespace tapcat::signals
