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

#include "base/bytes.hpp"

namespace tapcat {

// One whole frame, prefix included, in a buffer of its own.
using Frame = std::vector<uint8_t>;

class Connection;

// A batch is handed over once its frames pass this many bytes: one hand-over, and at most one
// wake-up of either thread, for many frames, whatever their number per read or per round.
inline constexpr size_t kQueueBatchBytes = size_t(64) << 10;
// Or once it holds this many frames, so that a stream of tiny frames keeps the bookkeeping of
// a batch (its sizes and connections) small too.
inline constexpr size_t kQueueBatchFrames = 4096;
// How many batches the queue holds at most.
inline constexpr size_t kQueueBatches = 16;

// Frames back to back in one buffer, in the order they came, each with the connection it came
// from, so that the consumer can end just that connection when the frame cannot be converted.
// The connections are not owned: whoever queues a connection's frames keeps it alive until the
// consumer is done with them (see FrameQueue::finished()).
class FrameBatch {
  public:
    struct Piece {
        uint32_t size;  // of the frame, prefix included
        Connection* from;
    };

    void add(std::span<const uint8_t> frame, Connection* from) {
        bytes_.append(frame.data(), frame.size());
        pieces_.push_back({uint32_t(frame.size()), from});
    }
    // Appends the frames of `other`, in their order.
    void append(const FrameBatch& other) {
        bytes_.append(other.bytes_.data(), other.bytes_.size());
        pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
    }
    // Frames held.
    size_t size() const { return pieces_.size(); }
    bool empty() const { return pieces_.empty(); }
    // The bytes of all its frames.
    size_t bytes() const { return bytes_.size(); }
    // Whether it takes no further frame: it is handed over as it is.
    bool full() const { return bytes_.size() >= kQueueBatchBytes || size() >= kQueueBatchFrames; }
    // The memory it keeps for later frames when emptied.
    size_t capacity() const { return bytes_.capacity() + pieces_.capacity() * sizeof(Piece); }
    void clear() {
        bytes_.clear();
        pieces_.clear();
    }

    // Calls `each(frame, from)` for every frame, in order.
    template <class Each>
    void forEach(Each&& each) const {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(bytes_.data());
        for (const Piece& p : pieces_) {
            each(std::span<const uint8_t>(at, p.size), p.from);
            at += p.size;
        }
    }

  private:
    ByteBuffer bytes_;
    std::vector<Piece> pieces_;
};

// One producer, the sink thread, and one consumer, closable once: the only synchronisation
// between the sink and the consumer (docs/architecture.md lists everything the threads share).
//
// Frames move in batches sized in bytes, one lock and at most one wake-up for many frames: the
// sink fills a batch until it is full() or its round ends and pushes it whole (pushBatch), and
// the consumer takes every batch queued at once (popAll). A batch smaller than full that comes
// while the last one queued still has room for it joins that one, so that small rounds do not
// fill the queue with small batches. The producer never blocks on the queue: it asks whether
// there is room for a batch, and is woken through the descriptor given to wakeOnRoom(), which
// it watches beside its sockets, once the consumer has made some. Tests that hand over one
// frame at a time do so through sink/queue_testing.hpp, on these same calls.
//
// Memory is bounded: at most `capacity` batches queued, each of less than kQueueBatchBytes
// before its last step added at most one read's frames, and as many taken by the consumer; the
// consumer's batches come back emptied, and their buffers are kept for later batches, as many
// as the queue and the consumer may hold together, so that in the steady state a frame costs
// no allocation.
class FrameQueue {
  public:
    explicit FrameQueue(size_t capacity = kQueueBatches)
        : capacity_(capacity), maxSpares_(sparesFor(capacity)), ring_(capacity) {}

    // The buffers kept for later batches by a queue of `capacity` batches: one for each batch
    // it and its consumer may hold together, and the producer's own.
    static constexpr size_t sparesFor(size_t capacity) { return 2 * capacity + 1; }

