// The frame queue between the sink and the main thread: its batches and their bounds, one
// producer that waits for room through the queue's descriptor and one consumer, as the program
// runs it.
#include "sink/queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "sink/queue_testing.hpp"

namespace tapcat {
namespace {

// A frame of `size` bytes (at least 2) that says who sent it and its number, in its first two.
Frame tagged(size_t size, int producer, int seq) {
    Frame f(size, 0);
    f[0] = uint8_t(producer);
    f[1] = uint8_t(seq);
    return f;
}

// Frames large enough that two never share a batch: each push takes a place of its own.
constexpr size_t kHalfBatch = kQueueBatchBytes / 2 + 1;

TEST(FrameQueue, FullQueueHoldsProducersBackAndCloseDrains) {
    FrameQueue queue(2);
    QueueFeeder feeder(queue);
    FrameTaker taker(queue);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&feeder, p] {
            for (int i = 0; i < 50; ++i) feeder.push(tagged(kHalfBatch, p, i));
        });
    }
    std::vector<int> next(4, 0);
    for (int n = 0; n < 200; ++n) {
        auto f = taker.next();
        ASSERT_TRUE(f);
        // Frames of one producer keep their order.
        EXPECT_EQ(f->bytes[1], next[f->bytes[0]]++);
    }
    for (auto& p : producers) p.join();
    feeder.push(Frame{9});
    queue.close();
    feeder.push(Frame{10});  // dropped
    EXPECT_EQ(taker.next()->bytes, Frame{9});
    EXPECT_FALSE(taker.next());
}

TEST(FrameQueue, AProducerWaitingForRoomIsAlwaysWokenInTheEnd) {
    // More producing threads than the queue holds batches, and a consumer that takes whatever
    // is queued at once: the producer finds the queue full again and again, and each time the
    // consumer's taking must wake it through its descriptor, or the test hangs.
    FrameQueue queue(4);
    QueueFeeder feeder(queue);
    FrameTaker taker(queue);
    constexpr int kProducers = 16, kEach = 200;
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&feeder, p] {
            for (int i = 0; i < kEach; ++i) feeder.push(tagged(kHalfBatch, p, i));
        });
    }
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
        auto f = taker.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->bytes[1], uint8_t(next[f->bytes[0]]++));
    }
    for (auto& p : producers) p.join();
    queue.close();
    EXPECT_FALSE(taker.next());
}

FrameBatch batchOf(std::vector<Frame> frames) {
    FrameBatch b;
    for (const Frame& f : frames) b.add(f, nullptr);
    return b;
}

std::vector<Frame> framesOf(const FrameBatch& b) {
    std::vector<Frame> out;
    b.forEach(
        [&](std::span<const uint8_t> f, Connection*) { out.emplace_back(f.begin(), f.end()); });
    return out;
}

TEST(FrameBatch, IsFullAtItsBytesOrItsFrames) {
    FrameBatch b;
    b.add(Frame(kQueueBatchBytes - 1, 1), nullptr);
    EXPECT_FALSE(b.full());
    b.add(Frame{2}, nullptr);
    EXPECT_TRUE(b.full());

    FrameBatch tiny;
    for (size_t i = 0; i + 1 < kQueueBatchFrames; ++i) tiny.add(Frame{1, 2, 3}, nullptr);
    EXPECT_FALSE(tiny.full());
    tiny.add(Frame{1, 2, 3}, nullptr);
    EXPECT_TRUE(tiny.full());
}

