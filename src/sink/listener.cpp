#include "sink/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "io/notify.hpp"
#include "io/signals.hpp"
#include "io/syserr.hpp"
#include "sink/connection.hpp"
#include "sink/listenaddr.hpp"

namespace tapcat {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int backlog() {
    // The largest backlog the system allows; listen() caps larger values to it anyway.
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (in >> value && value > 0) return value;
    return SOMAXCONN;
}

std::string syscallText(const char* op, const std::string& local, const char* call, int err) {
    return std::string(op) + " tcp " + local + ": " + call + ": " + systemReason(err);
}

[[noreturn]] void fatalSyscall(const char* op, const std::string& local, const char* call,
                               int err) {
    fatal(syscallText(op, local, call, err));
}

// Set on the listening socket: every accepted connection inherits them, which saves four system
// calls per connection.
void configureConnections(int fd) {
    int on = 1;
    int secs = kKeepAliveSeconds;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Running out of descriptors or memory is a state the system recovers from (clients leave,
// memory is freed): accepting pauses, the first failure of each such episode is logged, and the
// connections already accepted are served meanwhile.
bool isExhaustion(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ENOSPC;
}

class Backoff {
  public:
    // Logs `text` unless this episode has already been logged; returns how long to pause: a few
    // milliseconds at first, doubling up to a second.
    milliseconds failed(const std::string& text) {
        if (!logged_) logLine(text);
        logged_ = true;
        delay_ = delay_ == milliseconds(0) ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
        return delay_;
    }
    void succeeded() {
        logged_ = false;
        delay_ = milliseconds(0);
    }

  private:
    static constexpr milliseconds kFirstDelay{5};
    static constexpr milliseconds kMaxDelay{1000};
    bool logged_ = false;
    milliseconds delay_{0};
};

// The sink's side of a connection: what the converting thread may see (Connection) and the
// reading state that only the sink's thread touches.
struct Conn {
    Conn(int fd, std::string peer) : shared(fd, std::move(peer)) {}
    Connection shared;
    // Bytes read but not yet queued, from a frame boundary on: the start of a frame that the
    // read split, or, when the queue had no room left, whole frames too. Allocated only while
    // there are such bytes.
    std::unique_ptr<uint8_t[]> carry;
    uint32_t carrySize = 0;
    uint32_t carryCap = 0;
    Clock::time_point partialSince{};  // when the incomplete frame in the carry began
    uint64_t drainLeft = 0;            // stopping: bytes of what the kernel held still to read
    uint64_t doneAfter = 0;            // ended: the queue count that covers its last frame
    size_t liveAt = 0;                 // its index in Sink::live_
    bool ready = false;                // in the ready list
    bool parked = false;               // waiting for carry budget
    bool peerDone = false;             // its end or a failure was announced: read until seen
};

// The total length of the frame that `bytes` (at least 2) begins with.
size_t frameSizeAt(const uint8_t* bytes) {
    return 2 + (size_t(bytes[0]) << 8 | bytes[1]);
}

// True when `bytes` holds no whole frame at its start: only (the start of) an incomplete one.
bool onlyPartial(const uint8_t* bytes, size_t size) {
    return size < 2 || size < frameSizeAt(bytes);
}

// Tags of the descriptors in the readiness set that are not connections.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;  // a stop signal, or room on the queue

class Sink {
  public:
    Sink(int listenFd, std::string localText, FrameQueue& queue, const SinkLimits& limits)
        : listenFd_(listenFd),
          localText_(std::move(localText)),
          queue_(queue),
          limits_(limits),
          buffer_(std::make_unique_for_overwrite<uint8_t[]>(limits.readSize)) {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) fatalSyscall("listen", localText_, "epoll_create1", errno);
        // The stop signals' descriptor serves for the queue's wake-up too: one descriptor less
        // for a sink that may run close to its limit.
        wakeFd_ = signals::fd() >= 0 ? signals::fd() : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) fatalSyscall("listen", localText_, "eventfd", errno);
        queue_.wakeOnRoom(wakeFd_);
        watch(listenFd_, EPOLLIN, kListenTag);
        watch(wakeFd_, EPOLLIN, kWakeTag);
        deadlineScan_ = std::min(milliseconds(1000), limits_.partialFrameDeadline / 4);
    }

    // Until a stop has queued what every connection had delivered, or a second stop signal.
    void run() {
        constexpr int kEvents = 256;
        epoll_event events[kEvents];
        while (!finished_) {
            int n = epoll_wait(epollFd_, events, kEvents, timeoutMs());
            if (n < 0 && errno != EINTR) fatalSyscall("accept", localText_, "epoll_wait", errno);
            for (int i = 0; i < n; ++i) dispatch(events[i]);
            if (finished_) break;
            serve();
            tick();
        }
    }

  private:
    void watch(int fd, uint32_t events, uint64_t tag) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            fatalSyscall("listen", localText_, "epoll_ctl", errno);
        }
    }

    void dispatch(const epoll_event& ev) {
        switch (ev.data.u64) {
            case kListenTag:
                if (!stopping_) acceptPending();
                return;
            case kWakeTag: {
                uint64_t counter;
                [[maybe_unused]] ssize_t n = ::read(wakeFd_, &counter, sizeof counter);
                if (signals::takeCountersRequest()) {
                    logLine("*** Counters: " + countersText(queue_.size()));
                }
                onSignal();
                room_ = queue_.room(true);
                return;
            }
            default: {
                if (stopping_) return;
                Conn& c = *static_cast<Conn*>(ev.data.ptr);
                // The peer's end (or a failure) comes with the data before it or after it; either
                // way no further edge will announce it, so reading goes on until it is seen.
                if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peerDone = true;
                markReady(c);
            }
        }
    }

    void markReady(Conn& c) {
        if (c.ready || c.parked) return;
        c.ready = true;
        ready_.push_back(&c);
    }

    // -- accepting ---------------------------------------------------------------------------

    // Accepts what is waiting, a bounded number at a time so that reading goes on meanwhile.
    // Returns false when it had to pause.
    bool acceptPending(size_t most = 256) {
        // The lines of the connections accepted go out together, before any of their frames
        // is read, and before any other line.
        struct WriteLines {
            LogBatch& lines;
            ~WriteLines() { lines.write(); }
        } writeLines{acceptedLines_};
        for (size_t i = 0; i < most; ++i) {
            sockaddr_storage peer{};
            socklen_t peerLen = sizeof peer;
            int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return true;
                // A connection the peer aborted before we took it is not our failure.
                if (err == ECONNABORTED || err == EINTR) continue;
                acceptedLines_.write();
                if (isExhaustion(err)) {
                    pauseAccepting(syscallText("accept", localText_, "accept", err));
                    return false;
                }
                fatalSyscall("accept", localText_, "accept", err);
            }
            auto owned = std::make_unique<Conn>(fd, peerText(peer));
            Conn& c = *owned;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = &c;
            if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                // The kernel's limit on watched descriptors: the same kind of exhaustion. This
                // connection cannot be read, so it is refused.
                int err = errno;
                acceptedLines_.write();
                pauseAccepting(syscallText("accept", localText_, "epoll_ctl", err));
                return false;
            }
            backoff_.succeeded();
            Counters::add(counters().accepted, 1);
            Counters::add(counters().open, 1);
            acceptedLines_.add("*** Connection from " + c.shared.peer());
            c.liveAt = live_.size();
            // Whatever it sent before we took it is reported by the registration itself.
            live_.push_back(std::move(owned));
        }
        return true;
    }

    void pauseAccepting(const std::string& text) {
        resumeAcceptAt_ = Clock::now() + backoff_.failed(text);
        acceptPaused_ = true;
        epoll_event ev{};
        ev.data.u64 = kListenTag;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
    }

    void resumeAccepting() {
        acceptPaused_ = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenTag;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
    }

    // -- reading -----------------------------------------------------------------------------

    // Turns of the ready connections, one bounded read each per round, while the queue has
    // room; the frames of a round go to the queue together.
    void serve() {
        if (stopping_) {
            drain();
            return;
        }
        askRoom();
        for (size_t turns = ready_.size(); turns > 0 && !ready_.empty(); --turns) {
            if (batch_.size() == room_) {
                pushBatch();
                if (room_ == 0) break;
            }
            Conn& c = *ready_.front();
            ready_.pop_front();
            c.ready = false;
            step(c);
        }
        pushBatch();
    }

    // With no room known, asks the queue again, and to be woken once it has some.
    void askRoom() {
        if (room_ == 0) room_ = queue_.room(true);
    }

    void pushBatch() {
        if (batch_.empty()) return askRoom();
        pushed_ += batch_.size();
        room_ = queue_.pushBatch(batch_, spares_, kQueueCapacity);
    }

    // One turn of a connection: the whole frames it still holds first, then one bounded read.
    void step(Conn& c) {
        if (c.shared.closed()) return end(c);
        if (c.carrySize > 0 && !cutCarry(c)) return markReady(c);
        // A read may complete the frame the carry holds: it needs a place in the batch.
        if (batch_.size() == room_) return markReady(c);
        size_t want = readWant(c);
        if (budgetTight()) {
            // Only a read that completes the frame already held, in the room already taken.
            const size_t need = missing(c);
            if (need == 0 || c.carryCap < c.carrySize + need) return park(c);
            want = std::min(want, need);
        }
        ssize_t n = ::read(c.shared.fd(), buffer_.get(), want);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // until the next edge
        if (n < 0 && errno == EINTR) return markReady(c);
        // The end of the input, or a failure, which ends it the same way: the frames before
        // are queued, an incomplete rest is dropped without a word.
        if (n <= 0) return end(c);
        consume(c, buffer_.get(), size_t(n));
        const bool holdsWhole = c.carrySize > 0 && !onlyPartial(c.carry.get(), c.carrySize);
        // A short read emptied the socket. When the peer's end had been announced, all it sent
        // came before that end: there is nothing more to read.
        if (size_t(n) < want && c.peerDone && !holdsWhole) return end(c);
        // A full read may have left more behind.
        if (size_t(n) == want || holdsWhole) markReady(c);
    }

    // The bytes that complete the frame the carry begins; 0 while its length is not known.
    static size_t missing(const Conn& c) {
        return c.carrySize >= 2 ? frameSizeAt(c.carry.get()) - c.carrySize : 0;
    }

    // As much as the room left in the queue is likely to take, so that whole frames seldom
    // wait in a carry for room; never less than what completes the frame the carry holds.
    size_t readWant(const Conn& c) const {
        const size_t average = framesSeen_ > 0 ? bytesSeen_ / framesSeen_ : 512;
        size_t want = std::max((room_ - batch_.size()) * average, kLeastRead);
        want = std::max(want, missing(c));
        return std::min(want, limits_.readSize);
    }

    // Queues the frames in `data`, after completing the one the carry holds, and keeps the rest.
    void consume(Conn& c, const uint8_t* data, size_t size) {
        if (c.carrySize > 0) {
            if (c.carrySize == 1) {  // one more byte and its length is known
                c.carry[c.carrySize++] = *data++;
                --size;
            }
            const size_t whole = frameSizeAt(c.carry.get());
            if (whole == 2) {
                freeCarry(c);  // an empty frame: skipped
            } else {
                reserveCarry(c, whole);
                size_t take = std::min(whole - c.carrySize, size);
                std::memcpy(c.carry.get() + c.carrySize, data, take);
                c.carrySize += uint32_t(take);
                data += take;
                size -= take;
                if (c.carrySize == whole) {
                    emit(c, c.carry.get(), whole);
                    freeCarry(c);
                }
            }
        }
        size_t used = cut(c, data, size);
        if (used < size) keepCarry(c, data + used, size - used);
    }

    // Queues whole frames from the front of `data` while the batch has room; returns the bytes
    // used, empty frames included.
    size_t cut(Conn& c, const uint8_t* data, size_t size) {
        size_t used = 0;
        while (batch_.size() < room_) {
            scanner::Split s = scanner::splitFunc({data + used, size - used}, false);
            if (s.advance == 0) break;
            if (s.token) emit(c, s.token->data(), s.token->size());
            used += s.advance;
        }
        return used;
    }

    void emit(Conn& c, const uint8_t* frame, size_t size) {
        batch_.push_back({copyFrame({frame, size}, spares_), &c.shared});
        bytesSeen_ += size;
        // A moving measure: what came lately counts most.
        if (++framesSeen_ == kFramesMeasured) {
            framesSeen_ /= 2;
            bytesSeen_ /= 2;
        }
    }

    // The carry is empty: keeps `size` bytes from a frame boundary on.
    void keepCarry(Conn& c, const uint8_t* data, size_t size) {
        size_t cap = size < 2 ? 2 : std::max(size, frameSizeAt(data));
        reserveCarry(c, cap);
        std::memcpy(c.carry.get(), data, size);
        c.carrySize = uint32_t(size);
        if (onlyPartial(data, size)) c.partialSince = Clock::now();
    }

    // Queues the whole frames the carry holds while there is room. True when no whole frame is
    // left in it.
    bool cutCarry(Conn& c) {
        const bool wasPartial = onlyPartial(c.carry.get(), c.carrySize);
        if (wasPartial) return true;
        size_t used = cut(c, c.carry.get(), c.carrySize);
        if (used == c.carrySize) {
            freeCarry(c);
            return true;
        }
        std::memmove(c.carry.get(), c.carry.get() + used, c.carrySize - used);
        c.carrySize -= uint32_t(used);
        if (!onlyPartial(c.carry.get(), c.carrySize)) return false;
        c.partialSince = Clock::now();
        return true;
    }

    void reserveCarry(Conn& c, size_t cap) {
        if (c.carryCap >= cap) return;
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
        if (c.carrySize > 0) std::memcpy(grown.get(), c.carry.get(), c.carrySize);
        carryBytes_ += cap - c.carryCap;
        c.carry = std::move(grown);
        c.carryCap = uint32_t(cap);
    }

    void freeCarry(Conn& c) {
        if (!c.carry) return;
        carryBytes_ -= c.carryCap;
        freedSinceTrim_ += c.carryCap;
        c.carry.reset();
        c.carryCap = 0;
        c.carrySize = 0;
        if (!parked_.empty() && !budgetTight()) unparkAll();
    }

    // Spent when one more read could not be kept whatever it brings.
    bool budgetTight() const { return carryBytes_ + scanner::kMaxFrameSize > limits_.carryBudget; }

    void park(Conn& c) {
        c.parked = true;
        parked_.push_back(&c);
    }

    void unparkAll() {
        std::vector<Conn*> parked;
        parked.swap(parked_);
        for (Conn* c : parked) {
            c->parked = false;
            markReady(*c);
        }
    }

    // Done with a connection: it is no longer read, its descriptor is closed, and its state is
    // freed once the converting thread is past its last frame.
    void end(Conn& c) {
        Counters::add(counters().open, uint64_t(-1));
        freeCarry(c);
        c.shared.release();
        if (c.parked) {
            parked_.erase(std::find(parked_.begin(), parked_.end(), &c));
            c.parked = false;
        }
        if (c.ready) {
            ready_.erase(std::find(ready_.begin(), ready_.end(), &c));
            c.ready = false;
        }
        c.doneAfter = pushed_ + batch_.size();
        freedSinceTrim_ += sizeof(Conn);
        const size_t at = c.liveAt;
        std::unique_ptr<Conn> owned = std::move(live_[at]);
        if (at + 1 != live_.size()) {
            live_[at] = std::move(live_.back());
            live_[at]->liveAt = at;
        }
        live_.pop_back();
        ended_.push_back(std::move(owned));
    }

    // -- stopping ----------------------------------------------------------------------------

    void onSignal() {
        if (signals::stopSignal() == 0) return;
        if (signals::hurried()) {
            // A second signal: nothing more is read; the converting thread ends after the
            // write in progress.
            queue_.close();
            finished_ = true;
            return;
        }
        if (!stopping_) beginStop();
    }

    // Stops accepting, and notes for every connection, the ones waiting in the backlog
    // included, how much the kernel holds for it: that much is still read and queued, and no
    // more.
    void beginStop() {
        notify::send("STOPPING=1");
        acceptPending(std::numeric_limits<size_t>::max());
        stopping_ = true;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        ::close(listenFd_);
        listenFd_ = -1;
        for (auto& c : live_) {
            // What comes from now on is not read: no need to hear of it.
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, c->shared.fd(), nullptr);
            int held = 0;
            c->drainLeft =
                ioctl(c->shared.fd(), SIOCINQ, &held) == 0 && held > 0 ? size_t(held) : 0;
        }
        for (Conn* c : parked_) c->parked = false;
        parked_.clear();
        for (Conn* c : ready_) c->ready = false;
        ready_.clear();
    }

    // Stopping: each connection in turn is read to the end of what the kernel held and then
    // closed; once all are done the queue is closed.
    void drain() {
        askRoom();
        while (!live_.empty() && room_ > 0) {
            Conn& c = *live_.back();
            if (batch_.size() == room_) {
                pushBatch();
                continue;
            }
            if (drainStep(c)) end(c);
        }
        pushBatch();
        if (live_.empty()) {
            queue_.close();
            finished_ = true;
        }
    }

    // One read of what a stopping connection still holds. True when it is done.
    bool drainStep(Conn& c) {
        if (c.shared.closed()) return true;
        if (c.carrySize > 0 && !cutCarry(c)) return false;
        if (c.drainLeft == 0) return true;
        if (batch_.size() == room_) return false;
        size_t want = std::min<uint64_t>(limits_.readSize, c.drainLeft);
        ssize_t n = ::read(c.shared.fd(), buffer_.get(), want);
        if (n < 0 && errno == EINTR) return false;
        if (n <= 0) return true;
        c.drainLeft -= uint64_t(n);
        consume(c, buffer_.get(), size_t(n));
        return false;
    }

    // -- time --------------------------------------------------------------------------------

    int timeoutMs() const {
        if (!ready_.empty() && room_ > 0) return 0;
        if (stopping_ && room_ > 0) return 0;
        Clock::time_point next = Clock::time_point::max();
        if (acceptPaused_) next = std::min(next, resumeAcceptAt_);
        if (carryBytes_ > 0) next = std::min(next, nextDeadlineScan_);
        if (!ended_.empty()) next = std::min(next, nextRetire_);
        if (freedSinceTrim_ > 0) next = std::min(next, nextTrim_);
        if (notify::enabled()) next = std::min(next, nextStatus_);
        if (next == Clock::time_point::max()) return -1;
        auto wait = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
        return int(std::clamp<long long>(wait, 0, 60000));
    }

    void tick() {
        const Clock::time_point now = Clock::now();
        if (notify::enabled() && now >= nextStatus_) {
            notify::send("STATUS=" + countersText(queue_.size()));
            nextStatus_ = now + kStatusEvery;
        }
        if (acceptPaused_ && !stopping_ && now >= resumeAcceptAt_) resumeAccepting();
        if (carryBytes_ > 0 && now >= nextDeadlineScan_ && !stopping_) {
            closeStalled(now);
            nextDeadlineScan_ = now + deadlineScan_;
        }
        if (!ended_.empty() && now >= nextRetire_) {
            const uint64_t finished = queue_.finished();
            std::erase_if(ended_,
                          [&](const std::unique_ptr<Conn>& c) { return c->doneAfter <= finished; });
            nextRetire_ = now + milliseconds(100);
        }
        if (freedSinceTrim_ > 0 && now >= nextTrim_) {
            // After a burst the freed buffers go back to the system, not only to the heap; the
            // buffers kept for frames go too, and are made anew as frames come.
            if (freedSinceTrim_ >= kTrimAfter) {
                spares_.clear();
                queue_.dropSpares();
                malloc_trim(0);
            }
            freedSinceTrim_ = 0;
            nextTrim_ = now + std::chrono::seconds(5);
        }
    }

    // Closes the connections that have held an incomplete frame too long while there was
    // nothing more to read from them: a sender that stalled in the middle of a frame.
    void closeStalled(Clock::time_point now) {
        std::vector<Conn*> stalled;
        for (auto& c : live_) {
            if (c->carrySize == 0 || c->ready || c->parked) continue;
            if (!onlyPartial(c->carry.get(), c->carrySize)) continue;
            if (now - c->partialSince >= limits_.partialFrameDeadline) stalled.push_back(c.get());
        }
        for (Conn* c : stalled) {
            auto secs =
                std::chrono::duration_cast<std::chrono::seconds>(limits_.partialFrameDeadline)
                    .count();
            logLine("*** Closed connection from " + c->shared.peer() + ": incomplete frame for " +
                    std::to_string(secs) + " seconds");
            Counters::add(counters().closedStalled, 1);
            // Not marked closed: its whole frames already queued are still converted.
            end(*c);
        }
    }

    static constexpr size_t kTrimAfter = size_t(1) << 20;
    // How often a service manager hears the counters.
    static constexpr std::chrono::seconds kStatusEvery{5};
    static constexpr size_t kLeastRead = 4096;
    static constexpr size_t kFramesMeasured = 4096;

    int listenFd_;
    const std::string localText_;
    FrameQueue& queue_;
    const SinkLimits limits_;
    std::unique_ptr<uint8_t[]> buffer_;  // every read lands here first
    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool finished_ = false;
    std::vector<std::unique_ptr<Conn>> live_;
    std::vector<std::unique_ptr<Conn>> ended_;
    std::deque<Conn*> ready_;
    std::vector<Conn*> parked_;
    std::vector<QueuedFrame> batch_;
    std::vector<Frame> spares_;
    size_t room_ = 0;
    uint64_t pushed_ = 0;
    size_t carryBytes_ = 0;
    size_t bytesSeen_ = 0;  // of the latest frames queued, for the size of a read
    size_t framesSeen_ = 0;
    size_t freedSinceTrim_ = 0;
    Backoff backoff_;
    LogBatch acceptedLines_;
    bool acceptPaused_ = false;
    bool stopping_ = false;
    Clock::time_point resumeAcceptAt_{};
    Clock::time_point nextDeadlineScan_{};
    Clock::time_point nextRetire_{};
    Clock::time_point nextTrim_{};
    Clock::time_point nextStatus_{};
    milliseconds deadlineScan_{1000};
};

