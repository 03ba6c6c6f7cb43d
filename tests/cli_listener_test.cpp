// The listener over real loopback sockets: many streams merged into one output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;

namespace {

// Starts `tapcat -l <addr> ...` and finds the port it listens on.
struct Listener {
    explicit Listener(std::vector<std::string> args, const RunOptions& options = {})
        : process(args, options) {
        ready = process.waitForErr("*** Listening on ");
        port = ready ? listeningPort(process.pid()) : 0;
    }
    Running process;
    bool ready = false;
    int port = 0;
};

std::string payload(char tag, int i) {
    return std::string(size_t(3 + i), tag) + char('0' + i);
}

TEST(Listener, MergesWholeFramesOfIPv4AndIPv6Clients) {
    Listener l({"-l", ":0", "-b"});
    ASSERT_TRUE(l.ready) << l.process.err();
    ASSERT_NE(l.port, 0);
    Client a(l.port, AF_INET), b(l.port, AF_INET6);
    ASSERT_TRUE(a.connected && b.connected);
    std::string expectedA, expectedB;
    for (int i = 0; i < 3; ++i) {
        std::string fa = frame(payload('a', i)), fb = frame(payload('b', i));
        expectedA += fa;
        expectedB += fb;
        // Split each frame across two writes so that readers see partial frames.
        a.send(fa.substr(0, 2));
        b.send(fb.substr(0, 3));
        a.send(fa.substr(2));
        b.send(fb.substr(3));
    }
    a.closeNow();
    b.closeNow();
    ASSERT_TRUE(l.process.waitForOutBytes(expectedA.size() + expectedB.size()));
    std::string out = l.process.out();
    // Cut the recording back into frames and sort them by client: each whole, each in order.
    std::string gotA, gotB;
    for (size_t pos = 0; pos < out.size();) {
        size_t n = 2 + (size_t(uint8_t(out[pos])) << 8 | uint8_t(out[pos + 1]));
        (out[pos + 2] == 'a' ? gotA : gotB) += out.substr(pos, n);
        pos += n;
    }
    EXPECT_EQ(gotA, expectedA);
    EXPECT_EQ(gotB, expectedB);
    std::string err = stripLogDates(l.process.err());
    EXPECT_NE(err.find("*** Listening on :0\n"), std::string::npos);
    EXPECT_NE(err.find("*** Connection from 127.0.0.1:" + std::to_string(a.localPort) + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("*** Connection from [::1]:" + std::to_string(b.localPort) + "\n"),
              std::string::npos)
        << err;
    Outcome o = l.process.stop();
    EXPECT_EQ(o.signal, SIGTERM);  // still running after every client left
}

TEST(Listener, SilentAndBrokenClientsDoNotDisturbLaterOnes) {
    Listener l({"-l", "127.0.0.1:0", "-b"});
    ASSERT_TRUE(l.ready) << l.process.err();
    {
        Client idle(l.port, AF_INET);
        ASSERT_TRUE(l.process.waitForErr(":" + std::to_string(idle.localPort) + "\n"));
    }
    {
        Client broken(l.port, AF_INET);
        broken.send(frame("first") + frame("second").substr(0, 4));
    }
    ASSERT_TRUE(l.process.waitForOutBytes(frame("first").size()));
    Client later(l.port, AF_INET);
    later.send(frame("later"));
    later.closeNow();
    ASSERT_TRUE(l.process.waitForOutBytes(frame("first").size() + frame("later").size()));
    Outcome o = l.process.stop();
    EXPECT_EQ(o.out, frame("first") + frame("later"));
    // Three connection lines and nothing about the broken frame.
    std::string err = stripLogDates(o.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1 + 1 + 3) << err;
}

TEST(Listener, FailuresAreFatalWithTheirTexts) {
    Listener first({"-l", ":0", "-b"});
    ASSERT_TRUE(first.ready);
    std::string port = std::to_string(first.port);
    struct Case {
        std::string addr;
        std::string text;
    } cases[] = {
        {"2222", "listen tcp: address 2222: missing port in address\n"},
        {"1:2:2222", "listen tcp: address 1:2:2222: too many colons in address\n"},
        {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use\n"},
        {":" + port, "listen tcp :" + port + ": bind: address already in use\n"},
        // A service name that no services database holds: no lookup leaves the machine.
        {"127.0.0.1:no-such-service-here",
         "listen tcp: address 127.0.0.1:no-such-service-here: "
         "unknown port\n"},
    };
    for (const auto& c : cases) {
        Outcome o = run({"-l", c.addr});
        EXPECT_EQ(o.status, 1) << c.addr;
        EXPECT_EQ(stripLogDates(o.err), c.text);
    }
}

TEST(Listener, AtTheDescriptorLimitTheIdlestConnectionsMakeRoomForNewOnes) {
    // With the descriptor limit this low, the fourth or fifth connection finds none left.
    RunOptions tight;
    tight.wrapper = {"prlimit", "--nofile=8:8"};
    Listener l({"-l", "127.0.0.1:0", "-b"}, tight);
    ASSERT_TRUE(l.ready) << l.process.err();
    // The first sender's frame is converted before the flood; it then holds nothing. A sender
    // accepted at the limit before its first bytes came is refused, and connects again.
    std::unique_ptr<Client> sender;
    bool served = false;
    for (int tries = 0; tries < 10 && !served; ++tries) {
        sender = std::make_unique<Client>(l.port, AF_INET);
        sender->send(frame("served"));
        served = l.process.waitForOutBytes(frame("served").size(), std::chrono::seconds(3));
    }
    ASSERT_TRUE(served) << l.process.err();
    Client& first = *sender;
    // Only a connection quiet for a moment may give way: one that has just sent may send again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<Client>(l.port, AF_INET));
    // The ones idle longest give their descriptors, so that every one is accepted in turn.
    const std::string reason =
        "(accept tcp 127.0.0.1:" + std::to_string(l.port) + ": accept: too many open files)\n";
    ASSERT_TRUE(l.process.waitForErr(reason)) << l.process.err();
    EXPECT_NE(l.process.err().find(" connections to make room for new ones: "), std::string::npos)
        << l.process.err();
    EXPECT_TRUE(first.received(std::chrono::milliseconds(2000)).empty());
    EXPECT_TRUE(first.peerClosed);

    // A sender that comes later is accepted and read. It too may be refused, accepted before its
    // first bytes came, and then connects again; while its connection stays open it waits.
    const size_t both = frame("served").size() + frame("later").size();
    bool laterServed = false;
    for (int tries = 0; tries < 10 && !laterServed; ++tries) {
        Client later(l.port, AF_INET);
        later.send(frame("later"));
        for (int waits = 0; waits < 10 && !laterServed; ++waits) {
            laterServed = l.process.waitForOutBytes(both, std::chrono::seconds(2));
            pollfd p{later.fd(), POLLIN, 0};
            if (!laterServed && poll(&p, 1, 0) != 0) break;
        }
    }
    ASSERT_TRUE(laterServed) << l.process.err();
    Outcome o = l.process.stop();
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(o.out, frame("served") + frame("later"));
    EXPECT_NE(stripLogDates(o.err).find("*** Closed "), std::string::npos);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t lines(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// Waits until the peer has closed the connection (a read sees the end or a reset).
bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) <= 0;
}

TEST(Listener, ABadFrameClosesOnlyItsConnection) {
    const std::string sample = readFile(sourcePath("examples/sample.tapcat"));
    const size_t perSample = lines(run({"-L"}, sample).out);
    ASSERT_GT(perSample, 0u);
    const std::string bad = hex("00 02 ff ff");
    Listener l({"-l", "127.0.0.1:0", "-L"});
    ASSERT_TRUE(l.ready) << l.process.err();

    // The first frame of all is bad: the exact line, and the connection is ended.
    Client first(l.port, AF_INET);
    first.send(bad);
    const std::string closed =
        "*** Closed connection from 127.0.0.1:" + std::to_string(first.localPort) +
        ": offset 0: unexpected EOF: 4 bytes: pb data: ff ff\n";
    ASSERT_TRUE(l.process.waitForErr(closed)) << l.process.err();
    EXPECT_TRUE(closedByPeer(first.fd()));

    // The failed frame still counts in the running offset.
    Client a(l.port, AF_INET);
    a.send(sample);
    ASSERT_TRUE(l.process.waitForOutLines(perSample)) << l.process.err();
    EXPECT_EQ(l.process.out().rfind("{\"_offset\":4,", 0), 0u) << l.process.out().substr(0, 80);

    // A bad frame followed by good ones from the same sender, between two good senders: the
    // sender's later frames are dropped, the others' all arrive.
    Client b(l.port, AF_INET), c(l.port, AF_INET);
    b.send(bad + sample);
    c.send(sample);
    a.send(sample);
    a.closeNow();
    c.closeNow();
    EXPECT_TRUE(closedByPeer(b.fd()));
    ASSERT_TRUE(l.process.waitForOutLines(3 * perSample)) << l.process.err();

    // And the sink still takes new senders.
    Client later(l.port, AF_INET);
    later.send(sample);
    later.closeNow();
    ASSERT_TRUE(l.process.waitForOutLines(4 * perSample)) << l.process.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Outcome o = l.process.stop();
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(lines(o.out), 4 * perSample);
    std::string err = stripLogDates(o.err);
    EXPECT_NE(err.find("*** Closed connection from 127.0.0.1:" + std::to_string(b.localPort) +
                       ": offset "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("!!"), std::string::npos) << err;
}

TEST(Listener, ALogReaderThatHasGoneDoesNotStopTheSink) {
    Listener l({"-l", "127.0.0.1:0", "-b"});
    ASSERT_TRUE(l.ready) << l.process.err();
    l.process.closeErr();
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        // Each connection writes a log line into the closed pipe.
        Client client(l.port, AF_INET);
        client.send(frame(payload('x', i)));
        expected += frame(payload('x', i));
        ASSERT_TRUE(l.process.waitForOutBytes(expected.size()));
    }
    Outcome o = l.process.stop();
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(o.out, expected);
}

}  // namespace
