#include "io/output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "io/output_testing.hpp"
#include "io/signals.hpp"
#include "io/syserr.hpp"

namespace tapcat {

namespace {

// Called through, one indirect call per system call, so that tests can script what the
// descriptor does.
constinit OutputCalls calls{::write, ::writev, ::poll};

}  // namespace

OutputCalls replaceOutputCalls(const OutputCalls& replacement) {
    return std::exchange(calls, replacement);
}

bool waitReady(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        // Any revents, hangup and error included, means the next call will not block and will
        // report the descriptor's own state.
        if (calls.poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

int writeAll(int fd, const void* data, size_t size, WriteWatch* watch) {
    iovec piece{const_cast<void*>(data), size};
    return writeAll(fd, &piece, 1, watch);
}

namespace {

// waitReady for a watched write: a watch that gives up on an interrupted wait ends it (EINTR).
int waitWritable(int fd, WriteWatch* watch) {
    if (!watch) return waitReady(fd, POLLOUT) ? 0 : errno;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        if (calls.poll(&p, 1, -1) >= 0) return 0;
        if (errno != EINTR) return errno;
        if (!watch->goOn()) return EINTR;
    }
}

}  // namespace

int writeAll(int fd, iovec* pieces, int count, WriteWatch* watch) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        ssize_t n = count == 1 ? calls.write(fd, pieces->iov_base, pieces->iov_len)
                               : calls.writev(fd, pieces, count);
        if (n < 0) {
            if (errno == EINTR) {
                if (watch && !watch->goOn()) return EINTR;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                int err = waitWritable(fd, watch);
                if (err == 0) continue;
                if (err == EINTR) return EINTR;
                // Waiting itself failed: the write's own error is the one to report.
                errno = EAGAIN;
            }
            return errno;
        }
        if (watch) watch->wrote(size_t(n));
        // Step over what went out; a partial write continues inside the piece it stopped in.
        size_t done = size_t(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return 0;
}

}  // namespace tapcat

namespace tapcat {

void occupyClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened the wrong way round on purpose: stdin for writing, stdout and stderr for
        // reading, so that their use fails with "bad file descriptor" as before.
        int flags = (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY;
        int got = open("/dev/null", flags);
        // Without /dev/null (a bare chroot), a directory serves: it can be neither read nor
        // written.
        if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);
        if (got < 0) continue;
        // The lowest free number is taken: this one, since the lower ones are open by now.
        if (got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

void fitStandardOutputPipe() {
    struct stat st {};
    if (fstat(1, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    const int size = fcntl(1, F_GETPIPE_SZ);
    if (size < 0) return;
    size_t want = OutputBuffer::kPipeBytes;
    if (size_t(size) >= want) return;
    // An unprivileged process may not go beyond the system's bound; asking for more would fail
    // where the bound itself succeeds.
    if (FILE* f = fopen("/proc/sys/fs/pipe-max-size", "re")) {
        unsigned long max = 0;
        if (fscanf(f, "%lu", &max) == 1 && max > 0) want = std::min<size_t>(want, max);
        fclose(f);
    }
    if (size_t(size) >= want) return;
    // A user near the pipe memory an unprivileged user may have may still be let have a smaller
    // pipe: each half down to the size at hand is asked for in turn. Failure is harmless: the
    // pipe keeps its size, and writes only wait longer.
    for (; want > size_t(size); want /= 2) {
        if (fcntl(1, F_SETPIPE_SZ, int(want)) >= 0) return;
    }
}

namespace {

// Counts what a write to stdout put out, and watches it for a hurried stop.
class StdoutWatch final : public WriteWatch {
  public:
    explicit StdoutWatch(size_t& done) : done_(done) { signals::beginWrite(); }
    ~StdoutWatch() { signals::endWrite(); }
    StdoutWatch(const StdoutWatch&) = delete;
    StdoutWatch& operator=(const StdoutWatch&) = delete;

    void wrote(size_t bytes) override {
        done_ += bytes;
        signals::wrote();
    }
    bool goOn() override { return !signals::writeStalled(); }

  private:
    size_t& done_;
};

// No room for the output, which an operator can make (removing or rotating files, raising a
// file-size limit): a full file system or quota, or a file at the size limit (SIGXFSZ is ignored
// so that the write fails instead).
bool noRoom(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// A regular file stdout that someone cut shorter than where the next write would go (a rotation
// by copytruncate, while the output waits for room): the next write goes to its end instead.
// Written at the old place, it would leave a hole of zeros in front, and beyond a file-size limit
// it would fail as before, although the rotation made room. With O_APPEND writes go to the end
// anyway.
void followCut() {
    struct stat st {};
    if (fstat(1, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t at = lseek(1, 0, SEEK_CUR);
    if (at > st.st_size) lseek(1, 0, SEEK_END);
}

// Sleeps a second, or less once a stop is hurried.
void waitASecond() {
    for (int i = 0; i < 10 && !signals::hurried(); ++i) poll(nullptr, 0, 100);
}

}  // namespace

void OutputBuffer::flush() {
    Counters& c = counters();
    if (!text_.empty()) {
        size_t done = 0;
        if (int err = writeOut(done)) failed(err, done);
        Counters::add(c.bytesOut, text_.size());
        text_.clear();
    }
    ends_.clear();
    Counters::add(c.written, items_);
    Counters::add(c.bytesIn, bytesIn_);
    items_ = 0;
    bytesIn_ = 0;
}

namespace {

// Adds the time since `since` to the time paused, and moves `since` to now.
void countPaused(std::chrono::steady_clock::time_point& since) {
    const auto now = std::chrono::steady_clock::now();
    Counters::add(
        counters().outputPausedNanoseconds,
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count()));
    since = now;
}

}  // namespace

int OutputBuffer::writeOut(size_t& done) {
    bool paused = false;
    std::chrono::steady_clock::time_point pausedSince;
    for (;;) {
        int err;
        // Log lines that share the stream wait until the records are whole again.
        beginRecords();
        {
            StdoutWatch watch(done);
            err = writePieces(done, watch);
        }
        if (err == EINTR) endHurried(done);
        if (err == 0) {
            endRecords();
            if (paused) {
                countPaused(pausedSince);
                counters().outputPausedNow.store(0, std::memory_order_relaxed);
                logLine("*** Output resumed");
            }
            return 0;
        }
        // Reading stdin, a full disk ends the program: the input is still there to be converted
        // again once there is room. The sink's senders hold back what it does not read, and
        // would lose it if it ended, so the sink waits for room.
        if (!counters().listening || !noRoom(err)) return err;
        // A stop that the disk keeps from draining, hurried: nothing will go out.
        if (paused && signals::hurried()) endHurried(done);
        // While it waits, the file holds whole records only, whatever ends the program meanwhile
        // (SIGKILL once a service manager's stop times out, a power cut): the torn record is
        // cut off and written again from its start. Log lines may go out again once it is; if
        // it cannot be cut, they wait for the write that completes it.
        const size_t torn = done - tornAt(done).start;
        if (torn == 0 || cutBack(torn)) {
            done -= torn;
            endRecords();
        }
        if (!paused) {
            logLine("*** Output paused: write /dev/stdout: " + systemReason(err) +
                    "; retrying every second");
            paused = true;
            pausedSince = std::chrono::steady_clock::now();
            Counters::add(counters().outputPauses, 1);
            counters().outputPausedNow.store(1, std::memory_order_relaxed);
        }
        waitASecond();
        countPaused(pausedSince);
        followCut();
    }
}

int OutputBuffer::writePieces(const size_t& done, WriteWatch& watch) const {
    while (done < text_.size()) {
        const size_t end = pieceEnd(done);
        if (int err = writeAll(1, text_.data() + done, end - done, &watch)) return err;
    }
    return 0;
}

size_t OutputBuffer::pieceEnd(size_t done) const {
    // The last record end within reach; failing that, the end of the record `done` is in.
    auto past = std::upper_bound(ends_.begin(), ends_.end(), done + kWriteBytes);
    if (past != ends_.begin() && *(past - 1) > done) return *(past - 1);
    return tornAt(done).end;
}

OutputBuffer::Record OutputBuffer::tornAt(size_t done) const {
    auto next = std::upper_bound(ends_.begin(), ends_.end(), done);
    size_t start = next == ends_.begin() ? 0 : *(next - 1);
    size_t end = next == ends_.end() ? text_.size() : *next;
    return {start, end};
}

bool OutputBuffer::cutBack(size_t written) {
    struct stat st {};
    if (fstat(1, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The file position follows what we wrote, with O_APPEND too: a failed write leaves it
    // where the last one that went out ended.
    off_t end = lseek(1, 0, SEEK_CUR);
    if (end < off_t(written)) return false;
    off_t cut = end - off_t(written);
    // Never lengthen the file: a position past its end means someone else cut it meanwhile (a
    // rotation by copytruncate). The torn bytes went with the rest, and what follows goes to
    // its end.
    if (cut > st.st_size) return lseek(1, 0, SEEK_END) >= 0;
    // The position moves first, so that a write after the cut goes where the cut was, and
    // moves back if the cut fails. With O_APPEND writes go to the end anyway.
    if (lseek(1, cut, SEEK_SET) != cut) return false;
    if (ftruncate(1, cut) != 0) {
        lseek(1, end, SEEK_SET);
        return false;
    }
    return true;
}

void OutputBuffer::failed(int err, size_t done) {
    std::string line = "write /dev/stdout: " + systemReason(err);
    Record torn = tornAt(done);
    size_t written = done - torn.start;
    if (written > 0 && !cutBack(written)) {
        line += " (" + std::to_string(written) + " of " + std::to_string(torn.end - torn.start) +
                " bytes of the last record were written)";
    }
    // Cut back or not, nothing more of the records will come: the held log lines and the
    // fatal one go after what was written.
    endRecords();
    fatal(line);
}

void OutputBuffer::endHurried(size_t done) {
    // The records of this write that went out whole are written, not lost: the count of what the
    // stop leaves unwritten takes them off.
    signals::gaveUpWriteAfter(
        uint64_t(std::upper_bound(ends_.begin(), ends_.end(), done) - ends_.begin()));
    size_t written = done - tornAt(done).start;
    if (written > 0) cutBack(written);
    // The write is given up: the held log lines go out (within a second, as the stream takes
    // them), and the lines of the end after them.
    endRecords();
    signals::endBy(signals::stopSignal());
}

}  // namespace tapcat