    // Appends the frames of `batch` without waiting (the caller pushes only while room() said
    // there was room) and empties it, giving it a buffer that earlier frames left when one is
    // kept; after close() they are dropped. Returns the room left, in frames, for the next
    // batch: 0 when the queue is full. A producer that finds no room left is woken through the
    // descriptor given to wakeOnRoom() once there is some.
    size_t pushBatch(FrameBatch& batch) {
        std::lock_guard lock(mutex_);
        if (!closed_ && !batch.empty()) append(batch);
        batch.clear();
        return roomLocked(true);
    }

    // The room free now, in frames: kQueueBatchFrames while a batch may be pushed, 0 when the
    // queue is full or closed. With `wake`, a producer that finds none asks to be woken through
    // the descriptor of wakeOnRoom() once the consumer has made some.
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

    // Moves every queued batch into `out` (which the caller has emptied), waiting for one when
    // `wait` is set and none is queued. The batches in `spent`, which the consumer is done
    // with, are emptied and their buffers kept for later batches. Closed once the queue is
    // closed and drained.
    Taken popAll(std::vector<FrameBatch>& out, std::vector<FrameBatch>& spent, bool wait) {
        std::unique_lock lock(mutex_);
        for (FrameBatch& b : spent) keepSpare(std::move(b));
        spent.clear();
        if (wait) notEmpty_.wait(lock, [&] { return count_ != 0 || closed_ || nudged_; });
        nudged_ = false;
        if (count_ == 0) return closed_ ? Taken::Closed : Taken::Empty;
        while (count_ > 0) {
            out.push_back(std::move(ring_[head_]));
            head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
            --count_;
        }
        frames_ = 0;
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

    // Frees the buffers kept for later batches: after a burst they would hold memory that the
    // steady state does not need.
    void dropSpares() {
        std::lock_guard lock(mutex_);
        spares_.clear();
    }

    // How many batches the queue holds at most.
    size_t capacity() const { return capacity_; }

    // Frames on the queue now.
    size_t size() {
        std::lock_guard lock(mutex_);
        return frames_;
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

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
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
    // A buffer is kept for every batch that the queue and the consumer may hold together, and
    // the producer's own: once there are that many, a batch always finds one, however many the
    // consumer holds while it waits for the converting threads, and none is made and freed
    // again and again. Fewer would keep the memory they hold no smaller in the worst case,
    // where all are queued or taken.
    void keepSpare(FrameBatch spent) {
        spent.clear();
        if (spent.capacity() == 0 || spares_.size() >= maxSpares_) return;
        spares_.push_back(std::move(spent));
    }

    size_t roomLocked(bool wake) {
        const size_t room = closed_ || count_ == capacity_ ? 0 : kQueueBatchFrames;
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

    // Joins the last batch queued when both together are no larger than a full batch, or takes
    // a place of its own, leaving `batch` a kept buffer. The producer pushes only with room, so
    // a place is free whenever it is needed.
    void append(FrameBatch& batch) {
        frames_ += batch.size();
        appended_ += batch.size();
        if (count_ > 0) {
            FrameBatch& last = ring_[(head_ + count_ - 1) % capacity_];
            if (last.bytes() + batch.bytes() <= kQueueBatchBytes &&
                last.size() + batch.size() <= kQueueBatchFrames) {
                last.append(batch);
                return;
            }
        }
        assert(count_ < capacity_);
        ring_[(head_ + count_) % capacity_] = std::move(batch);
        batch = FrameBatch();
        if (!spares_.empty()) {
            batch = std::move(spares_.back());
            spares_.pop_back();
        }
        ++count_;
        // The one consumer only ever waits on an empty queue, so only the first batch needs to
        // wake it; waking it per batch costs a futex call each.
        if (count_ == 1) notEmpty_.notify_one();
    }

    const size_t capacity_;
    const size_t maxSpares_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable closedOnce_;
    std::vector<FrameBatch> ring_;
    size_t head_ = 0;
    size_t count_ = 0;   // batches queued
    size_t frames_ = 0;  // frames in them
    std::vector<FrameBatch> spares_;
    uint64_t finished_ = 0;
    uint64_t appended_ = 0;
    Unqueued kept_;
    int roomFd_ = -1;
    bool roomWanted_ = false;
    bool nudged_ = false;
    bool closed_ = false;
};

}  // namespace tapcat
