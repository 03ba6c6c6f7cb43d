// What strangers can hold of the sink: stalled partial frames are bounded by the carry budget,
// and idle connections hold up no one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

std::string largestFrame(int i) {
    std::string f(2 + 65535, char('a' + i % 26));
    f[0] = char(0xff);
    f[1] = char(0xff);
    // The sender's number, so that every frame can be told apart.
    f[2] = char(i >> 8);
    f[3] = char(i & 0xff);
    return f;
}

TEST(SinkLimits, StalledPartialFramesAreHeldWithinTheBudgetAndCompleteLater) {
    raiseOwnDescriptorLimit();
    Running sink({"-l", "127.0.0.1:0", "-b"});
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    const int port = listeningPort(sink.pid());
    const long before = statusKiB(sink.pid());
    // Each sender stops three bytes short of the largest frame: held whole, they would take
    // some 64 MB of the sink.
    constexpr int kSenders = 1000;
    std::vector<std::unique_ptr<Client>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(senders.back()->connected);
        ASSERT_TRUE(senders.back()->send(largestFrame(i).substr(0, 65534)));
    }
    ASSERT_TRUE(sink.waitForErr(std::to_string(senders.back()->localPort) + "\n"));
    std::this_thread::sleep_for(1s);
    const long rss = statusKiB(sink.pid());
    ASSERT_GT(rss, 0);
    if (!kSanitized) {
        EXPECT_LT(rss, 56 * 1024) << "KiB resident with stalled senders";
    }
    std::printf("resident with %d stalled senders: %ld KiB\n", kSenders, rss);
    EXPECT_EQ(sink.out(), "");

    // Once the senders go on, every frame arrives whole, the held ones and the paused ones.
    for (int i = 0; i < kSenders; ++i) ASSERT_TRUE(senders[i]->send(largestFrame(i).substr(65534)));
    std::vector<bool> seen(kSenders);
    size_t frames = 0;
    std::string pending;
    while (frames < size_t(kSenders)) {
        std::string more = sink.takeOut(5000ms);
        ASSERT_FALSE(more.empty()) << frames << " frames arrived";
        pending += more;
        size_t used = 0;
        while (pending.size() - used >= 65537) {
            const std::string f = pending.substr(used, 65537);
            const int i = (uint8_t(f[2]) << 8) | uint8_t(f[3]);
            ASSERT_LT(i, kSenders);
            EXPECT_FALSE(seen[i]);
            seen[i] = true;
            EXPECT_EQ(f, largestFrame(i));
            used += 65537;
            ++frames;
        }
        pending.erase(0, used);
    }
    EXPECT_EQ(pending, "");
    senders.clear();

    // After the burst the memory goes back to the system, not only to the heap, once the sink
    // trims what it kept for the burst: waited for up to the bound that is then asserted.
    constexpr long kBackWithin = 8 * 1024;
    long after = statusKiB(sink.pid());
    for (int i = 0; i < 100 && after >= before + kBackWithin; ++i) {
        std::this_thread::sleep_for(100ms);
        after = statusKiB(sink.pid());
    }
    std::printf("resident before: %ld KiB, after the burst: %ld KiB\n", before, after);
    if (!kSanitized) {
        EXPECT_LT(after, before + kBackWithin);
    }
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

TEST(SinkLimits, IdleConnectionsHoldUpNoSender) {
    raiseOwnDescriptorLimit();
    Running sink({"-l", "127.0.0.1:0", "-b"});
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    const int port = listeningPort(sink.pid());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<Client>(port));
    Client sender(port);
    const std::string f = frame("sent among idle ones");
    ASSERT_TRUE(sender.send(f));
    ASSERT_TRUE(sink.waitForOutBytes(f.size())) << sink.err().size();
    EXPECT_EQ(sink.out(), f);
    idle.clear();
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

// A sender that writes and closes at once: its data and its end reach the sink together, and
// the end is still seen, so its descriptor is closed rather than kept until the program ends.
TEST(SinkLimits, ConnectionsThatSendAndCloseAtOnceAreReleased) {
    Running sink({"-l", "127.0.0.1:0", "-b"});
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    const int port = listeningPort(sink.pid());
    const size_t before = openDescriptors(sink.pid());
    constexpr int kSenders = 300;
    std::string expected;
    for (int i = 0; i < kSenders; ++i) {
        Client c(port);
        const std::string f = frame("sender " + std::to_string(i));
        ASSERT_TRUE(c.send(f));
        expected += f;
    }
    ASSERT_TRUE(sink.waitForOutBytes(expected.size()));
    size_t open = openDescriptors(sink.pid());
    for (int i = 0; i < 100 && open > before; ++i) {
        std::this_thread::sleep_for(50ms);
        open = openDescriptors(sink.pid());
    }
    EXPECT_EQ(open, before);
    EXPECT_EQ(sink.out().size(), expected.size());
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

}  // namespace
