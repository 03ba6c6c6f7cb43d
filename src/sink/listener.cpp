#include "sink/listener.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "io/notify.hpp"
#include "io/signals.hpp"
#include "sink/assembly.hpp"
#include "sink/connection.hpp"
#include "sink/eviction.hpp"
#include "sink/listenaddr.hpp"
#include "sink/queue.hpp"
#include "sink/socket.hpp"

namespace tapcat {

namespace {

using Clock = std::chrono::steady_clock;
using sink::FrameAssembly;
using std::chrono::milliseconds;

// Running out of descriptors or memory is a state the system recovers from (clients leave,
// memory is freed): the connections already accepted are served meanwhile.
bool isExhaustion(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ENOSPC;
}

bool isDescriptorShortage(int err) {
    return err == EMFILE || err == ENFILE;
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

// Why a connection ends; each is counted and said (or not) in one place, Sink::end.
enum class End {
    PeerDone,  // its sender closed it, or it failed (a reset): what came before is queued
    BadFrame,  // the writer closed it for a frame that did not convert
    Stalled,   // it held part of a frame in the sink's memory and sent nothing for too long
    MadeRoom,  // it gave way to a connection that found no descriptor, or was refused for it
    Drained,   // stopping: what the kernel held for it is queued
};

// The sink's side of a connection: what the writer may see (Connection), and the
// reading state and the account of who gives way at the descriptor limit (Member), which only the
// sink's thread touches.
struct Conn : sink::Member {
    Conn(int fd, std::string peer) : shared(fd, std::move(peer)) {}
    Connection shared;
    FrameAssembly frames;
    Clock::time_point byteAt{};  // when its last byte came, read or left in the kernel
    uint64_t drainLeft = 0;      // stopping: bytes of what the kernel held still to read
    uint64_t doneAfter = 0;      // ended: the queue count that covers its last frame
    size_t liveAt = 0;           // its index in Sink::live_
    size_t partial = 0;          // bytes of an incomplete frame, held or left in the kernel
    size_t kernelFrameSize = 0;  // of the frame whose start was left in the kernel
    size_t kernelSeen = 0;       // bytes last seen waiting in the kernel, unread
    uint64_t framesOut = 0;      // non-empty frames it gave to the queue's batch
    bool ready = false;          // in the ready list
    bool roomForAFrame = false;  // its receive buffer was made to hold the largest frame
    bool ended = false;          // in Sink::ended_, no longer read
    bool peerDone = false;       // its end or a failure was announced: read until seen
};

// Tags of the descriptors in the readiness set that are not connections: a user-space address
// of a connection is neither this small nor has its top bit set.
constexpr uint64_t kWakeTag = 2;                    // a stop signal, or room on the queue
constexpr uint64_t kListenTag = uint64_t(1) << 63;  // with the listening socket's index

// A listening socket, and what a stop still has to accept from it.
struct Listening {
    sink::Listener socket;
    uint64_t tag = 0;
    size_t backlogLeft = 0;  // stopping: connections still to accept
};

class Sink {
  public:
    Sink(std::vector<sink::Listener> listeners, FrameQueue& queue, const SinkLimits& limits)
        : queue_(queue),
          limits_(limits),
          buffer_(std::make_unique_for_overwrite<uint8_t[]>(limits.readSize)) {
        for (sink::Listener& l : listeners) {
            listeners_.push_back({std::move(l), kListenTag | listeners_.size()});
        }
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) sink::fatalSyscall("listen", first(), "epoll_create1", errno);
        // The stop signals' descriptor serves for the queue's wake-up too: one descriptor less
        // for a sink that may run close to its limit.
        wakeFd_ = signals::fd() >= 0 ? signals::fd() : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) sink::fatalSyscall("listen", first(), "eventfd", errno);
        queue_.wakeOnRoom(wakeFd_);
        for (const Listening& l : listeners_) watch(l.socket.fd, EPOLLIN, l.tag);
        watch(wakeFd_, EPOLLIN, kWakeTag);
        openReserve();
        const milliseconds scan = std::min(milliseconds(1000), limits_.partialFrameDeadline / 4);
        // The periodic jobs: each says once when it is wanted, how often it runs, and what it
        // does; the loop's wait and its tick both come from this table.
        jobs_ = {
            {[] { return notify::enabled(); }, kStatusEvery, [this] { sendStatus(); }},
            {[this] { return acceptPaused_ && !stopping_; }, milliseconds(0),
             [this] { resumeAccepting(); }},
            {[this] { return carryBytes_ > 0 && !stopping_; }, scan, [this] { closeStalled(); }},
            {[this] { return !ended_.empty(); }, milliseconds(100), [this] { retire(); }},
            {[this] { return freedSinceTrim_ > 0; }, std::chrono::seconds(5), [this] { trim(); }},
            {[] { return true; }, milliseconds(1000), [this] { settleLines(); }},
        };
    }