// A batch joins the last one queued when the two together are no larger than a full batch, and
// the frames come out in the order pushed either way.
TEST(FrameQueue, SmallBatchesJoinTheLastOneQueuedUpToAFullBatch) {
    struct Case {
        size_t first, second;
        size_t batches;  // taken
    } cases[] = {
        {100, 200, 1},
        {kQueueBatchBytes - 10, 10, 1},  // exactly a full batch together
        {kQueueBatchBytes - 10, 11, 2},  // one byte more
        {kQueueBatchBytes, 2, 2},
    };
    for (const Case& c : cases) {
        FrameQueue queue(4);
        const Frame a = tagged(c.first, 1, 1), b = tagged(c.second, 2, 2);
        FrameBatch first = batchOf({a}), second = batchOf({b});
        queue.pushBatch(first);
        queue.pushBatch(second);
        EXPECT_TRUE(first.empty() && second.empty());
        EXPECT_EQ(queue.size(), 2u);
        std::vector<FrameBatch> taken, spent;
        ASSERT_EQ(queue.popAll(taken, spent, false), FrameQueue::Taken::Frames);
        EXPECT_EQ(taken.size(), c.batches) << c.first << " + " << c.second;
        std::vector<Frame> frames;
        for (const FrameBatch& t : taken) {
            for (Frame& f : framesOf(t)) frames.push_back(std::move(f));
        }
        EXPECT_EQ(frames, (std::vector<Frame>{a, b})) << c.first << " + " << c.second;
        EXPECT_EQ(queue.size(), 0u);
    }
    // Nor more frames together than a batch takes.
    FrameQueue queue(4);
    FrameBatch many;
    for (size_t i = 0; i < kQueueBatchFrames; ++i) many.add(Frame{1, 2, 3}, nullptr);
    FrameBatch one = batchOf({Frame{4, 5, 6}});
    queue.pushBatch(many);
    queue.pushBatch(one);
    std::vector<FrameBatch> taken, spent;
    queue.popAll(taken, spent, false);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].size(), kQueueBatchFrames);
    EXPECT_EQ(taken[1].size(), 1u);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Room is counted in batches: the queue takes as many as its capacity, however small they are
// in frames, says it is full after the last, and wakes the producer when the consumer takes
// them; the buffers it hands back go to later batches.
TEST(FrameQueue, RoomIsForWholeBatchesAndComesBackWhenTheyAreTaken) {
    constexpr size_t kCapacity = 3;
    FrameQueue queue(kCapacity);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    queue.wakeOnRoom(wake);
    EXPECT_EQ(queue.room(), kQueueBatchFrames);
    FrameBatch b;
    for (size_t i = 0; i < kCapacity; ++i) {
        b.add(tagged(kHalfBatch, 0, int(i)), nullptr);
        const size_t room = queue.pushBatch(b);
        EXPECT_EQ(room, i + 1 < kCapacity ? kQueueBatchFrames : 0u) << i;
    }
    // The push that found no room left asked for the wake-up itself: no further question.
    EXPECT_EQ(queue.room(), 0u);
    EXPECT_FALSE(readable(wake));

    std::vector<FrameBatch> taken, spent;
    ASSERT_EQ(queue.popAll(taken, spent, false), FrameQueue::Taken::Frames);
    EXPECT_EQ(taken.size(), kCapacity);
    EXPECT_TRUE(readable(wake));  // the producer that found no room hears of it
    EXPECT_EQ(queue.room(), kQueueBatchFrames);

    // The spent batches come back as buffers for the producer's next batches, emptied.
    spent = std::move(taken);
    taken.clear();
    queue.popAll(taken, spent, false);
    b.add(Frame{7, 7, 7}, nullptr);
    queue.pushBatch(b);
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), kHalfBatch);
    queue.wakeOnRoom(-1);
    close(wake);
}

// What a hurried stop counts as received: every frame queued, whatever batches they went in,
// and what the producer kept.
TEST(FrameQueue, ReceivedCountsFramesNotBatches) {
    FrameQueue queue(4);
    FrameBatch b = batchOf({Frame{1}, Frame{2}});
    queue.pushBatch(b);
    b = batchOf({Frame{3}});
    queue.pushBatch(b);  // joins the first
    b = batchOf({Frame(kQueueBatchBytes, 4)});
    queue.pushBatch(b);
    queue.close({2, 5});
    const FrameQueue::Received r = queue.receivedOnceClosed(std::chrono::milliseconds(0));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.frames, 4u + 2u);
    EXPECT_EQ(r.bytes, 5u);
    // Pushed after the close: dropped, and not counted.
    b = batchOf({Frame{5}});
    queue.pushBatch(b);
    EXPECT_EQ(queue.receivedOnceClosed(std::chrono::milliseconds(0)).frames, 6u);
    EXPECT_EQ(queue.size(), 4u);
}

}  // namespace
}  // namespace tapcat
