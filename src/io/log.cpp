#include "io/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "io/output.hpp"
#include "text/decimal.hpp"

namespace tapcat {

namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

// "2024/01/31 23:59:05 " into `out`, which holds at least kStampSize bytes; returns its length.
// Nothing here allocates, so the out-of-memory line can use it too.
constexpr size_t kStampSize = 32;
size_t formatStamp(char* out) {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    const int fields[] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    const char seps[] = {'/', '/', ' ', ':', ':', ' '};
    char* p = out;
    for (int i = 0; i < 6; ++i) {
        // A year outside 0..9999 cannot come from the system clock.
        p = text::writeFixedDecimal(p, uint64_t(fields[i]), i == 0 ? 4 : 2);
        *p++ = seps[i];
    }
    return size_t(p - out);
}

// Set in threads that keep SIGPIPE blocked for good (see keepPipeSignalBlocked).
thread_local bool pipeSignalBlocked = false;

// Called with the log lock held. SIGPIPE is blocked in this thread while it writes, so that a
// stderr whose reader has gone fails the write instead of ending the program; the signal such a
// write leaves pending is taken back, unless one was already pending before.
void writeWhole(iovec* pieces, int count) {
    if (pipeSignalBlocked) {
        // A SIGPIPE such a write raises stays pending on this thread, never delivered.
        writeAll(2, pieces, count);
        return;
    }
    sigset_t pipeOnly, saved, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    int err = writeAll(2, pieces, count);
    if (err == EPIPE && !wasPending) {
        timespec zero{};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // A line that cannot be written has nowhere to be reported: it is dropped.
}

bool needsNewline(std::string_view message) {
    return message.empty() || message.back() != '\n';
}

void writeLine(std::string_view message) {
    char stamp[kStampSize];
    char newline = '\n';
    iovec pieces[3] = {
        {stamp, formatStamp(stamp)},
        {const_cast<char*>(message.data()), message.size()},
        {&newline, needsNewline(message) ? size_t(1) : size_t(0)},
    };
    writeWhole(pieces, 3);
}

// What each kind of line may use: a burst, so that a fleet of senders that connects at once is
// logged whole, and then a steady rate. Touched under the log lock only.
struct KindLimit {
    const char* name;
    double burst;
    double perSecond;
    double tokens = burst;
    std::chrono::steady_clock::time_point refilled{};
    std::chrono::steady_clock::time_point reported{};
    uint64_t leftOut = 0;
};
KindLimit limits[size_t(LineKind::Count)] = {
    {"Connection from", kConnectionLinesBurst, kConnectionLinesPerSecond},
    {"Closed connection from", kClosingLinesBurst, kClosingLinesPerSecond},
};

// Writes the count of the lines of `k` left out, once a second at most.
void reportLeftOut(KindLimit& k, std::chrono::steady_clock::time_point now) {
    if (k.leftOut == 0 || now - k.reported < std::chrono::seconds(1)) return;
    writeLine("*** Left out " + std::to_string(k.leftOut) + " more \"" + k.name + "\" lines");
    k.leftOut = 0;
    k.reported = now;
}

// Called with the log lock held: whether a line of `kind` may go out now.
bool admit(LineKind kind) {
    KindLimit& k = limits[size_t(kind)];
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - k.refilled).count();
    k.tokens = std::min(k.burst, k.tokens + elapsed * k.perSecond);
    k.refilled = now;
    reportLeftOut(k, now);
    if (k.tokens >= 1) {
        k.tokens -= 1;
        return true;
    }
    ++k.leftOut;
    return false;
}

void outOfMemory() {
    fatal("out of memory");
}

}  // namespace

void keepPipeSignalBlocked() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    pipeSignalBlocked = true;
}

void LogBatch::add(std::string_view message) {
    char stamp[kStampSize];
    text_.append(stamp, formatStamp(stamp));
    text_.append(message);
    if (needsNewline(message)) text_.push_back('\n');
}

void LogBatch::addLimited(LineKind kind, std::string_view message) {
    bool allowed;
    {
        std::lock_guard lock(logMutex());
        allowed = admit(kind);
    }
    if (allowed) add(message);
}

void LogBatch::write() {
    if (text_.empty()) return;
    {
        std::lock_guard lock(logMutex());
        iovec piece{text_.data(), text_.size()};
        writeWhole(&piece, 1);
    }
    text_.clear();
}

void logLine(std::string_view message) {
    std::lock_guard lock(logMutex());
    writeLine(message);
}

void logLimited(LineKind kind, std::string_view message) {
    std::lock_guard lock(logMutex());
    if (admit(kind)) writeLine(message);
}

void settleLimitedLines() {
    std::lock_guard lock(logMutex());
    const auto now = std::chrono::steady_clock::now();
    for (KindLimit& k : limits) reportLeftOut(k, now);
}

void fatal(std::string_view message) {
    // The lock is never released: no other line may follow the fatal one.
    logMutex().lock();
    writeLine(message);
    _exit(1);
}

void fatalOnOutOfMemory() {
    std::set_new_handler(outOfMemory);
}

}  // namespace tapcat
