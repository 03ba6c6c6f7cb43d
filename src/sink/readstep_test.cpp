// The one read step over real sockets: what each outcome means for the caller, and a read cut
// by a signal made again rather than taken for an end.
#include "sink/readstep.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tapcat::sink {
namespace {

using namespace std::chrono_literals;

struct Pair {
    int ours = -1;
    int peer = -1;
    ~Pair() {
        if (ours >= 0) close(ours);
        if (peer >= 0) close(peer);
    }
};

Pair unixPair(int type) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

// A loopback TCP connection: only TCP tells a reset from an end.
Pair tcpPair() {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(listen(server, 1), 0);
    EXPECT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&in), &len), 0);
    Pair p;
    p.peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(p.peer, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    p.ours = accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(server);
    return p;
}

void put(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

std::string got(const uint8_t* buffer, const ReadResult& r) {
    return {reinterpret_cast<const char*>(buffer), r.bytes};
}

TEST(ReadStep, AReadThatFillsWhatWasAskedIsFullAndOneThatEmptiesTheSocketIsShort) {
    Pair p = unixPair(SOCK_STREAM | SOCK_NONBLOCK);
    put(p.peer, "0123456789");
    uint8_t buffer[64];
    ReadResult r = readOnce(p.ours, buffer, 4);
    EXPECT_EQ(r.outcome, ReadOutcome::Full);
    EXPECT_EQ(got(buffer, r), "0123");
    r = readOnce(p.ours, buffer, sizeof buffer);
    EXPECT_EQ(r.outcome, ReadOutcome::Short);
    EXPECT_EQ(got(buffer, r), "456789");
    // Nothing waits, and the sender is still there: not an end.
    r = readOnce(p.ours, buffer, sizeof buffer);
    EXPECT_EQ(r.outcome, ReadOutcome::Nothing);
    EXPECT_EQ(r.bytes, 0u);
}

TEST(ReadStep, TheSendersEndAndAResetAreBothTheEndOnlyOnceWhatCameBeforeIsRead) {
    {
        Pair p = unixPair(SOCK_STREAM | SOCK_NONBLOCK);
        put(p.peer, "ab");
        close(p.peer);
        p.peer = -1;
        uint8_t buffer[64];
        ReadResult r = readOnce(p.ours, buffer, sizeof buffer);
        EXPECT_EQ(r.outcome, ReadOutcome::Short);
        EXPECT_EQ(got(buffer, r), "ab");
        EXPECT_EQ(readOnce(p.ours, buffer, sizeof buffer).outcome, ReadOutcome::End);
    }
    {
        Pair p = tcpPair();
        linger abort{1, 0};
        ASSERT_EQ(setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        close(p.peer);
        p.peer = -1;
        uint8_t buffer[64];
        // Once the reset has come, the first read is the end (the failure), not "nothing yet".
        pollfd failed{p.ours, POLLIN, 0};
        ASSERT_EQ(poll(&failed, 1, 10000), 1);
        ASSERT_TRUE(failed.revents & POLLERR);
        const ReadResult r = readOnce(p.ours, buffer, sizeof buffer);
        EXPECT_EQ(r.outcome, ReadOutcome::End);
        EXPECT_EQ(r.bytes, 0u);
    }
}

TEST(ReadStep, ALookLeavesTheBytesAndADropTakesThemWithoutCopying) {
    Pair p = tcpPair();
    put(p.peer, "abcdef");
    pollfd readable{p.ours, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    uint8_t buffer[64];
    ReadResult r = readOnce(p.ours, buffer, sizeof buffer, MSG_PEEK);
    EXPECT_EQ(r.outcome, ReadOutcome::Short);
    EXPECT_EQ(got(buffer, r), "abcdef");
    buffer[0] = 'x';
    r = readOnce(p.ours, buffer, 4, MSG_TRUNC);
    EXPECT_EQ(r.outcome, ReadOutcome::Full);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(buffer[0], 'x');
    r = readOnce(p.ours, buffer, sizeof buffer);
    EXPECT_EQ(got(buffer, r), "ef");
}

std::atomic<int> interruptions{0};
void onInterrupt(int) {
    ++interruptions;
}

TEST(ReadStep, AReadCutBySignalsIsMadeAgainUntilTheBytesCome) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;  // no SA_RESTART: the blocked read fails with EINTR
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &before), 0);
    // A blocking socket, so that the read waits in the kernel while signals come.
    Pair p = unixPair(SOCK_STREAM);
    ReadResult r;
    uint8_t buffer[64];
    std::thread reader([&] {
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
        r = readOnce(p.ours, buffer, sizeof buffer);
    });
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        pthread_kill(reader.native_handle(), SIGUSR2);
    }
    std::this_thread::sleep_for(20ms);
    put(p.peer, "late");
    reader.join();
    sigaction(SIGUSR2, &before, nullptr);
    EXPECT_GT(interruptions.load(), 0);
    EXPECT_EQ(r.outcome, ReadOutcome::Short);
    EXPECT_EQ(got(buffer, r), "late");
}

}  // namespace
}  // namespace tapcat::sink
