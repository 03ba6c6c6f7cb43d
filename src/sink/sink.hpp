// The sink's thread within: one reader of every connection through one readiness loop, which
// accepts, reads each ready connection a bounded turn at a time, hands whole frames to the queue
// in batches, and on a stop drains what was delivered. Its rooms, each in a file of its own:
//  - the loop, the push side and the one way a connection ends: listener.cpp;
//  - accepting, and making room at the descriptor limit: accept.cpp (the choice of who gives way
//    is sink/eviction.hpp's, the reserve, the kernel's holding and the episode's line
//    sink/room.hpp's);
//  - reading, on the one read step of sink/readstep.hpp: read.cpp;
//  - the stop and its drain: drain.cpp;
//  - the periodic jobs, by name: the Jobs below, run by sink/jobs.hpp.
// Only the sink's own files include this.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "sink/assembly.hpp"
#include "sink/connection.hpp"
#include "sink/eviction.hpp"
#include "sink/jobs.hpp"
#include "sink/listener.hpp"
#include "sink/queue.hpp"
#include "sink/readstep.hpp"
#include "sink/room.hpp"
#include "sink/socket.hpp"

namespace tapcat::sink {

using Clock = std::chrono::steady_clock;

// Running out of descriptors or memory is a state the system recovers from (clients leave,
// memory is freed): the connections already accepted are served meanwhile.
bool isExhaustion(int err);
bool isDescriptorShortage(int err);

class Backoff {
  public:
    // Logs `text` unless this episode has already been logged; returns how long to pause: a few
    // milliseconds at first, doubling up to a second.
    std::chrono::milliseconds failed(const std::string& text);
    void succeeded();

  private:
    static constexpr std::chrono::milliseconds kFirstDelay{5};
    static constexpr std::chrono::milliseconds kMaxDelay{1000};
    bool logged_ = false;
    std::chrono::milliseconds delay_{0};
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
struct Conn : Member {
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
inline constexpr uint64_t kWakeTag = 2;                    // a stop signal, or room on the queue
inline constexpr uint64_t kListenTag = uint64_t(1) << 63;  // with the listening socket's index

// A listening socket, and what a stop still has to accept from it.
struct Listening {
    Listener socket;
    uint64_t tag = 0;
    size_t backlogLeft = 0;  // stopping: connections still to accept
};

// A connection taken from the accept queue, or why none was (EAGAIN: none waits).
struct Accepted {
    int fd = -1;
    int err = 0;
    sockaddr_storage peer{};
};

class Sink {
  public:
    Sink(std::vector<Listener> listeners, FrameQueue& queue, const SinkLimits& limits);

    // Until a stop has queued what every connection had delivered, or a second stop signal.
    void run();

  private:
    // -- the loop (listener.cpp) -------------------------------------------------------------

    // What the lines that concern no one listening socket name.
    const Listener& first() const { return listeners_.front().socket; }
    void watch(int fd, uint32_t events, uint64_t tag);
    void dispatch(const epoll_event& ev);
    void markReady(Conn& c) {
        if (c.ready) return;
        c.ready = true;
        ready_.push_back(&c);
    }
    // Turns of the ready connections, one bounded read each per round, while the queue has
    // room; the frames of a round go to the queue together. Stopping, the drain's turn instead.
    void serve();
    // With no room known, asks the queue again, and to be woken once it has some.
    void askRoom();
    void pushBatch();
    size_t roomLeft() const { return room_ - batch_.size(); }
    void emit(Conn& c, std::span<const uint8_t> frame);
    // The one way a connection ends: it is no longer read, its descriptor is closed, the end is
    // counted and, where it says something the operator should know, logged; its state is freed
    // once the writer is past its last frame.
    void end(Conn& c, End why);

    // -- accepting, and making room (accept.cpp) ---------------------------------------------

    // Accepts what is waiting on `l`, a bounded number at a time so that reading goes on
    // meanwhile.
    void acceptPending(Listening& l);
    Accepted acceptOne(const Listening& l);
    // Takes a connection just accepted into the sink: watched for input unless stopping, when
    // what the kernel holds for it is read at once. False when it could not be watched.
    bool adopt(const Listening& l, const Accepted& a);
    // No descriptor was left for a connection that waits. With the reserve descriptor given
    // back, the waiting one is accepted, so that its source is known, and who gives way is
    // chosen fairly (sink/eviction.hpp): an older connection, or the newcomer itself. Without the
    // reserve, room is made for the connections that wait as they are, and the reserve is taken
    // back first. True when accepting may go on.
    bool makeRoom(const Listening& l, int err);
    // The newcomer `a`, accepted on the reserve's descriptor: an older connection makes room for
    // it, or it is refused (it holds nothing, so nothing of it is lost), or, when neither may be,
    // it is taken all the same and the reserve waits for a descriptor to come free.
    bool placeNewcomer(const Listening& l, const Accepted& a, int err);
    // What connection `m` holds now, in the sink and in the kernel.
    Holding holdingOf(Member& m);
    void closeForRoom(const Decision& d, const Listening& l, int err);
    void noteRoom(RoomEpisode::Closed what, const Listening& l, int err);
    // Descriptors and memory are the process's: when one listening socket cannot take a
    // connection, none can, so all of them wait.
    void pauseAccepting(const std::string& text);
    void resumeAccepting();

