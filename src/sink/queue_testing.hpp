// The frame queue one frame at a time, for tests and fuzz targets: a producer that waits for
// room, a consumer that takes one frame per call, and the stream reader feeding a queue. The
// program's sink and consumer move frames in batches and never block on the queue; these are
// built on the same calls (room, pushBatch, wakeOnRoom, popAll, finishedUpTo), so what a test
// drives through them is the queue the program runs. Only tests and fuzz targets include this.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scanner/reader.hpp"
#include "sink/queue.hpp"

namespace tapcat {

// A frame taken off the queue, copied out of its batch, with the connection it came from.
struct QueuedFrame {
    Frame bytes;
    Connection* from = nullptr;
};

// The queue's producer, waiting for room as the sink does: through an eventfd given to
// wakeOnRoom(). It must be the queue's only producer, as the queue wakes one descriptor; any
// number of threads may push through it, one at a time.
class QueueFeeder {
  public:
    explicit QueueFeeder(FrameQueue& queue) : queue_(queue), wakeFd_(::eventfd(0, EFD_CLOEXEC)) {
        if (wakeFd_ < 0) std::abort();  // a test without descriptors left cannot go on anyway
        queue_.wakeOnRoom(wakeFd_);
    }
    ~QueueFeeder() {
        queue_.wakeOnRoom(-1);
        ::close(wakeFd_);
    }
    QueueFeeder(const QueueFeeder&) = delete;
    QueueFeeder& operator=(const QueueFeeder&) = delete;

    // Waits while the queue is full, then pushes `frame` as a batch of its own (which joins the
    // last batch queued when that has room for it). After close() the frame is dropped; close()
    // wakes no one, so a queue is closed only once its producers are done or while its consumer
    // drains.
    void push(std::span<const uint8_t> frame, Connection* from = nullptr) {
        std::lock_guard lock(mutex_);
        // As the only producer, nothing fills the queue between the two calls.
        while (queue_.room(true) == 0 && !queue_.closed()) {
            uint64_t counter;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &counter, sizeof counter);
        }
        batch_.add(frame, from);
        queue_.pushBatch(batch_);
    }

  private:
    FrameQueue& queue_;
    const int wakeFd_;
    std::mutex mutex_;
    FrameBatch batch_;
};

// The queue's consumer, one frame per call. A frame handed out counts as done with (finishedUpTo)
// once the next one is asked for, as for a consumer that converts each frame before the next.
class FrameTaker {
  public:
    explicit FrameTaker(FrameQueue& queue) : queue_(queue) {}

    // The next frame, waiting for one when `wait` is set; nullopt once the queue is closed and
    // drained, and without `wait` also when none is queued.
    std::optional<QueuedFrame> next(bool wait = true) {
        queue_.finishedUpTo(handedOut_);
        while (at_ == taken_.size()) {
            taken_.clear();
            at_ = 0;
            std::vector<FrameBatch> batches;
            const FrameQueue::Taken t = queue_.popAll(batches, spent_, wait);
            if (t == FrameQueue::Taken::Closed) return std::nullopt;
            if (t == FrameQueue::Taken::Empty && !wait) return std::nullopt;
            for (FrameBatch& b : batches) {
                b.forEach([this](std::span<const uint8_t> frame, Connection* from) {
                    taken_.push_back({Frame(frame.begin(), frame.end()), from});
                });
                spent_.push_back(std::move(b));
            }
        }
        ++handedOut_;
        return std::move(taken_[at_++]);
    }

    // Frames on the queue or taken off it and not yet handed out.
    size_t pending() { return queue_.size() + (taken_.size() - at_); }

  private:
    FrameQueue& queue_;
    std::vector<QueuedFrame> taken_;
    std::vector<FrameBatch> spent_;
    size_t at_ = 0;
    uint64_t handedOut_ = 0;
};

// scanFrames, putting a copy of every frame on `queue` (waiting while it is full) as its only
// producer. It never closes the queue.
inline void scanReader(ByteSource& source, FrameQueue& queue) {
    struct Queueing : FrameSink {
        QueueFeeder feeder;
        explicit Queueing(FrameQueue& q) : feeder(q) {}
        bool take(std::span<const uint8_t> frame) override {
            feeder.push(frame);
            return true;
        }
    } queueing(queue);
    scanFrames(source, queueing);
}

}  // namespace tapcat