    // Until a stop has queued what every connection had delivered, or a second stop signal.
    void run() {
        constexpr int kEvents = 256;
        epoll_event events[kEvents];
        while (!finished_) {
            int n = epoll_wait(epollFd_, events, kEvents, timeoutMs());
            if (n < 0 && errno != EINTR) {
                sink::fatalSyscall("accept", first(), "epoll_wait", errno);
            }
            for (int i = 0; i < n; ++i) dispatch(events[i]);
            if (finished_) break;
            serve();
            tick();
        }
        settleLines(true);
    }

  private:
    struct Job {
        std::function<bool()> wanted;
        milliseconds every;
        std::function<void()> run;
        Clock::time_point next{};
    };

    // What the lines that concern no one listening socket name.
    const sink::Listener& first() const { return listeners_.front().socket; }

    void watch(int fd, uint32_t events, uint64_t tag) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            sink::fatalSyscall("listen", first(), "epoll_ctl", errno);
        }
    }

    void dispatch(const epoll_event& ev) {
        if (ev.data.u64 & kListenTag) {
            if (!stopping_) acceptPending(listeners_[ev.data.u64 & ~kListenTag]);
            return;
        }
        switch (ev.data.u64) {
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
                // Closed earlier in this round, to make room for a newcomer: what the kernel said
                // of it before is of no more use, and it must not end twice.
                if (c.ended) return;
                // The peer's end (or a failure) comes with the data before it or after it; either
                // way no further edge will announce it, so reading goes on until it is seen.
                if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peerDone = true;
                markReady(c);
            }
        }
    }

    void markReady(Conn& c) {
        if (c.ready) return;
        c.ready = true;
        ready_.push_back(&c);
    }

    // -- accepting ---------------------------------------------------------------------------

    // Accepts what is waiting on `l`, a bounded number at a time so that reading goes on
    // meanwhile.
    void acceptPending(Listening& l) {
        constexpr int kMostAtOnce = 256;
        // The lines of the connections accepted go out together, before any of their frames
        // is read, and before any other line.
        struct WriteLines {
            LogBatch& lines;
            ~WriteLines() { lines.write(); }
        } writeLines{acceptedLines_};
        for (int i = 0; i < kMostAtOnce; ++i) {
            Accepted a = acceptOne(l);
            if (a.err == EAGAIN) return;
            if (a.fd >= 0) {
                if (!adopt(l, a)) return;
                continue;
            }
            const int err = a.err;
            // A connection the peer aborted before we took it is not our failure.
            if (err == ECONNABORTED || err == EINTR) continue;
            acceptedLines_.write();
            // No descriptor left: the connections idle longest that hold nothing give theirs,
            // one for each connection that waits, as a busy server's keep-alive ones do.
            if (isDescriptorShortage(err) && makeRoom(l, err)) continue;
            if (isExhaustion(err)) {
                pauseAccepting(sink::syscallText("accept", l.socket, "accept", err));
                return;
            }
            sink::fatalSyscall("accept", l.socket, "accept", err);
        }
    }

    // A connection taken from the accept queue, or why none was (EAGAIN: none waits).
    struct Accepted {
        int fd = -1;
        int err = 0;
        sockaddr_storage peer{};
    };

    Accepted acceptOne(const Listening& l) {
        Accepted a;
        socklen_t peerLen = sizeof a.peer;
        a.fd = accept4(l.socket.fd, reinterpret_cast<sockaddr*>(&a.peer), &peerLen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (a.fd < 0) a.err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return a;
    }

    // Takes a connection just accepted into the sink: watched for input unless stopping, when
    // what the kernel holds for it is read at once. False when it could not be watched.
    bool adopt(const Listening& l, const Accepted& a) {
        const int fd = a.fd;
        auto owned = std::make_unique<Conn>(fd, sink::connectionText(l.socket, fd, a.peer));
        Conn& c = *owned;
        if (!stopping_) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = &c;
            if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                // The kernel's limit on watched descriptors: the same kind of exhaustion. This
                // connection cannot be read, so it is refused.
                int err = errno;
                acceptedLines_.write();
                pauseAccepting(sink::syscallText("accept", l.socket, "epoll_ctl", err));
                return false;
            }
        } else {
            c.drainLeft = sink::bytesWaiting(fd);
        }
        backoff_.succeeded();
        Counters::add(counters().accepted, 1);
        Counters::add(counters().open, 1);
        acceptedLines_.addLimited(LineKind::ConnectionFrom,
                                  "*** Connection from " + c.shared.peer());
        c.liveAt = live_.size();
        fairness_.add(c, sink::sourceOf(a.peer, l.socket.unixDomain), Clock::now());
        // Whatever it sent before we took it is reported by the registration itself.
        live_.push_back(std::move(owned));
        return true;
    }

    // The connections closed to make room in one episode: idle ones, newcomers refused, and
    // those whose frame was lost.
    struct RoomEpisode {
        uint64_t idle = 0;
        uint64_t refused = 0;
        uint64_t lost = 0;
        uint64_t closed() const { return idle + refused + lost; }
        std::string reason;
        Clock::time_point last{};
        Clock::time_point reported{};
    };

    // No descriptor was left for a connection that waits. With the reserve descriptor given
    // back, the waiting one is accepted, so that its source is known, and who gives way is
    // chosen fairly (sink/eviction.hpp): an older connection, or the newcomer itself. Without the
    // reserve, room is made for the connections that wait as they are, and the reserve is taken
    // back first. True when accepting may go on.
    bool makeRoom(const Listening& l, int err) {
        if (reserveFd_ >= 0) {
            ::close(reserveFd_);
            reserveFd_ = -1;
            Accepted a = acceptOne(l);
            if (a.fd >= 0) return placeNewcomer(l, a, err);
            openReserve();
            // None waits after all, or the system as a whole has none left: as it was.
            if (a.err == EAGAIN || a.err == ECONNABORTED || a.err == EINTR) return true;
            err = a.err;
        }
        const sink::Decision d = fairness_.choose(nullptr, sink::Holding::Nothing, Clock::now(),
                                                  [this](sink::Member& m) { return holdingOf(m); });
        if (d.what != sink::Decision::Close) return false;
        closeForRoom(d, l, err);
        openReserve();
        return true;
    }

    // The newcomer `a`, accepted on the reserve's descriptor: an older connection makes room for
    // it, or it is refused (it holds nothing, so nothing of it is lost), or, when neither may be,
    // it is taken all the same and the reserve waits for a descriptor to come free.
    bool placeNewcomer(const Listening& l, const Accepted& a, int err) {
        const sink::Source source = sink::sourceOf(a.peer, l.socket.unixDomain);
        const sink::Holding holds = kernelHolding(a.fd);
        const sink::Decision d = fairness_.choose(&source, holds, Clock::now(),
                                                  [this](sink::Member& m) { return holdingOf(m); });
        switch (d.what) {
            case sink::Decision::Close:
                closeForRoom(d, l, err);
                break;
            case sink::Decision::Refuse:
                ::close(a.fd);
                Counters::add(counters().accepted, 1);
                Counters::add(counters().closedForRoom, 1);
                noteRoom(l, err).refused++;
                openReserve();
                return true;
            case sink::Decision::None:
                break;
        }
        const bool adopted = adopt(l, a);
        openReserve();
        return adopted;
    }

    // What connection `m` holds now, in the sink and in the kernel.
    sink::Holding holdingOf(sink::Member& m) {
        Conn& c = static_cast<Conn&>(m);
        if (c.frames.held() > 0 && !c.frames.onlyPartial()) return sink::Holding::Whole;
        if (c.frames.held() > 0) {
            // What waits in the kernel may complete the frame held.
            return sink::bytesWaiting(c.shared.fd()) >= c.frames.missing() ? sink::Holding::Whole
                                                                           : sink::Holding::Partial;
        }
        return kernelHolding(c.shared.fd());
    }

    // What the kernel holds for `fd`, of which the sink holds nothing: empty frames and the first
    // byte of another count as nothing.
    sink::Holding kernelHolding(int fd) {
        if (sink::bytesWaiting(fd) == 0) return sink::Holding::Nothing;
        ssize_t n = recv(fd, buffer_.get(), limits_.readSize, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) return sink::Holding::Nothing;
        const sink::WholeFrames w = sink::wholeFrames({buffer_.get(), size_t(n)}, 1);
        if (w.frames > 0) return sink::Holding::Whole;
        const size_t rest = size_t(n) - w.bytes;
        if (rest == 0 || (rest == 1 && buffer_[w.bytes] == 0)) return sink::Holding::Nothing;
        return sink::Holding::Partial;
    }

    // A connection delivered: bytes of a non-empty frame came, whole or in part. Empty frames
    // are not activity: a stream of them does not keep a connection from giving way.
    void heard(Conn& c, size_t heldBefore, uint64_t framesBefore) {
        c.byteAt = Clock::now();
        c.kernelSeen = 0;
        const size_t held = c.frames.held();
        if (c.framesOut != framesBefore || (held >= 2 && held != heldBefore)) {
            fairness_.delivered(c, c.byteAt);
        }
    }

    void closeForRoom(const sink::Decision& d, const Listening& l, int err) {
        Conn& c = static_cast<Conn&>(*d.victim);
        RoomEpisode& episode = noteRoom(l, err);
        if (d.victimHolds == sink::Holding::Partial) {
            const size_t partial = c.frames.held() + sink::bytesWaiting(c.shared.fd());
            // The very last resort: what its sender sent of that frame was acknowledged and
            // cannot come again.
            ++episode.lost;
            logLimited(LineKind::ClosedConnection,
                       "*** Closed connection from " + c.shared.peer() +
                           " to make room for a new one: the frame it was sending is lost (" +
                           std::to_string(partial) + " bytes received)");
        } else {
            ++episode.idle;
        }
        end(c, End::MadeRoom);
    }

    RoomEpisode& noteRoom(const Listening& l, int err) {
        if (roomEpisode_.closed() == 0)
            roomEpisode_.reason = sink::syscallText("accept", l.socket, "accept", err);
        roomEpisode_.last = Clock::now();
        return roomEpisode_;
    }

    // The descriptor kept free, so that a connection that finds none left can still be accepted
    // and the choice of who gives way made knowing where it comes from.
    void openReserve() {
        if (reserveFd_ < 0) reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // Descriptors and memory are the process's: when one listening socket cannot take a
    // connection, none can, so all of them wait.
    void pauseAccepting(const std::string& text) {
        jobs_[kResumeJob].next = Clock::now() + backoff_.failed(text);
        acceptPaused_ = true;
        for (const Listening& l : listeners_) {
            epoll_event ev{};
            ev.data.u64 = l.tag;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, l.socket.fd, &ev);
        }
    }

    void resumeAccepting() {
        acceptPaused_ = false;
        for (const Listening& l : listeners_) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = l.tag;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, l.socket.fd, &ev);
        }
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
        room_ = queue_.pushBatch(batch_);
    }

    size_t roomLeft() const { return room_ - batch_.size(); }

    // One turn of a connection: the whole frames it still holds first, then one bounded read.
    void step(Conn& c) {
        if (c.shared.closed()) return end(c, End::BadFrame);
        if (!c.frames.onlyPartial()) {
            assemble(c, [&](FrameAssembly& f) { f.cutHeld(roomLeft(), emitter(c)); });
            if (!c.frames.onlyPartial()) return markReady(c);
        }
        // A read may complete the frame held: it needs a place in the batch.
        if (roomLeft() == 0) return markReady(c);
        // Short of memory, a connection gives up only whole frames, and the start of the next
        // stays in the kernel, where it costs the sink nothing: another connection's partial
        // frames never hold up its whole ones.
        if (shortOfMemory()) return stepWholeOnly(c);
        const size_t want = readWant(c);
        ssize_t n = ::read(c.shared.fd(), buffer_.get(), want);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // until the next edge
        if (n < 0 && errno == EINTR) return markReady(c);
        // The end of the input, or a failure, which ends it the same way: the frames before
        // are queued, an incomplete rest is dropped without a word.
        if (n <= 0) return end(c, End::PeerDone);
        c.kernelFrameSize = 0;
        take(c, size_t(n));
        const bool holdsWhole = !c.frames.onlyPartial();
        // A short read emptied the socket. When the peer's end had been announced, all it sent
        // came before that end: there is nothing more to read.
        if (size_t(n) < want && c.peerDone && !holdsWhole) return end(c, End::PeerDone);
        // A full read may have left more behind.
        if (size_t(n) == want || holdsWhole) markReady(c);
    }

    // A turn that takes whole frames only: it completes the frame held when the kernel has all
    // of its rest, or else takes the whole frames that the kernel holds, as many as there is
    // room for, and leaves an incomplete one where it is.
    void stepWholeOnly(Conn& c) {
        const int fd = c.shared.fd();
        if (c.frames.held() > 0) {
            const size_t missing = c.frames.missing();
            const size_t waiting = sink::bytesWaiting(fd);
            // The frame's start is in the sink: what waits in the kernel is counted with it.
            if (waiting < missing) {
                // Its sender is still sending, though the sink does not read it yet.
                if (waiting > c.kernelSeen) c.byteAt = Clock::now();
                c.kernelSeen = waiting;
                return leftInKernel(c, c.frames.held() + waiting);
            }
            ssize_t n = ::read(fd, buffer_.get(), missing);
            if (n <= 0) return n < 0 && errno == EINTR ? markReady(c) : end(c, End::PeerDone);
            take(c, size_t(n));
            return markReady(c);
        }
        // A sender that trickles the start of a frame costs one question per arrival, not a copy
        // of what it sent so far: once the length of the frame left in the kernel is known, the
        // kernel is asked how much it holds before anything is copied.
        if (c.kernelFrameSize > 0) {
            const size_t waiting = sink::bytesWaiting(fd);
            if (waiting < c.kernelFrameSize) return leftInKernel(c, waiting);
        }
        ssize_t n = recv(fd, buffer_.get(), limits_.readSize, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return leftInKernel(c, 0);
        if (n < 0 && errno == EINTR) return markReady(c);
        if (n <= 0) return end(c, End::PeerDone);
        const sink::WholeFrames whole = sink::wholeFrames({buffer_.get(), size_t(n)}, roomLeft());
        const size_t rest = size_t(n) - whole.bytes;
        // Until the kernel holds this much, there is no whole frame to take.
        c.kernelFrameSize = whole.roomOut || rest == 0 ? 0
                            : rest < 2                 ? 2
                                       : sink::frameSizeAt(buffer_.get() + whole.bytes);
        if (whole.bytes == 0) return leftInKernel(c, size_t(n));
        // The whole frames are already here: the kernel drops them without copying them again.
        // Nobody else reads the connection, so what it drops is what was looked at.
        ssize_t got = recv(fd, buffer_.get(), whole.bytes, MSG_TRUNC | MSG_DONTWAIT);
        if (got <= 0) return got < 0 && errno == EINTR ? markReady(c) : end(c, End::PeerDone);
        take(c, size_t(got));
        if (whole.roomOut || size_t(n) == limits_.readSize) return markReady(c);
        // What is left is the start of a frame, or nothing.
        leftInKernel(c, rest);
    }

    // The `n` bytes just read into the buffer go to the connection's frames.
    void take(Conn& c, size_t n) {
        const size_t heldBefore = c.frames.held();
        const uint64_t framesBefore = c.framesOut;
        assemble(c, [&](FrameAssembly& f) { f.take({buffer_.get(), n}, roomLeft(), emitter(c)); });
        heard(c, heldBefore, framesBefore);
    }

    // The connection's input ends, for now, in `bytes` that do not form a whole frame, the rest of
    // which is left in the kernel. When its sender has closed, they never will.
    void leftInKernel(Conn& c, size_t bytes) {
        if (c.peerDone) return end(c, End::PeerDone);
        // More of a frame came, though it waits in the kernel: its sender is sending.
        if (bytes >= 2 && bytes > c.partial) fairness_.delivered(c, Clock::now());
        if (bytes > 0 && !c.roomForAFrame) {
            sink::makeRoomForAFrame(c.shared.fd());
            c.roomForAFrame = true;
        }
        notePartial(c, bytes);
    }

    // Runs `change` on the connection's frames and keeps the sink's account of what they hold.
    template <class Change>
    void assemble(Conn& c, Change&& change) {
        const size_t capacityBefore = c.frames.capacity();
        change(c.frames);
        carryBytes_ += c.frames.capacity();
        carryBytes_ -= capacityBefore;
        if (c.frames.capacity() < capacityBefore)
            freedSinceTrim_ += capacityBefore - c.frames.capacity();
        if (uint64_t empty = c.frames.takeEmptyFrames()) {
            Counters::add(counters().emptyFrames, empty);
        }
        const bool partialNow = c.frames.held() > 0 && c.frames.onlyPartial();
        notePartial(c, partialNow ? c.frames.held() : 0);
    }

    // Keeps the counts of the connections whose input ends in an incomplete frame.
    void notePartial(Conn& c, size_t bytes) {
        if (bytes == c.partial) return;
        Counters& k = counters();
        // Unsigned arithmetic: adding the difference as it wraps takes away as well.
        Counters::add(k.partialBytes, uint64_t(bytes) - uint64_t(c.partial));
        if ((bytes > 0) != (c.partial > 0)) {
            Counters::add(k.partialConnections, bytes > 0 ? 1 : uint64_t(-1));
            fairness_.setPartial(c, bytes > 0);
        }
        c.partial = bytes;
    }

    // Puts the frames a connection's assembly hands over into the batch.
    struct Emitter {
        Sink& sink;
        Conn& from;
        void operator()(std::span<const uint8_t> frame) const { sink.emit(from, frame); }
    };
    Emitter emitter(Conn& c) { return {*this, c}; }

    // As much as the room left in the queue is likely to take, so that whole frames seldom
    // wait in the sink for room; never less than what completes the frame held.
    size_t readWant(const Conn& c) const {
        const size_t average = framesSeen_ > 0 ? bytesSeen_ / framesSeen_ : 512;
        size_t want = std::max(roomLeft() * average, kLeastRead);
        want = std::max(want, c.frames.missing());
        return std::min(want, limits_.readSize);
    }

    void emit(Conn& c, std::span<const uint8_t> frame) {
        batch_.add(frame, &c.shared);
        // A full batch takes no further frame: the room ends where the batch does, so that the
        // round hands it over and asks for room again. Frames a read already completed still
        // come, each moving the end along.
        if (batch_.full()) room_ = batch_.size();
        ++c.framesOut;
        bytesSeen_ += frame.size();
        // A moving measure: what came lately counts most.
        if (++framesSeen_ == kFramesMeasured) {
            framesSeen_ /= 2;
            bytesSeen_ /= 2;
        }
    }

    // Short of memory when one more ordinary read could leave more held than all connections
    // together may hold.
    bool shortOfMemory() const { return carryBytes_ + limits_.readSize > limits_.carryBudget; }

    // The one way a connection ends: it is no longer read, its descriptor is closed, the end is
    // counted and, where it says something the operator should know, logged; its state is freed
    // once the writer is past its last frame.
    void end(Conn& c, End why) {
        Counters& k = counters();
        Counters::add(k.open, uint64_t(-1));
        if (why == End::PeerDone) Counters::add(k.closedBySender, 1);
        switch (why) {
            case End::Stalled: {
                const auto secs =
                    std::chrono::duration_cast<std::chrono::seconds>(limits_.partialFrameDeadline)
                        .count();
                logLimited(LineKind::ClosedConnection,
                           "*** Closed connection from " + c.shared.peer() +
                               ": incomplete frame for " + std::to_string(secs) + " seconds");
                Counters::add(k.closedStalled, 1);
                break;
            }
            case End::MadeRoom:
                Counters::add(k.closedForRoom, 1);
                break;
            case End::BadFrame:  // counted and said by the writer, which found it
            case End::PeerDone:
            case End::Drained:
                break;
        }
        assemble(c, [](FrameAssembly& f) { f.clear(); });
        c.shared.release();
        fairness_.remove(c);
        c.ended = true;
        if (c.ready) {
            ready_.erase(std::find(ready_.begin(), ready_.end(), &c));
            c.ready = false;
        }
        c.doneAfter = pushed_ + batch_.size();
        freedSinceTrim_ += sizeof(Conn);
        descriptorFreed_ = true;
        if (!stopping_) openReserve();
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
        // A sink has nothing to reload: a hang-up changes nothing but this line.
        if (signals::hangupToSay()) {
            logLine("*** SIGHUP: nothing to reload; tapcat goes on (SIGTERM stops it)");
        }
        if (signals::stopSignal() == 0) return;
        if (signals::hurried()) {
            // A second signal: nothing more is read; the writer ends after the
            // write in progress, and says what was received and not written.
            queue_.close(keptInAHurry());
            finished_ = true;
            return;
        }
        if (!stopping_) beginStop();
    }

    // What a hurried stop leaves in the sink: the frames of the round not yet queued, the whole
    // frames the connections hold, and the bytes received that make no whole frame yet: the
    // start of a frame held, and what the system holds for each connection (as much as the stop
    // was to read, or all of it when the stop had not yet begun).
    FrameQueue::Unqueued keptInAHurry() {
        FrameQueue::Unqueued kept{batch_.size(), 0};
        for (auto& c : live_) {
            // The rest of a connection closed for a bad frame would have been dropped anyway.
            if (c->shared.closed()) continue;
            assemble(*c, [&](FrameAssembly& f) {
                f.cutHeld(size_t(-1), [&](std::span<const uint8_t>) { ++kept.frames; });
            });
            kept.bytes += c->frames.held();
            kept.bytes += stopping_ ? c->drainLeft : sink::bytesWaiting(c->shared.fd());
        }
        return kept;
    }

    // Stops listening for more, and notes for every connection how much the kernel holds for
    // it: that much is still read and queued, and no more. The connections waiting to be
    // accepted at this moment are accepted and read the same way, one after another as
    // descriptors come free, before each listening socket is closed: closing it would reset
    // them, and their senders were told that what they sent was received. Counting them bounds
    // the stop: a sender that connects again as soon as it is closed is not served forever.
    void beginStop() {
        notify::send("STOPPING=1");
        stopping_ = true;
        for (Listening& l : listeners_) {
            l.backlogLeft = sink::connectionsWaiting(l.socket);
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, l.socket.fd, nullptr);
        }
        for (auto& c : live_) {
            // What comes from now on is not read: no need to hear of it.
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, c->shared.fd(), nullptr);
            c->drainLeft = sink::bytesWaiting(c->shared.fd());
        }
        for (Conn* c : ready_) c->ready = false;
        ready_.clear();
    }

    // Stopping: each connection in turn is read to the end of what the kernel held and then
    // closed, and the ones still waiting are accepted as descriptors come free; once all are
    // done the queue is closed.
    void drain() {
        askRoom();
        while (room_ > 0) {
            if (roomLeft() == 0) {
                pushBatch();
                continue;
            }
            if (acceptWaiting()) continue;
            if (live_.empty()) break;
            Conn& c = *live_.back();
            if (drainStep(c)) end(c, End::Drained);
        }
        pushBatch();
        acceptedLines_.write();
        bool backlogsDone = true;
        for (Listening& l : listeners_) {
            if (l.backlogLeft > 0) {
                backlogsDone = false;
            } else if (l.socket.fd >= 0) {
                ::close(l.socket.fd);
                l.socket.fd = -1;
            }
        }
        if (live_.empty() && backlogsDone) {
            queue_.close();
            finished_ = true;
        }
    }

    // Stopping: accepts one of the connections that waited when the stop came, from the first
    // listening socket that still has one. True when a backlog changed.
    bool acceptWaiting() {
        for (Listening& l : listeners_) {
            if (l.backlogLeft > 0) return acceptWaiting(l);
        }
        return false;
    }

    bool acceptWaiting(Listening& l) {
        if (!descriptorFreed_) return false;
        Accepted a = acceptOne(l);
        // A count the kernel did not tell ends here too.
        if (a.err == EAGAIN) {
            l.backlogLeft = 0;
            return true;
        }
        if (a.fd >= 0) {
            --l.backlogLeft;
            adopt(l, a);
            return true;
        }
        const int err = a.err;
        if (err == ECONNABORTED || err == EINTR) {
            --l.backlogLeft;
            return true;
        }
        if (isExhaustion(err) && !live_.empty()) {
            // Each connection drained gives back its descriptor; until then, no more tries.
            descriptorFreed_ = false;
            return false;
        }
        logLine(sink::syscallText("accept", l.socket, "accept", err) + "; " +
                (l.backlogLeft == sink::kUnknownWaiting ? std::string("the")
                                                        : std::to_string(l.backlogLeft)) +
                " waiting connections are not read");
        l.backlogLeft = 0;
        return true;
    }

    // One read of what a stopping connection still holds. True when it is done.
    bool drainStep(Conn& c) {
        if (c.shared.closed()) return true;
        if (!c.frames.onlyPartial()) {
            assemble(c, [&](FrameAssembly& f) { f.cutHeld(roomLeft(), emitter(c)); });
            return false;
        }
        if (c.drainLeft == 0) return true;
        size_t want = std::min<uint64_t>(limits_.readSize, c.drainLeft);
        ssize_t n = ::read(c.shared.fd(), buffer_.get(), want);
        if (n < 0 && errno == EINTR) return false;
        if (n <= 0) return true;
        c.drainLeft -= uint64_t(n);
        assemble(c, [&](FrameAssembly& f) {
            f.take({buffer_.get(), size_t(n)}, roomLeft(), emitter(c));
        });
        return false;
    }

    // -- the periodic jobs -------------------------------------------------------------------

    int timeoutMs() const {
        if (!ready_.empty() && room_ > 0) return 0;
        if (stopping_ && room_ > 0) return 0;
        Clock::time_point next = Clock::time_point::max();
        for (const Job& job : jobs_) {
            if (job.wanted()) next = std::min(next, job.next);
        }
        if (next == Clock::time_point::max()) return -1;
        auto wait = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
        return int(std::clamp<long long>(wait, 0, 60000));
    }

    void tick() {
        const Clock::time_point now = Clock::now();
        for (Job& job : jobs_) {
            if (!job.wanted() || now < job.next) continue;
            job.run();
            job.next = now + job.every;
        }
    }

    void sendStatus() { notify::send("STATUS=" + countersText(queue_.size())); }

    // Closes the connections that hold part of a frame in the sink's memory and have sent no
    // byte for too long: a sender that stalled in the middle of a frame. The time runs from the
    // last byte, not from the frame's start: a sender that goes on sending, however slowly or
    // however its writes are cut, is never closed, as the memory it may hold is bounded anyway.
    // The start of a frame left in the kernel costs the sink nothing and is not timed.
    void closeStalled() {
        const Clock::time_point now = Clock::now();
        std::vector<Conn*> stalled;
        for (auto& c : live_) {
            if (c->frames.held() == 0 || c->ready || !c->frames.onlyPartial()) continue;
            if (now - c->byteAt >= limits_.partialFrameDeadline) stalled.push_back(c.get());
        }
        // Not marked closed: their whole frames already queued are still converted.
        for (Conn* c : stalled) end(*c, End::Stalled);
    }

    void retire() {
        const uint64_t finished = queue_.finished();
        std::erase_if(ended_,
                      [&](const std::unique_ptr<Conn>& c) { return c->doneAfter <= finished; });
    }

    void trim() {
        // After a burst the freed buffers go back to the system, not only to the heap; the
        // buffers kept for frames go too, and are made anew as frames come.
        if (freedSinceTrim_ >= kTrimAfter) {
            if (batch_.empty()) batch_ = FrameBatch();
            queue_.dropSpares();
            malloc_trim(0);
        }
        freedSinceTrim_ = 0;
    }

    // The lines left out of the log, and the connections closed to make room, once their
    // second is over: one line each per episode, or per minute while an episode lasts.
    void settleLines(bool atEnd = false) {
        settleLimitedLines();
        if (roomEpisode_.closed() == 0) return;
        const Clock::time_point now = Clock::now();
        if (!atEnd && now - roomEpisode_.last < std::chrono::seconds(1) &&
            now - roomEpisode_.reported < std::chrono::seconds(60)) {
            return;
        }
        logLine("*** Closed " + std::to_string(roomEpisode_.closed()) +
                " connections to make room for new ones: " + std::to_string(roomEpisode_.idle) +
                " idle, " + std::to_string(roomEpisode_.refused) + " refused on arrival, " +
                std::to_string(roomEpisode_.lost) + " with a frame lost (" + roomEpisode_.reason +
                ")");
        roomEpisode_ = {};
        roomEpisode_.reported = now;
    }

    static constexpr size_t kTrimAfter = size_t(1) << 20;
    static constexpr size_t kLeastRead = 4096;
    static constexpr size_t kFramesMeasured = 4096;
    static constexpr size_t kResumeJob = 1;

    std::vector<Listening> listeners_;
    FrameQueue& queue_;
    const SinkLimits limits_;
    std::unique_ptr<uint8_t[]> buffer_;  // every read lands here first
    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool finished_ = false;
    std::vector<std::unique_ptr<Conn>> live_;
    std::vector<std::unique_ptr<Conn>> ended_;
    // Who gives way when no descriptor is left, and the descriptor kept for finding out.
    sink::Fairness fairness_;
    int reserveFd_ = -1;
    std::deque<Conn*> ready_;
    FrameBatch batch_;
    std::vector<Job> jobs_;
    size_t room_ = 0;
    uint64_t pushed_ = 0;
    size_t carryBytes_ = 0;  // the memory the connections' frame assemblies hold
    size_t bytesSeen_ = 0;   // of the latest frames queued, for the size of a read
    size_t framesSeen_ = 0;
    size_t freedSinceTrim_ = 0;
    Backoff backoff_;
    LogBatch acceptedLines_;
    RoomEpisode roomEpisode_;
    bool acceptPaused_ = false;
    bool stopping_ = false;
    bool descriptorFreed_ = true;
};

}  // namespace

