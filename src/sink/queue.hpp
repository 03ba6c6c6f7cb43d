// The bounded frame queue between the sink thread and its one consumer, the main thread, which
// converts the frames or hands them on to the converting threads.
#pragma once

#include <unistd.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace tapcat {

// One whole frame, prefix included, in a buffer of its own.
using Frame = std::vector<uint8_t>;

class Connection;

// A copy of `bytes`, made in a buffer an earlier frame left when `spares` has one.
inline Frame copyFrame(std::span<const uint8_t> bytes, std::vector<Frame>& spares) {
    Frame frame;
    if (!spares.empty()) {
        frame = std::move(spares.back());
        spares.pop_back();
    }
    frame.assign(bytes.begin(), bytes.end());
    return frame;
}

// A frame on the queue, with the connection it came from, so that the consumer can end just
// that connection when the frame cannot be converted. The connection is not owned: whoever
// queues a connection's frames keeps it alive until the consumer is done with them (see
// finished()).
struct QueuedFrame {
    Frame bytes;
    Connection* from = nullptr;
};

inline constexpr size_t kQueueCapacity = 100;

// One producer, the sink thread, and one consumer, closable once: the only synchronisation
// between the sink and the consumer (docs/architecture.md lists everything the threads share).
//
// Frames move in batches, one lock for many: the sink pushes every frame of a round at once
// (pushBatch) and the consumer takes all that is queued at once (popAll). The producer never
// blocks on the queue: it asks for the room free, and is woken through the descriptor given to
// wakeOnRoom(), which it watches beside its sockets, once the consumer has made some. Tests
// that hand over one frame at a time do so through sink/queue_testing.hpp, on these same calls.
//
// In the steady state a frame costs no allocation: the queue is a ring of fixed size, and the
// consumer hands each frame's buffer back when it takes the next ones, for a producer to copy a
// later frame into.
class FrameQueue {
  public:
    explicit FrameQueue(size_t capacity = kQueueCapacity)
        : capacity_(capacity), maxSpares_(3 * capacity + 2), ring_(capacity) {
        spares_.reserve(maxSpares_);
    }

    // Appends every frame of `batch` without waiting (the caller never pushes more than room()
    // said was free) and empties it; after close() they are dropped. Hands the caller up to
    // `wantSpares` buffers that earlier frames left, to copy later frames into. Returns the room
    // left. A producer that finds no room left is woken through the descriptor given to
    // wakeOnRoom() once there is some.
    size_t pushBatch(std::vector<QueuedFrame>& batch, std::vector<Frame>& spares,
                     size_t wantSpares) {
        std::lock_guard lock(mutex_);
        assert(closed_ || batch.size() <= capacity_ - count_);
        for (QueuedFrame& f : batch) {
            if (closed_) break;
            append(std::move(f.bytes), f.from);
        }
        batch.clear();
        while (spares.size() < wantSpares && !spares_.empty()) {
            spares.push_back(std::move(spares_.back()));
            spares_.pop_back();
        }
        return roomLocked(true);
    }

    // The room free now. With `wake`, a producer that finds none asks to be woken through the
    // descriptor of wakeOnRoom() once the consumer has made some.
    size_t room(bool wake = false) {
        std::lock_guard lock(mutex_);
        return roomLocked(wake);
    }

    // The descriptor (an eventfd) that pushBatch and room callers are woken through.
    void wakeOnRoom(int eventFd) {
        std::lock_guard lock(mutex_);
        roomFd_ = eventFd;
    }

    enum class Taken { Frames, Empty, Closed };

    // Moves every queued frame into `out` (which the caller has emptied), waiting for one when
    // `wait` is set and none is queued. The buffers in `spent`, of frames the consumer is done
    // with, are kept for later frames. Closed once the queue is closed and drained.
    Taken popAll(std::vector<QueuedFrame>& out, std::vector<Frame>& spent, bool wait) {
        std::unique_lock lock(mutex_);
        for (Frame& f : spent) keepSpare(std::move(f));
        spent.clear();
        if (wait) notEmpty_.wait(lock, [&] { return count_ != 0 || closed_ || nudged_; });
        nudged_ = false;
        if (count_ == 0) return closed_ ? Taken::Closed : Taken::Empty;
        while (count_ > 0) out.push_back(takeFront());
        wakeRoomWaiter(lock);
        return Taken::Frames;
    }

