#include "io/log.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "io/counters.hpp"
#include "io/log_testing.hpp"
#include "io/output.hpp"
#include "io/signals.hpp"
#include "text/calendar.hpp"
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
LocalOffsetAt localOffsetAt = nullptr;

size_t formatStamp(char* out) {
    const time_t now = time(nullptr);
    long offset = 0;
    text::Civil c;
    if (localOffsetAt != nullptr && localOffsetAt(int64_t(now), offset)) {
        // Not gmtime_r: in a zone whose file counts leap seconds it shifts by them as well.
        c = text::civilOf(int64_t(now) + offset);
    } else {
        struct tm t {};
        localtime_r(&now, &t);
        c = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    }
    const int64_t fields[] = {c.year, c.month, c.day, c.hour, c.minute, c.second};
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

// Whether stdout and stderr are one stream; set once at start, before any thread.
bool oneStream = false;

// What the threads share while they are one stream, under the log lock. Only whole lines are
// ever held, so that whatever is written of them ends with a line feed.
struct OneStream {
    // A thread writes on the stream with the log lock released: the writer of stdout in the
    // middle of records, or a thread writing lines. Lines that come meanwhile are held.
    bool busy = false;
    std::condition_variable freed;  // busy went false
    char held[kHeldLogBytes];
    size_t heldSize = 0;
    uint64_t leftOut = 0;  // lines that found no room in `held`
};
OneStream one;
// Set in the thread that set one.busy.
thread_local bool ownsStream = false;
// The held lines as their owner writes them with the lock released, and room for the line that
// says how many were left out. Only the thread that owns the stream uses it.
constexpr size_t kLeftOutLineBytes = 128;
char owned[kHeldLogBytes + kLeftOutLineBytes];

// Called with the log lock held: adds the line made of `pieces` to the held ones, or counts it
// when it does not fit.
void holdLine(const iovec* pieces, int count) {
    size_t size = 0;
    for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
    if (size > kHeldLogBytes - one.heldSize) {
        ++one.leftOut;
        Counters::add(counters().logLinesLeftOut, 1);
        return;
    }
    for (int i = 0; i < count; ++i) {
        memcpy(one.held + one.heldSize, pieces[i].iov_base, pieces[i].iov_len);
        one.heldSize += pieces[i].iov_len;
    }
}

// Called with the log lock held: the line that says how many lines were left out, into `out`
// (kLeftOutLineBytes); returns its length, 0 when none was.
size_t takeLeftOutLine(char* out) {
    if (one.leftOut == 0) return 0;
    char* p = out + formatStamp(out);
    const auto put = [&p](std::string_view text) {
        memcpy(p, text.data(), text.size());
        p += text.size();
    };
    put("*** Left out ");
    p = std::to_chars(p, out + kLeftOutLineBytes, one.leftOut).ptr;
    put(" log lines while stdout, which they share, was blocked\n");
    one.leftOut = 0;
    return size_t(p - out);
}

// Writes whole lines of `text` a few at a time (no more than PIPE_BUF, which a pipe found
// writable takes at once and whole), each once the stream is ready for it within `waitMs`;
// returns how much went out. A line longer than that goes alone.
size_t writeAsTaken(const char* text, size_t size, int waitMs) {
    size_t done = 0;
    while (done < size) {
        pollfd p{2, POLLOUT, 0};
        int ready;
        while ((ready = poll(&p, 1, waitMs)) < 0 && errno == EINTR) {
        }
        // Any revents (an error, a hang-up) means the write will not wait either.
        if (ready <= 0) break;
        size_t chunk = 0;
        while (done + chunk < size) {
            const char* start = text + done + chunk;
            const char* nl = static_cast<const char*>(memchr(start, '\n', size - done - chunk));
            const size_t line = nl ? size_t(nl - start) + 1 : size - done - chunk;
            if (chunk > 0 && chunk + line > PIPE_BUF) break;
            chunk += line;
            if (chunk >= PIPE_BUF) break;
        }
        iovec piece{const_cast<char*>(text + done), chunk};
        writeWhole(&piece, 1);
        done += chunk;
    }
    return done;
}

// Called with the log lock held, on a thread that must not wait (the sink's), while nobody
// writes on the stream: writes what of the held lines the stream takes at once.
void writeHeldNow() {
    for (;;) {
        const size_t done = writeAsTaken(one.held, one.heldSize, 0);
        memmove(one.held, one.held + done, one.heldSize - done);
        one.heldSize -= done;
        if (one.heldSize > 0 || one.leftOut == 0) return;
        char line[kLeftOutLineBytes];
        const size_t size = takeLeftOutLine(line);
        const iovec piece{line, size};
        holdLine(&piece, 1);
    }
}

// Called with the log lock held by the thread that owns the stream: writes the held lines with
// the lock released, so that no other thread waits meanwhile, and those held in the meantime,
// until none is left. In a hurried stop each piece waits at most a second for the stream, and
// what it does not take is dropped: the program is ending.
void writeHeldAsOwner(std::unique_lock<std::mutex>& lock) {
    while (one.heldSize > 0 || one.leftOut > 0) {
        size_t size = one.heldSize;
        memcpy(owned, one.held, size);
        one.heldSize = 0;
        size += takeLeftOutLine(owned + size);
        lock.unlock();
        if (signals::hurried()) {
            writeAsTaken(owned, size, 1000);
        } else {
            iovec piece{owned, size};
            writeWhole(&piece, 1);
        }
        lock.lock();
    }
}

// Called with the log lock held: takes the stream for this thread once no other writes on it.
void ownStream(std::unique_lock<std::mutex>& lock) {
    one.freed.wait(lock, [] { return !one.busy; });
    one.busy = true;
    ownsStream = true;
}

void releaseStream() {
    one.busy = false;
    ownsStream = false;
    one.freed.notify_all();
}

// Called with the log lock held: writes the line made of `pieces` (none, for the held lines
// only), or holds it while records or other lines are being written on the one stream.
void emit(std::unique_lock<std::mutex>& lock, iovec* pieces, int count) {
    if (!oneStream) {
        writeWhole(pieces, count);
        return;
    }
    if (one.busy || pipeSignalBlocked) {
        holdLine(pieces, count);
        if (!one.busy) writeHeldNow();
        return;
    }
    ownStream(lock);
    writeHeldAsOwner(lock);
    if (count > 0 && signals::hurried()) {
        // So that it too waits no more than a second.
        holdLine(pieces, count);
    } else if (count > 0) {
        lock.unlock();
        writeWhole(pieces, count);
        lock.lock();
    }
    writeHeldAsOwner(lock);
    releaseStream();
}

// One line as the pieces of one write: its date, the message, and a line feed if it lacks one.
struct LinePieces {
    explicit LinePieces(std::string_view message)
        : pieces{
              {stamp, formatStamp(stamp)},
              {const_cast<char*>(message.data()), message.size()},
              {&newline, needsNewline(message) ? size_t(1) : size_t(0)},
          } {}
    // The pieces point into the object itself.
    LinePieces(const LinePieces&) = delete;
    LinePieces& operator=(const LinePieces&) = delete;
    char stamp[kStampSize];
    char newline = '\n';
    iovec pieces[3];
};

void writeLine(std::unique_lock<std::mutex>& lock, std::string_view message) {
    LinePieces line(message);
    emit(lock, line.pieces, 3);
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

// The limiter's clock: the steady one, unless a test replaced it. Read under the log lock.
LogClock limiterClock = std::chrono::steady_clock::now;

// Writes the count of the lines of `k` left out, once a second at most.
void reportLeftOut(std::unique_lock<std::mutex>& lock, KindLimit& k,
                   std::chrono::steady_clock::time_point now) {
    if (k.leftOut == 0 || now - k.reported < std::chrono::seconds(1)) return;
    writeLine(lock, "*** Left out " + std::to_string(k.leftOut) + " more \"" + k.name + "\" lines");
    k.leftOut = 0;
    k.reported = now;
}

// Called with the log lock held: whether a line of `kind` may go out now.
bool admit(std::unique_lock<std::mutex>& lock, LineKind kind) {
    KindLimit& k = limits[size_t(kind)];
    const auto now = limiterClock();
    const double elapsed = std::chrono::duration<double>(now - k.refilled).count();
    k.tokens = std::min(k.burst, k.tokens + elapsed * k.perSecond);
    k.refilled = now;
    reportLeftOut(lock, k, now);
    if (k.tokens >= 1) {
        k.tokens -= 1;
        return true;
    }
    ++k.leftOut;
    Counters::add(counters().logLinesLeftOut, 1);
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

void detectOneStream() {
    struct stat out {
    }, err{};
    oneStream = fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
                out.st_ino == err.st_ino;
}

void beginRecords() {
    // Still the owner: a write that paused with a record torn, and goes on.
    if (!oneStream || ownsStream) return;
    std::unique_lock lock(logMutex());
    ownStream(lock);
    // Lines held while the stream could not take them go before the records.
    writeHeldAsOwner(lock);
}

void endRecords() {
    if (!oneStream || !ownsStream) return;
    std::unique_lock lock(logMutex());
    writeHeldAsOwner(lock);
    releaseStream();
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
        std::unique_lock lock(logMutex());
        allowed = admit(lock, kind);
    }
    if (allowed) add(message);
}

void LogBatch::write() {
    if (text_.empty()) return;
    {
        std::unique_lock lock(logMutex());
        if (!oneStream) {
            iovec piece{text_.data(), text_.size()};
            writeWhole(&piece, 1);
        } else if (one.busy || pipeSignalBlocked) {
            // Held line by line, so that a batch larger than the room for held lines loses only
            // the lines that find none; what the stream takes at once makes room.
            for (size_t at = 0; at < text_.size();) {
                const size_t nl = text_.find('\n', at);
                const size_t end = nl == std::string::npos ? text_.size() : nl + 1;
                if (!one.busy && end - at > kHeldLogBytes - one.heldSize) writeHeldNow();
                iovec piece{text_.data() + at, end - at};
                holdLine(&piece, 1);
                at = end;
            }
            if (!one.busy) writeHeldNow();
        } else {
            iovec piece{text_.data(), text_.size()};
            emit(lock, &piece, 1);
        }
    }
    text_.clear();
}

void logLine(std::string_view message) {
    std::unique_lock lock(logMutex());
    writeLine(lock, message);
}

void logLimited(LineKind kind, std::string_view message) {
    std::unique_lock lock(logMutex());
    if (admit(lock, kind)) writeLine(lock, message);
}

void settleLimitedLines() {
    std::unique_lock lock(logMutex());
    const auto now = limiterClock();
    for (KindLimit& k : limits) reportLeftOut(lock, k, now);
    // Lines held while the stream could take nothing, and no write of records came since.
    if (oneStream && !one.busy && (one.heldSize > 0 || one.leftOut > 0)) emit(lock, nullptr, 0);
}

LogClock replaceLogClock(LogClock clock) {
    std::unique_lock lock(logMutex());
    const LogClock was = limiterClock;
    limiterClock = clock;
    return was;
}

void resetLimitedLines() {
    std::unique_lock lock(logMutex());
    for (KindLimit& k : limits) {
        k.tokens = k.burst;
        k.refilled = {};
        k.reported = {};
        k.leftOut = 0;
    }
}

void fatal(std::string_view message) {
    // The lock is never released: no other line may follow the fatal one.
    std::unique_lock lock(logMutex());
    if (oneStream) {
        if (one.busy && !ownsStream) {
            one.freed.wait_for(lock, std::chrono::seconds(kFatalWaitSeconds),
                               [] { return !one.busy; });
        }
        // Whoever still writes on the stream now waits for the lock forever.
        char leftOut[kLeftOutLineBytes];
        iovec held[2] = {{one.held, one.heldSize}, {leftOut, takeLeftOutLine(leftOut)}};
        writeWhole(held, 2);
    }
    LinePieces line(message);
    writeWhole(line.pieces, 3);
    lock.release();
    _exit(1);
}

void useLocalOffsetsForDates(LocalOffsetAt offsetAt) {
    // Asked once now, so that the zone is read before any line: a line written when memory has
    // run out must not need any.
    long offset;
    offsetAt(std::int64_t(time(nullptr)), offset);
    localOffsetAt = offsetAt;
}

void fatalOnOutOfMemory() {
    std::set_new_handler(outOfMemory);
}

}  // namespace tapcat
