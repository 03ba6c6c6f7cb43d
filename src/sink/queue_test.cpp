// The frame queue between the sink and the converting thread: its blocking hand-over.
#include "sink/queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tapcat {
namespace {

TEST(FrameQueue, FullQueueHoldsProducersBackAndCloseDrains) {
    FrameQueue queue(2);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < 50; ++i) queue.push(Frame{uint8_t(p), uint8_t(i)});
        });
    }
    std::vector<int> next(4, 0);
    for (int n = 0; n < 200; ++n) {
        auto f = queue.pop();
        ASSERT_TRUE(f);
        // Frames of one producer keep their order.
        EXPECT_EQ(f->bytes[1], next[f->bytes[0]]++);
    }
    for (auto& p : producers) p.join();
    queue.push(Frame{9});
    queue.close();
    EXPECT_EQ(queue.pop()->bytes, Frame{9});
    EXPECT_FALSE(queue.pop());
}

TEST(FrameQueue, ManyProducersOnAFullQueueAreAllWokenInTheEnd) {
    // More producers than half the capacity: every one of them waits on a full queue at some
    // point, and each must be woken as the consumer drains it.
    FrameQueue queue(kQueueCapacity);
    constexpr int kProducers = 64, kEach = 500;
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kEach; ++i) queue.push(Frame{uint8_t(p), uint8_t(i)});
        });
    }
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
        auto f = queue.pop();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->bytes[1], uint8_t(next[f->bytes[0]]++));
    }
    for (auto& p : producers) p.join();
    queue.close();
    EXPECT_FALSE(queue.pop());
}

}  // namespace
}  // namespace tapcat
