// The sink's limits on what one sender may hold, over real loopback connections, with limits
// small enough for a test: the whole program runs with the defaults.
#include "sink/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sink/loopback_testing.hpp"
#include "sink/queue.hpp"
#include "sink/queue_testing.hpp"

namespace tapcat {
namespace {

using namespace std::chrono_literals;

using testing::connectTo;
using testing::frame;
using testing::sendAll;

// True when the sink has closed the connection within `wait`.
bool closedBySink(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(wait.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// A sink's queue and the test as its consumer. A sink runs until the program ends, so its queue
// must outlive the test that started it.
struct SinkQueue {
    explicit SinkQueue(size_t capacity) : queue(capacity) {}
    FrameQueue queue;
    FrameTaker taker{queue};
};
SinkQueue& lastingQueue(size_t capacity = kQueueBatches) {
    return *new SinkQueue(capacity);
}

// Takes `count` frames, or fewer when none comes for a while.
std::vector<Frame> popFrames(SinkQueue& sink, size_t count) {
    std::vector<Frame> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::optional<QueuedFrame> f = sink.taker.next(false);
        if (!f) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        got.push_back(std::move(f->bytes));
    }
    return got;
}

TEST(SinkLimits, AStalledPartialFrameIsClosedAtItsDeadlineAQuietSenderStays) {
    SinkQueue& sink = lastingQueue();
    SinkLimits limits;
    limits.partialFrameDeadline = 1s;
    const int port = startListener("127.0.0.1:0", sink.queue, limits);
    ASSERT_GT(port, 0);

    const int quiet = connectTo(port);
    const int stalled = connectTo(port);
    const std::string whole = frame(10, 's');
    sendAll(stalled, whole + whole.substr(0, 5));
    // Its whole frame arrives at once; the start of the next is held, then given up on.
    EXPECT_EQ(popFrames(sink, 1), std::vector<Frame>{Frame(whole.begin(), whole.end())});
    EXPECT_FALSE(closedBySink(stalled, 500ms));
    EXPECT_TRUE(closedBySink(stalled, 3000ms));

    // A sender with nothing half-sent is not closed, and is still read.
    EXPECT_FALSE(closedBySink(quiet, 200ms));
    const std::string later = frame(3, 'q');
    sendAll(quiet, later);
    EXPECT_EQ(popFrames(sink, 1), std::vector<Frame>{Frame(later.begin(), later.end())});
    close(quiet);
    close(stalled);
}

// Sends `bytes` in writes of `chunk` bytes, `gap` apart, until a write fails.
void sendPaced(int fd, const std::string& bytes, size_t chunk, std::chrono::milliseconds gap) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t size = std::min(chunk, bytes.size() - at);
        if (send(fd, bytes.data() + at, size, MSG_NOSIGNAL) != ssize_t(size)) return;
        std::this_thread::sleep_for(gap);
    }
}

// A sender that goes on sending is never closed for holding part of a frame, however long it
// holds one: a busy sender whose writes end inside frames, so that every read leaves the start of
// the next one held, and a large frame trickled in over several deadlines.
TEST(SinkLimits, ASenderThatGoesOnSendingIsNeverClosedForAPartialFrame) {
    SinkQueue& sink = lastingQueue();
    SinkLimits limits;
    limits.partialFrameDeadline = 1s;
    const int port = startListener("127.0.0.1:0", sink.queue, limits);
    ASSERT_GT(port, 0);

    // Some 4 s of frames of 301 bytes in writes of 997: no write ends on a frame's boundary.
    std::vector<std::string> frames;
    std::string stream;
    for (int i = 0; i < 330; ++i) {
        frames.push_back(frame(299, char(i)));
        stream += frames.back();
    }
    const std::string large = frame(65530, 'L');
    const int busy = connectTo(port);
    const int slow = connectTo(port);
    std::thread busySender([&] { sendPaced(busy, stream, 997, 40ms); });
    std::thread slowSender([&] { sendPaced(slow, large, 1000, 53ms); });

    std::vector<Frame> got = popFrames(sink, frames.size() + 1);
    busySender.join();
    slowSender.join();
    ASSERT_EQ(got.size(), frames.size() + 1);
    size_t next = 0;
    bool largeSeen = false;
    for (const Frame& f : got) {
        const std::string text(f.begin(), f.end());
        if (text == large) {
            largeSeen = true;
            continue;
        }
        ASSERT_LT(next, frames.size());
        EXPECT_EQ(text, frames[next]) << "frame " << next;
        ++next;
    }
    EXPECT_TRUE(largeSeen) << "the trickled frame did not arrive whole";
    EXPECT_FALSE(closedBySink(busy, 100ms));
    EXPECT_FALSE(closedBySink(slow, 100ms));
    close(busy);
    close(slow);
}

TEST(SinkLimits, ShortOfMemoryPartialFramesWaitInTheKernelAndCompleteLater) {
    SinkQueue& sink = lastingQueue();
    SinkLimits limits;
    // Room for about three large frames held across reads.
    limits.carryBudget = 4 * scanner::kMaxFrameSize;
    const int port = startListener("127.0.0.1:0", sink.queue, limits);
    ASSERT_GT(port, 0);

    constexpr int kSenders = 24;
    std::vector<int> fds;
    std::vector<std::string> frames;
    for (int i = 0; i < kSenders; ++i) {
        fds.push_back(connectTo(port));
        frames.push_back(frame(60000, char('A' + i)));
        sendAll(fds.back(), frames.back().substr(0, 40000));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.taker.pending(), 0u);
    for (int i = 0; i < kSenders; ++i) sendAll(fds[i], frames[i].substr(40000));

    std::vector<Frame> got = popFrames(sink, kSenders);
    ASSERT_EQ(got.size(), size_t(kSenders));
    std::vector<bool> seen(kSenders);
    for (const Frame& f : got) {
        int i = f[2] - 'A';
        ASSERT_TRUE(i >= 0 && i < kSenders);
        EXPECT_FALSE(seen[i]);
        seen[i] = true;
        EXPECT_EQ(std::string(f.begin(), f.end()), frames[i]);
    }
    for (int fd : fds) close(fd);
}

// Frames straddling reads while the queue is nearly full: a frame completed by a read must wait
// for room like any other, and a connection's frames keep their order.
TEST(SinkLimits, FramesKeepTheirOrderThroughAFullQueue) {
    SinkQueue& sink = lastingQueue(2);
    const int port = startListener("127.0.0.1:0", sink.queue);
    ASSERT_GT(port, 0);
    constexpr int kFrames = 300;
    std::vector<std::string> frames;
    std::string stream;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(frame(20000, char(i)));
        stream += frames.back();
    }
    const int fd = connectTo(port);
    std::thread sender([&] { sendAll(fd, stream); });
    for (int i = 0; i < kFrames; ++i) {
        std::optional<QueuedFrame> f = sink.taker.next();
        ASSERT_TRUE(f);
        ASSERT_EQ(std::string(f->bytes.begin(), f->bytes.end()), frames[size_t(i)]) << i;
        // A slow consumer, so that the sink keeps finding the queue full.
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sink.taker.pending(), 0u);
    sender.join();
    close(fd);
}

