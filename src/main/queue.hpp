// The bounded frame queue between the producers (readers) and the one consumer (the main loop).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
class FrameQueue {
  public:
    explicit FrameQueue(size_t capacity = kQueueCapacity) : capacity_(capacity) {}

    // Waits while the queue is full, then appends. Pushing after close() drops the frame.
    void push(Frame frame, std::shared_ptr<Connection> from = nullptr) {
        std::unique_lock lock(mutex_);
        ++waitingProducers_;
        notFull_.wait(lock, [&] { return frames_.size() < capacity_ || closed_; });
        --waitingProducers_;
        if (closed_) return;
        frames_.push_back({std::move(frame), std::move(from)});
        // The one consumer only ever waits on an empty queue, so only the first frame needs to
        // wake it; waking it per frame costs a futex call each.
        if (frames_.size() == 1) notEmpty_.notify_one();
    }

    // Waits for the next frame; nullopt once the queue is closed and drained.
    std::optional<QueuedFrame> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !frames_.empty() || closed_; });
        if (frames_.empty()) return std::nullopt;
        QueuedFrame f = std::move(frames_.front());
        frames_.pop_front();
        // Producers only wait on a full queue. Waking one per frame taken once it has drained
        // to half lets a producer refill in a burst instead of one futex round trip per frame,
        // and never wakes a herd of them at once. The consumer keeps taking frames until the
        // queue is empty, so it always drains past half while anyone waits.
        if (waitingProducers_ > 0 && frames_.size() <= capacity_ / 2) notFull_.notify_one();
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
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<QueuedFrame> frames_;
    size_t waitingProducers_ = 0;
    bool closed_ = false;
};

}  // namespace tapcat