    // The consumer has done with the first `frames` frames it took, in the order taken: their
    // documents or closing lines are written, and nothing of them is used any more. A consumer
    // that hands frames on to other threads says so only once those are done with them too.
    void finishedUpTo(uint64_t frames) {
        std::lock_guard lock(mutex_);
        finished_ = frames;
    }

    // Ends the consumer's current or next wait in popAll early, with Empty when nothing is
    // queued: something else it waits for has happened.
    void nudge() {
        std::lock_guard lock(mutex_);
        nudged_ = true;
        notEmpty_.notify_all();
    }

    // How many frames the consumer is done with, of all that were ever queued. A producer may
    // free what its frames point to once this has reached the count of frames it had queued
    // by its last one.
    uint64_t finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Frees the buffers kept for later frames: after a burst of large frames they would hold
    // memory that the steady state does not need.
    void dropSpares() {
        std::lock_guard lock(mutex_);
        spares_.clear();
    }

    // How many frames the queue holds at most.
    size_t capacity() const { return capacity_; }

    // Frames on the queue now.
    size_t size() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // No more frames will come; the consumer still receives every frame already queued.
    void close() { close({}); }

    // What a producer ending in a hurry keeps and never queues: whole frames, and bytes received
    // that no frame holds yet.
    struct Unqueued {
        uint64_t frames = 0;
        uint64_t bytes = 0;
    };
    // close(), by a producer that stops in a hurry and says what it keeps. Only the first close
    // counts.
    void close(Unqueued kept) {
        std::lock_guard lock(mutex_);
        if (!closed_) kept_ = kept;
        closed_ = true;
        notEmpty_.notify_all();
        closedOnce_.notify_all();
    }

    // Everything the producer received, as a hurried stop ends the program: the frames it ever
    // queued and those it kept, and the bytes it kept. Waits up to `wait` for the producer to
    // close the queue, as it does once it sees the stop; `closed` says whether it did, and so
    // whether what it kept is known.
    struct Received {
        uint64_t frames = 0;
        uint64_t bytes = 0;
        bool closed = false;
    };
    Received receivedOnceClosed(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        closedOnce_.wait_for(lock, wait, [&] { return closed_; });
        return {appended_ + kept_.frames, kept_.bytes, closed_};
    }

  private:
    // Every frame here was copied from a stream (copyFrame), so no spare holds more than the
    // largest frame.
    void keepSpare(Frame spent) {
        if (spent.capacity() != 0 && spares_.size() < maxSpares_) {
            spares_.push_back(std::move(spent));
        }
    }

    size_t roomLocked(bool wake) {
        size_t room = closed_ ? 0 : capacity_ - count_;
        if (room == 0 && wake) roomWanted_ = true;
        return room;
    }

    void wakeRoomWaiter(std::unique_lock<std::mutex>& lock) {
        if (!roomWanted_ || roomFd_ < 0) return;
        roomWanted_ = false;
        int fd = roomFd_;
        lock.unlock();
        const uint64_t one = 1;
        // An eventfd write fails only when its counter would overflow: then it is readable anyway.
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }

    QueuedFrame takeFront() {
        QueuedFrame f = std::move(ring_[head_]);
        ring_[head_].from = nullptr;
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --count_;
        return f;
    }

    void append(Frame frame, Connection* from) {
        size_t tail = head_ + count_;
        if (tail >= capacity_) tail -= capacity_;
        ring_[tail] = {std::move(frame), from};
        ++count_;
        ++appended_;
        // The one consumer only ever waits on an empty queue, so only the first frame needs to
        // wake it; waking it per frame costs a futex call each.
        if (count_ == 1) notEmpty_.notify_one();
    }

    const size_t capacity_;
    // Spare buffers kept, for the frames in flight: those queued, those the consumer holds, and
    // those the sink is filling.
    const size_t maxSpares_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable closedOnce_;
    std::vector<QueuedFrame> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    std::vector<Frame> spares_;
    uint64_t finished_ = 0;
    uint64_t appended_ = 0;
    Unqueued kept_;
    int roomFd_ = -1;
    bool roomWanted_ = false;
    bool nudged_ = false;
    bool closed_ = false;
};

}  // namespace tapcat