// A round over many ready connections hands its frames over in batches of bounded size, each
// passing 64 KiB by no more than what one read completes, and every connection's frames keep
// their order across the batches.
TEST(SinkBatches, ARoundOfManyConnectionsHandsOverBoundedBatchesInOrder) {
    SinkQueue& sink = lastingQueue(1);
    const int port = startListener("127.0.0.1:0", sink.queue);
    ASSERT_GT(port, 0);
    constexpr int kSenders = 40, kEach = 10;
    constexpr size_t kPayload = 20000;
    std::vector<int> fds;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) fds.push_back(connectTo(port));
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([fd = fds[size_t(s)], s] {
            std::string stream;
            for (int i = 0; i < kEach; ++i) {
                std::string f = frame(kPayload, char(i));
                f[2] = char(s);
                stream += f;
            }
            sendAll(fd, stream);
        });
    }
    // While nothing is taken, every connection's frames pile up, in the kernel and in the first
    // batch, so that the sink's next rounds find them all ready at once.
    std::this_thread::sleep_for(300ms);
    // A read of up to 65,537 bytes, and the frame it completes.
    constexpr size_t kMostOver = 2 * 65537;
    std::vector<int> next(kSenders, 0);
    int got = 0;
    std::vector<FrameBatch> batches, spent;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got < kSenders * kEach && std::chrono::steady_clock::now() < deadline) {
        batches.clear();
        if (sink.queue.popAll(batches, spent, false) != FrameQueue::Taken::Frames) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        for (FrameBatch& b : batches) {
            EXPECT_LT(b.bytes(), kQueueBatchBytes + kMostOver);
            b.forEach([&](std::span<const uint8_t> f, Connection*) {
                ASSERT_EQ(f.size(), 2 + kPayload);
                const int s = f[2];
                ASSERT_LT(s, kSenders);
                EXPECT_EQ(int(f[3]), next[size_t(s)]++) << "sender " << s;
                ++got;
            });
            spent.push_back(std::move(b));
        }
        sink.queue.finishedUpTo(uint64_t(got));
    }
    EXPECT_EQ(got, kSenders * kEach);
    for (auto& t : senders) t.join();
    for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace tapcat