// The listening socket a service manager passed (LISTEN_PID and LISTEN_FDS, the first one at
// descriptor 3), or -1 when there is none. Ends the program when what was passed is not a
// listening TCP socket. The variables are removed, as they concern this process only.
int passedListeningSocket() {
    constexpr int kFirstPassed = 3;
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    const bool ours = std::strtol(pid, nullptr, 10) == long(getpid());
    const long count = std::strtol(fds, nullptr, 10);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours || count < 1) return -1;
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (getsockopt(kFirstPassed, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        getsockopt(kFirstPassed, SOL_SOCKET, SO_ACCEPTCONN, &listening,
                   &(len = sizeof listening)) != 0 ||
        !listening ||
        getsockname(kFirstPassed, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        fatal(
            "listen tcp: descriptor 3 that the service manager passed is not a listening TCP "
            "socket");
    }
    fcntl(kFirstPassed, F_SETFD, FD_CLOEXEC);
    fcntl(kFirstPassed, F_SETFL, fcntl(kFirstPassed, F_GETFL) | O_NONBLOCK);
    return kFirstPassed;
}

// Binds and listens on the address of the -l text, ending the program when it cannot.
int openListeningSocket(const std::string& listenAddr) {
    Result<ListenTarget> target =
        resolveListenAddr(listenAddr, systemHostResolver(), systemServiceResolver());
    if (!target) fatal(target.error().text);

    int fd = socket(target->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && target->wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        // No IPv6 on this machine: every IPv4 address is the whole of "every address".
        int port = portOf(target->address);
        auto* in = reinterpret_cast<sockaddr_in*>(&target->address);
        *in = {};
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        setPort(target->address, port);
        target->length = sizeof(sockaddr_in);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) fatalSyscall("listen", target->text, "socket", errno);
    int on = 1, off = 0;
    if (target->wildcard && target->address.ss_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        fatalSyscall("listen", target->text, "setsockopt", errno);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&target->address), target->length) != 0) {
        fatalSyscall("listen", target->text, "bind", errno);
    }
    if (listen(fd, backlog()) != 0) fatalSyscall("listen", target->text, "listen", errno);
    return fd;
}

}  // namespace

int startListener(const std::string& listenAddr, FrameQueue& queue, const SinkLimits& limits) {
    // A socket passed by the service manager stays open while the program restarts, so that
    // no sender is refused meanwhile; the -l text then only names it in the log.
    int fd = passedListeningSocket();
    if (fd < 0) fd = openListeningSocket(listenAddr);
    configureConnections(fd);

    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    logLine("*** Listening on " + listenAddr);
    notify::send("READY=1");
    auto sink = std::make_unique<Sink>(fd, peerText(local), queue, limits);
    std::thread([sink = std::move(sink)] {
        keepPipeSignalBlocked();
        sink->run();
        // The converting thread may still read the peers of the connections whose frames are
        // queued: the sink's state stays until the program ends.
        for (;;) pause();
    }).detach();
    return portOf(local);
}

}  // namespace tapcat
