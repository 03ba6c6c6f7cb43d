// The sink's stop over real loopback connections and real signals, each in a process of its own
// (a stop is once per process): the drain queues what the kernel held at the stop and nothing
// that came after it, and a hurried stop counts every byte received that it leaves unqueued.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/counters.hpp"
#include "io/signals.hpp"
#include "sink/listener.hpp"
#include "sink/loopback_testing.hpp"
#include "sink/queue.hpp"
#include "sink/queue_testing.hpp"

namespace tapcat {
namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) std::abort();
    return fd;
}

// Sends all of `bytes` and waits until the peer's kernel has them: what a stop then finds there.
void sendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    int queued = 0;
    while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) std::this_thread::sleep_for(1ms);
}

using testing::frame;

template <class Done>
void waitUntil(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("gave up waiting\n");
            std::fflush(stdout);
            _exit(2);
        }
        std::this_thread::sleep_for(2ms);
    }
}

// A sink in this process, told to stop by real signals, with a queue of one batch that the test
// empties only when it chooses: until then the sink reads nothing more, and what its
// connections sent stays in the kernel. It tells of its stop as it would a service manager.
struct StoppingSink {
    int notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FrameQueue queue{1};
    FrameTaker taker{queue};
    int port = 0;
    int log = -1;  // the reading end of the log, which is standard error

    StoppingSink() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0 || dup2(fds[1], STDERR_FILENO) < 0) std::abort();
        log = fds[0];
        const std::string name = "@tapcat-drain-test-" + std::to_string(getpid());
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path + 1, name.data() + 1, name.size() - 1);
        if (bind(notifyFd, reinterpret_cast<sockaddr*>(&un),
                 socklen_t(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
            std::abort();
        }
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        signals::install(signals::Hangup::GoesOn);
        port = startListener("127.0.0.1:0", queue);
    }

    // Until the log has said `text`.
    void waitForLog(const std::string& text) {
        std::string said;
        char bytes[4096];
        while (said.find(text) == std::string::npos) {
            pollfd p{log, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) _exit(2);
            ssize_t n = read(log, bytes, sizeof bytes);
            if (n <= 0) _exit(2);
            said.append(bytes, size_t(n));
        }
    }

    void waitForNotice(const std::string& notice) {
        char message[256];
        for (;;) {
            pollfd p{notifyFd, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) _exit(2);
            ssize_t n = recv(notifyFd, message, sizeof message, 0);
            if (n > 0 && std::string(message, size_t(n)) == notice) return;
        }
    }
};

// The log went to a pipe: a failure is said on standard output.
void passOrSay(const std::string& failure) {
    if (failure.empty()) _exit(0);
    std::printf("%s\n", failure.c_str());
    std::fflush(stdout);
    _exit(1);
}

void drainTakesWhatWasHeldAndNoMore() {
    StoppingSink sink;
    const int fd = connectTo(sink.port);
    std::vector<std::string> before;
    std::string bytes;
    for (int i = 0; i < 100; ++i) {
        before.push_back(frame(1000, char('a' + i % 26)));
        bytes += before.back();
    }
    sendAll(fd, bytes);
    // The queue is full: the rest of what was sent waits in the kernel.
    waitUntil([&] { return sink.queue.size() > 0; });
    raise(SIGTERM);
    sink.waitForNotice("STOPPING=1");
    // The counters come after the stop has noted what the kernel holds for each connection.
    raise(SIGUSR1);
    sink.waitForLog("*** Counters: ");
    // Sent once the stop has begun: not read, however long the drain goes on.
    const std::string after = frame(1000, 'Z');
    sendAll(fd, after + after);
    std::vector<std::string> got;
    while (std::optional<QueuedFrame> f = sink.taker.next()) {
        got.emplace_back(f->bytes.begin(), f->bytes.end());
    }
    passOrSay(got == before ? ""
                            : "frames queued: " + std::to_string(got.size()) + " of " +
                                  std::to_string(before.size()) + ", or not those sent before");
}

void hurriedStopCountsWhatItLeaves() {
    StoppingSink sink;
    // The start of a frame that the sink holds in its own memory.
    const int partial = connectTo(sink.port);
    sendAll(partial, frame(500, 'p').substr(0, 100));
    waitUntil([] { return counters().partialBytes.load() == 100; });
    // More whole frames than the queue takes: the rest waits in the sink's memory and the kernel.
    constexpr size_t kWhole = 100;
    const std::string whole = frame(1000, 'w');
    const int flood = connectTo(sink.port);
    std::string bytes;
    for (size_t i = 0; i < kWhole; ++i) bytes += whole;
    sendAll(flood, bytes);
    waitUntil([&] { return sink.queue.size() > 0; });
    raise(SIGTERM);
    sink.waitForNotice("STOPPING=1");
    raise(SIGTERM);
    const FrameQueue::Received r = sink.queue.receivedOnceClosed(30s);
    // Every byte received is in a frame queued or kept, or counted as bytes kept.
    const uint64_t accounted = r.frames * whole.size() + r.bytes;
    passOrSay(r.closed && accounted == kWhole * whole.size() + 100
                  ? ""
                  : "frames " + std::to_string(r.frames) + ", bytes " + std::to_string(r.bytes) +
                        ": " + std::to_string(accounted) + " bytes accounted for");
}

TEST(SinkDrain, TheDrainQueuesWhatTheKernelHeldAtTheStopAndNothingSentAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(drainTakesWhatWasHeldAndNoMore(), ::testing::ExitedWithCode(0), "");
}

TEST(SinkDrain, AHurriedStopCountsTheBytesItHoldsAndThoseLeftInTheKernel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hurriedStopCountsWhatItLeaves(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tapcat