    // -- reading (read.cpp) ------------------------------------------------------------------

    // One turn of a connection: the whole frames it still holds first, then one bounded read.
    void step(Conn& c);
    // A turn that takes whole frames only: it completes the frame held when the kernel has all
    // of its rest, or else takes the whole frames that the kernel holds, as many as there is
    // room for, and leaves an incomplete one where it is.
    void stepWholeOnly(Conn& c);
    // The read step every way of reading shares: one read of `c` (see readOnce), and what came,
    // unless it was only looked at, goes to its frames.
    ReadResult readStep(Conn& c, size_t want, int flags = 0);
    // The `n` bytes just read into the buffer go to the connection's frames.
    void take(Conn& c, size_t n);
    // A connection delivered: bytes of a non-empty frame came, whole or in part. Empty frames
    // are not activity: a stream of them does not keep a connection from giving way.
    void heard(Conn& c, size_t heldBefore, uint64_t framesBefore);
    // The connection's input ends, for now, in `bytes` that do not form a whole frame, the rest
    // of which is left in the kernel. When its sender has closed, they never will.
    void leftInKernel(Conn& c, size_t bytes);
    // Keeps the counts of the connections whose input ends in an incomplete frame.
    void notePartial(Conn& c, size_t bytes);
    // As much as the room left in the queue is likely to take, so that whole frames seldom
    // wait in the sink for room; never less than what completes the frame held.
    size_t readWant(const Conn& c) const;
    // Short of memory when one more ordinary read could leave more held than all connections
    // together may hold.
    bool shortOfMemory() const { return carryBytes_ + limits_.readSize > limits_.carryBudget; }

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

    // Puts the frames a connection's assembly hands over into the batch.
    struct Emitter {
        Sink& sink;
        Conn& from;
        void operator()(std::span<const uint8_t> frame) const { sink.emit(from, frame); }
    };
    Emitter emitter(Conn& c) { return {*this, c}; }

    // -- the stop and its drain (drain.cpp) --------------------------------------------------

    // A stop or hang-up signal was heard: the hang-up's line, the stop's beginning, or, at a
    // second stop, the hurried end.
    void onSignal();
    // What a hurried stop leaves in the sink: the frames of the round not yet queued, the whole
    // frames the connections hold, and the bytes received that make no whole frame yet: the
    // start of a frame held, and what the system holds for each connection (as much as the stop
    // was to read, or all of it when the stop had not yet begun).
    FrameQueue::Unqueued keptInAHurry();
    // Stops listening for more, and notes for every connection how much the kernel holds for
    // it: that much is still read and queued, and no more. The connections waiting to be
    // accepted at this moment are accepted and read the same way, one after another as
    // descriptors come free, before each listening socket is closed: closing it would reset
    // them, and their senders were told that what they sent was received. Counting them bounds
    // the stop: a sender that connects again as soon as it is closed is not served forever.
    void beginStop();
    // Stopping: each connection in turn is read to the end of what the kernel held and then
    // closed, and the ones still waiting are accepted as descriptors come free; once all are
    // done the queue is closed.
    void drain();
    // Stopping: accepts one of the connections that waited when the stop came, from the first
    // listening socket that still has one. True when a backlog changed.
    bool acceptWaiting();
    bool acceptWaiting(Listening& l);
    // One read of what a stopping connection still holds. True when it is done.
    bool drainStep(Conn& c);

    // -- the periodic jobs (listener.cpp) ----------------------------------------------------

    struct Jobs {
        PeriodicJob status;           // the counters, to a service manager
        PeriodicJob resumeAccepting;  // after a pause for exhausted descriptors or memory
        PeriodicJob closeStalled;     // senders stalled in the middle of a frame
        PeriodicJob retire;           // the state of ended connections the writer is past
        PeriodicJob trim;             // memory freed after a burst, back to the system
        PeriodicJob settleLines;      // the lines left out, and the room episode's line
        // In the order they run in.
        std::array<PeriodicJob*, 6> all() {
            return {&status, &resumeAccepting, &closeStalled, &retire, &trim, &settleLines};
        }
    };
    int timeoutMs();
    void tick();
    void sendStatus();
    // Closes the connections that hold part of a frame in the sink's memory and have sent no
    // byte for too long: a sender that stalled in the middle of a frame. The time runs from the
    // last byte, not from the frame's start: a sender that goes on sending, however slowly or
    // however its writes are cut, is never closed, as the memory it may hold is bounded anyway.
    // The start of a frame left in the kernel costs the sink nothing and is not timed.
    void closeStalled();
    void retire();
    void trim();
    // The lines left out of the log, and the connections closed to make room, once their
    // second is over: one line each per episode, or per minute while an episode lasts.
    void settleLines(bool atEnd = false);

    static constexpr size_t kTrimAfter = size_t(1) << 20;
    static constexpr size_t kLeastRead = 4096;
    static constexpr size_t kFramesMeasured = 4096;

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
    Fairness fairness_;
    ReserveDescriptor reserve_;
    std::deque<Conn*> ready_;
    FrameBatch batch_;
    Jobs jobs_;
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

}  // namespace tapcat::sink
