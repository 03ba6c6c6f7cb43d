// The bounded frame queue between the producers (readers) and the one consumer (the main loop).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tapcat {

// One whole frame, prefix included, in a buffer of its own.
using Frame = std::vector<uint8_t>;

class Connection;

// A frame on the queue, with the connection it came from (none for stdin and the raw message),
// so that the main loop can end just that connection when the frame cannot be converted.
struct QueuedFrame {
    Frame bytes;
    std::shared_ptr<Connection> from;
};

inline constexpr size_t kQueueCapacity = 100;

// Many producers, one consumer, closable once. Together with the log lock this is the only
// state the threads share, and the only synchronisation between producers and the main loop.
//
// In the steady state a frame costs no allocation: the queue is a ring of fixed size, and the
// consumer hands each frame's buffer back when it takes the next (pop), for a producer to copy
// a later frame into (push of bytes).
class FrameQueue {
  public:
    explicit FrameQueue(size_t capacity = kQueueCapacity) : capacity_(capacity), ring_(capacity) {
        spares_.reserve(kMaxSpares);
    }

    // Waits while the queue is full, then appends. Pushing after close() drops the frame.
    void push(Frame frame, std::shared_ptr<Connection> from = nullptr) {
        std::unique_lock lock(mutex_);
        if (!waitForRoom(lock)) return;
        append(std::move(frame), std::move(from));
    }

    // push() of a copy of bytes, made in a buffer an earlier frame left when there is one.
    void push(std::span<const uint8_t> bytes, std::shared_ptr<Connection> from = nullptr) {
        std::unique_lock lock(mutex_);
        if (!waitForRoom(lock)) return;
        Frame frame;
        if (!spares_.empty()) {
            frame = std::move(spares_.back());
            spares_.pop_back();
        }
        frame.assign(bytes.begin(), bytes.end());
        append(std::move(frame), std::move(from));
    }

    // Waits for the next frame; nullopt once the queue is closed and drained. `spent` is the
    // buffer of a frame the consumer is done with, kept for a later push.
    std::optional<QueuedFrame> pop(Frame spent = {}) {
        std::unique_lock lock(mutex_);
        // Buffers of stream frames only: a raw message may be of any size.
        if (spent.capacity() != 0 && spent.capacity() <= kMaxSpareSize &&
            spares_.size() < kMaxSpares) {
            spares_.push_back(std::move(spent));
        }
        notEmpty_.wait(lock, [&] { return count_ != 0 || closed_; });
        if (count_ == 0) return std::nullopt;
        QueuedFrame f = std::move(ring_[head_]);
        ring_[head_].from = nullptr;
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --count_;
        // Producers only wait on a full queue. Waking one per frame taken once it has drained
        // to half lets a producer refill in a burst instead of one futex round trip per frame,
        // and never wakes a herd of them at once. The consumer keeps taking frames until the
        // queue is empty, so it always drains past half while anyone waits.
        if (waitingProducers_ > 0 && count_ <= capacity_ / 2) notFull_.notify_one();
        return f;
    }

    // No more frames will come; the consumer still receives every frame already queued.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    // The largest frame a stream can carry: the prefix and 65535 bytes.
    static constexpr size_t kMaxSpareSize = 2 + 65535;
    static constexpr size_t kMaxSpares = kQueueCapacity + 2;

    // False when the queue was closed meanwhile.
    bool waitForRoom(std::unique_lock<std::mutex>& lock) {
        ++waitingProducers_;
        notFull_.wait(lock, [&] { return count_ < capacity_ || closed_; });
        --waitingProducers_;
        return !closed_;
    }

    void append(Frame frame, std::shared_ptr<Connection> from) {
        size_t tail = head_ + count_;
        if (tail >= capacity_) tail -= capacity_;
        ring_[tail] = {std::move(frame), std::move(from)};
        ++count_;
        // The one consumer only ever waits on an empty queue, so only the first frame needs to
        // wake it; waking it per frame costs a futex call each.
        if (count_ == 1) notEmpty_.notify_one();
    }

    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::vector<QueuedFrame> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    std::vector<Frame> spares_;
    size_t waitingProducers_ = 0;
    bool closed_ = false;
};

}  // namespace tapcat
