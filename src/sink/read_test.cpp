// A connection's turn in the sink, over real loopback connections: the reads go on while what
// the kernel holds fills them, whether memory is plenty or short, and the sender's end is seen
// once all it sent is read, with nothing more to come to announce it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sink/listener.hpp"
#include "sink/loopback_testing.hpp"
#include "sink/queue.hpp"
#include "sink/queue_testing.hpp"

namespace tapcat {
namespace {

using namespace std::chrono_literals;

using testing::connectTo;
using testing::frame;
using testing::sendAll;

// A sink runs until the program ends, so its queue must outlive the test that started it.
struct SinkQueue {
    FrameQueue queue;
    FrameTaker taker{queue};
};

std::vector<std::string> popFrames(SinkQueue& sink, size_t count) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::optional<QueuedFrame> f = sink.taker.next(false);
        if (!f) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        got.emplace_back(f->bytes.begin(), f->bytes.end());
    }
    return got;
}

struct Turns {
    const char* name;
    size_t carryBudget;
    bool senderEnds;
};

void PrintTo(const Turns& t, std::ostream* os) {
    *os << t.name;
}

class SinkTurns : public ::testing::TestWithParam<Turns> {};

// Many reads' worth of frames sent at once, and then not a byte more: no further readiness
// comes, so the sink must read again for as long as a read is filled, and see the end (when the
// sender ends) on its own.
TEST_P(SinkTurns, EveryFrameWaitingComesThoughNothingMoreIsSent) {
    const Turns& t = GetParam();
    SinkQueue& sink = *new SinkQueue;
    SinkLimits limits;
    limits.readSize = 4096;
    limits.carryBudget = t.carryBudget;
    const int port = startListener("127.0.0.1:0", sink.queue, limits);
    ASSERT_GT(port, 0);

    const int fd = connectTo(port);
    constexpr size_t kFrames = 300;  // about 30 KB: some eight reads
    std::string all;
    std::vector<std::string> frames;
    for (size_t i = 0; i < kFrames; ++i) {
        frames.push_back(frame(100, char('a' + i % 26)));
        all += frames.back();
    }
    sendAll(fd, all);
    if (t.senderEnds) shutdown(fd, SHUT_WR);
    EXPECT_EQ(popFrames(sink, kFrames), frames);
    if (t.senderEnds) {
        // Read to its end, the connection is closed by the sink.
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        char c;
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0);
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SinkTurns,
    ::testing::Values(Turns{"PlentyOfMemory", size_t(32) << 20, false},
                      Turns{"PlentyOfMemorySenderEnds", size_t(32) << 20, true},
                      // Every turn is short of memory: whole frames only, looked at first.
                      Turns{"ShortOfMemory", 1, false}, Turns{"ShortOfMemorySenderEnds", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tapcat