int startListener(const std::string& listenAddr, FrameQueue& queue, const SinkLimits& limits) {
    std::vector<sink::Listener> listeners = sink::openListeners(listenAddr);
    int port = 0;
    // A single TCP socket is named by the -l text, as a socket of its own is, whether or not the
    // service manager passed it: the port of a service and of its socket unit go together. Of
    // several, or of a Unix-domain one, the -l text cannot say where they listen: each says it.
    const bool eachSays = listeners.size() > 1 || listeners.front().unixDomain;
    for (const sink::Listener& l : listeners) {
        logLine(
            "*** Listening on " +
            (eachSays ? sink::listenerText(l) + " (passed by the service manager)" : listenAddr));
        if (port == 0 && !l.unixDomain) {
            sockaddr_storage local{};
            socklen_t localLen = sizeof local;
            getsockname(l.fd, reinterpret_cast<sockaddr*>(&local), &localLen);
            port = portOf(local);
        }
    }
    notify::send("READY=1");
    auto sink = std::make_unique<Sink>(std::move(listeners), queue, limits);
    std::thread([sink = std::move(sink)] {
        keepPipeSignalBlocked();
        pthread_setname_np(pthread_self(), "tapcat-sink");
        sink->run();
        // The writer may still read the peers of the connections whose frames are
        // queued: the sink's state stays until the program ends.
        for (;;) pause();
    }).detach();
    return port;
}

}  // namespace tapcat
