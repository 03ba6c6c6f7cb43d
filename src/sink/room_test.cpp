// Making room at the descriptor limit: what the kernel holds for a connection, as the choice of
// who gives way sees it, and the one line of an episode of connections closed.
#include "sink/room.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tapcat::sink {
namespace {

using namespace std::chrono_literals;

struct Held {
    const char* name;
    std::string bytes;
    Holding holds;
};

void PrintTo(const Held& h, std::ostream* os) {
    *os << h.name;
}

class KernelHolding : public ::testing::TestWithParam<Held> {};

TEST_P(KernelHolding, AsTheChoiceSeesItAndLeftWhereItWas) {
    const Held& h = GetParam();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    if (!h.bytes.empty()) {
        ASSERT_EQ(write(fds[1], h.bytes.data(), h.bytes.size()), ssize_t(h.bytes.size()));
    }
    uint8_t buffer[64];
    EXPECT_EQ(kernelHolding(fds[0], buffer, sizeof buffer), h.holds);
    // Only looked at: all of it is still there to be read.
    uint8_t after[64];
    EXPECT_EQ(read(fds[0], after, sizeof after), h.bytes.empty() ? -1 : ssize_t(h.bytes.size()));
    close(fds[0]);
    close(fds[1]);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelHolding,
    ::testing::Values(Held{"Empty", "", Holding::Nothing},
                      Held{"EmptyFrames", "\0\0\0\0"s, Holding::Nothing},
                      Held{"EmptyFramesAndAZero", "\0\0\0"s, Holding::Nothing},
                      // A first byte that is not 0 says the frame is at least 256 bytes long.
                      Held{"EmptyFramesAndALongFramesFirstByte", "\0\0\x01"s, Holding::Partial},
                      Held{"StartOfAFrame",
                           "\0\x03"
                           "ab"s,
                           Holding::Partial},
                      Held{"WholeFrame", "\0\x01z"s, Holding::Whole},
                      Held{"WholeFrameAfterEmptyOnes", "\0\0\0\x01z\0"s, Holding::Whole}),
    [](const auto& info) { return std::string(info.param.name); });

// Since a moment well past the clock's start, as a running system's is.
const RoomEpisode::Clock::time_point kT0 = RoomEpisode::Clock::time_point{} + 1h;

std::string reason(const char* text) {
    return text;
}

TEST(RoomEpisode, OneLineCountsEachKindAndNamesTheFailureThatBeganIt) {
    RoomEpisode e;
    EXPECT_EQ(e.settle(kT0, true), std::nullopt);
    int asked = 0;
    auto first = [&] {
        ++asked;
        return reason("accept tcp 127.0.0.1:2222: accept: too many open files");
    };
    e.note(RoomEpisode::Idle, first, kT0);
    e.note(
        RoomEpisode::Refused, [] { return reason("later"); }, kT0);
    e.note(
        RoomEpisode::Idle, [] { return reason("later"); }, kT0);
    e.note(
        RoomEpisode::Lost, [] { return reason("later"); }, kT0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(e.settle(kT0, true),
              "*** Closed 4 connections to make room for new ones: 2 idle, 1 refused on arrival, "
              "1 with a frame lost (accept tcp 127.0.0.1:2222: accept: too many open files)");
    // Said, it begins again.
    EXPECT_EQ(e.closed(), 0u);
    EXPECT_EQ(e.settle(kT0 + 1h, true), std::nullopt);
}

TEST(RoomEpisode, SaidOnceASecondPassesWithoutAClosingOrOnceAMinuteWhileItLasts) {
    RoomEpisode e;
    auto why = [] { return reason("r"); };
    // The first episode is said at the first look.
    e.note(RoomEpisode::Idle, why, kT0);
    ASSERT_TRUE(e.settle(kT0, false));
    // The next, only once a second has passed without a closing.
    const auto t1 = kT0 + 10s;
    e.note(RoomEpisode::Idle, why, t1);
    e.note(RoomEpisode::Refused, why, t1 + 500ms);
    EXPECT_EQ(e.settle(t1 + 1s, false), std::nullopt);
    std::optional<std::string> line = e.settle(t1 + 1600ms, false);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("Closed 2 connections"), std::string::npos) << *line;
    // One that goes on, a closing every half second: a line a minute after the last one.
    const auto said = t1 + 1600ms;
    int lines = 0;
    for (auto t = said; t < said + 150s; t += 500ms) {
        e.note(RoomEpisode::Idle, why, t);
        if (e.settle(t, false)) {
            ++lines;
            EXPECT_GE(t - said, 60s * lines);
        }
    }
    EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace tapcat::sink
