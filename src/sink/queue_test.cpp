// The frame queue between the sink and the main thread: its hand-over, one producer that
// waits for room through the queue's descriptor and one consumer, as the program runs it.
#include "sink/queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sink/queue_testing.hpp"

namespace tapcat {
namespace {

TEST(FrameQueue, FullQueueHoldsProducersBackAndCloseDrains) {
    FrameQueue queue(2);
    QueueFeeder feeder(queue);
    FrameTaker taker(queue);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&feeder, p] {
            for (int i = 0; i < 50; ++i) feeder.push(Frame{uint8_t(p), uint8_t(i)});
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
    // More producing threads than the queue holds frames, and a consumer that takes whatever
    // is queued at once: the producer finds the queue full again and again, and each time the
    // consumer's taking must wake it through its descriptor, or the test hangs.
    FrameQueue queue(kQueueCapacity);
    QueueFeeder feeder(queue);
    FrameTaker taker(queue);
    constexpr int kProducers = 64, kEach = 500;
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&feeder, p] {
            for (int i = 0; i < kEach; ++i) feeder.push(Frame{uint8_t(p), uint8_t(i)});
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

}  // namespace
}  // namespace tapcat
