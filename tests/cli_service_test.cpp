// What the sink tells the people and the service manager that run it: the counters line on
// SIGUSR1, readiness and status on NOTIFY_SOCKET, and the listening sockets passed to it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

std::string sample() {
    std::ifstream in(sourcePath("examples/sample.tapcat"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends SIGUSR1 until the counters line holds `expected`; true when it did in time.
bool countersShow(Running& p, const std::string& expected) {
    for (int i = 0; i < 50; ++i) {
        kill(p.pid(), SIGUSR1);
        if (p.waitForErr(expected, 100ms)) return true;
    }
    return false;
}

TEST(Service, SigusrOneWritesTheCountersOfTheSink) {
    const std::string stream = sample();
    // An empty frame, skipped and counted, then a frame that does not convert.
    const std::string bad = hex("00 00 00 02 ff ff");
    Running sink({"-l", "127.0.0.1:0", "-L"});
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    const int port = listeningPort(sink.pid());
    {
        Client good(port), broken(port);
        ASSERT_TRUE(good.send(stream));
        ASSERT_TRUE(sink.waitForOutLines(24));
        ASSERT_TRUE(broken.send(bad));
        ASSERT_TRUE(sink.waitForErr("*** Closed connection from"));
    }
    const std::string out = sink.out();
    const std::string expected =
        "*** Counters: 24 documents written, " + std::to_string(stream.size() + bad.size() - 2) +
        " bytes in, " + std::to_string(out.size()) +
        " bytes out; connections: 2 accepted, 0 open, 0 holding a partial frame of 0 bytes, 1 "
        "closed for a bad frame, 0 closed for an incomplete frame, 0 closed to make room; 1 "
        "empty frames skipped; 0 frames queued; running for ";
    EXPECT_TRUE(countersShow(sink, expected)) << stripLogDates(sink.err());
    // The signal asks for a line; it neither ends the program nor changes its output.
    Outcome o = sink.stop();
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(o.out, out);
}

TEST(Service, SigusrOneWritesTheCountersOfStandardInput) {
    const std::string stream = sample();
    RunOptions piped;
    piped.pipeStdin = true;
    Running filter({"-b"}, piped);
    ASSERT_EQ(filter.sendInput(stream), stream.size());
    ASSERT_TRUE(filter.waitForOutBytes(stream.size()));
    const std::string n = std::to_string(stream.size());
    EXPECT_TRUE(countersShow(filter, "*** Counters: 24 frames written, " + n + " bytes in, " + n +
                                         " bytes out; running for "))
        << stripLogDates(filter.err());
    filter.closeInput();
    Outcome o = filter.stop(false);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, stream);
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
  public:
    NotifySocket() {
        path_ = "/tmp/tapcat-notify-" + std::to_string(getpid());
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        bound = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval wait{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    // The next message, or "" after ten seconds without one.
    std::string next() {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    const std::string& path() const { return path_; }
    bool bound = false;

  private:
    std::string path_;
    int fd_ = -1;
};

TEST(Service, TheServiceManagerHearsReadyStatusAndStopping) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound);
    RunOptions options;
    options.env = {"NOTIFY_SOCKET=" + manager.path()};
    Running sink({"-l", "127.0.0.1:0", "-L"}, options);
    ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next().rfind("STATUS=0 documents written, 0 bytes in, 0 bytes out; "
                                   "connections: 0 accepted, 0 open,",
                                   0),
              0u);
    EXPECT_EQ(sink.stop().signal, SIGTERM);
    // The status may come again before the stop is heard of.
    std::string last = manager.next();
    while (last.rfind("STATUS=", 0) == 0) last = manager.next();
    EXPECT_EQ(last, "STOPPING=1");
}

TEST(Service, AListeningSocketPassedByTheServiceManagerIsUsed) {
    if (!haveSocketActivation()) GTEST_SKIP() << "systemd-socket-activate is not installed";
    const int port = freePort();
    RunOptions passed;
    // It listens itself and starts tapcat with the socket at the first connection, as a
    // socket unit does.
    passed.wrapper = {"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port)};
    Running sink({"-l", ":2222", "-L"}, passed);
    ASSERT_TRUE(sink.waitForErr("Listening on 127.0.0.1:" + std::to_string(port))) << sink.err();
    const std::string stream = sample();
    {
        Client sender(port);
        ASSERT_TRUE(sender.connected);
        ASSERT_TRUE(sender.send(stream));
        ASSERT_TRUE(sink.waitForOutLines(24)) << sink.err();
    }
    // The -l text only names the socket: nothing was bound to it.
    const std::string err = stripLogDates(sink.err());
    EXPECT_NE(err.find("*** Listening on :2222\n*** Connection from 127.0.0.1:"), std::string::npos)
        << err;
    EXPECT_EQ(sink.out(), run({"-L"}, stream).out);
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

// A directory of its own for the Unix-domain sockets of one test, removed at the end.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/tapcat-service-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
};

// A Unix-domain stream connection to `path`, as a sender on the same machine makes it.
class UnixClient {
  public:
    explicit UnixClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UnixClient() { close(fd_); }
    bool send(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    bool connected = false;

  private:
    int fd_ = -1;
};

// The service manager passes the socket once a first connection comes; the wrapper says where
// it listens before that.
RunOptions activatedOn(const std::vector<std::string>& addresses) {
    RunOptions options;
    options.wrapper = {"systemd-socket-activate"};
    for (const std::string& a : addresses) {
        options.wrapper.push_back("-l");
        options.wrapper.push_back(a);
    }
    return options;
}

TEST(Service, AUnixDomainSocketPassedByTheServiceManagerIsServed) {
    if (!haveSocketActivation()) GTEST_SKIP() << "systemd-socket-activate is not installed";
    TempDir dir;
    const std::string path = dir.path + "/tap.sock";
    Running sink({"-l", ":2222", "-L"}, activatedOn({path}));
    ASSERT_TRUE(sink.waitForErr("Listening on " + path)) << sink.err();
    const std::string stream = sample();
    const std::string expected = run({"-L"}, stream).out;
    {
        UnixClient sender(path);
        ASSERT_TRUE(sender.connected);
        ASSERT_TRUE(sender.send(stream));
        ASSERT_TRUE(sink.waitForOutLines(occurrences(expected, "\n"))) << sink.err();
        // A frame that does not convert closes the connection, named the same way.
        ASSERT_TRUE(sender.send(hex("00 02 ff ff")));
        ASSERT_TRUE(sink.waitForErr("*** Closed connection from ")) << sink.err();
    }
    EXPECT_EQ(sink.out(), expected);
    // The connection is named by the socket and by the sender's process and user: its own
    // address has no name.
    const std::string peer =
        "unix:" + path + " pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
    const std::string err = stripLogDates(sink.err());
    EXPECT_NE(err.find("*** Listening on unix:" + path +
                       " (passed by the service manager)\n*** Connection from " + peer + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("*** Closed connection from " + peer + ": offset "), std::string::npos)
        << err;
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

TEST(Service, EveryListeningSocketPassedIsServed) {
    if (!haveSocketActivation()) GTEST_SKIP() << "systemd-socket-activate is not installed";
    TempDir dir;
    const std::string path = dir.path + "/tap.sock";
    const std::string tcp = "127.0.0.1:" + std::to_string(freePort());
    Running sink({"-l", ":2222", "-L"}, activatedOn({tcp, path}));
    ASSERT_TRUE(sink.waitForErr("Listening on " + path)) << sink.err();
    const std::string stream = sample();
    const std::string one = run({"-L"}, stream).out;
    const size_t lines = occurrences(one, "\n");
    {
        // Started by a connection to the second socket, and then read from both.
        UnixClient local(path);
        ASSERT_TRUE(local.connected);
        ASSERT_TRUE(sink.waitForErr("*** Connection from unix:")) << sink.err();
        Client remote(std::stoi(tcp.substr(tcp.find(':') + 1)));
        ASSERT_TRUE(remote.connected);
        ASSERT_TRUE(remote.send(stream));
        ASSERT_TRUE(sink.waitForOutLines(lines)) << sink.err();
        ASSERT_TRUE(local.send(stream));
        ASSERT_TRUE(sink.waitForOutLines(2 * lines)) << sink.err();
    }
    // As the two streams one after the other on standard input: offsets count the sink's input.
    EXPECT_EQ(sink.out(), run({"-L"}, stream + stream).out);
    // One line for each socket, in the order of the descriptors, each saying where it listens.
    const std::string err = stripLogDates(sink.err());
    EXPECT_NE(err.find("*** Listening on " + tcp +
                       " (passed by the service manager)\n*** Listening on unix:" + path +
                       " (passed by the service manager)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("*** Connection from 127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(sink.stop().signal, SIGTERM);
}

TEST(Service, APassedDescriptorThatDoesNotListenEndsTheProgram) {
    if (!haveSocketActivation()) GTEST_SKIP() << "systemd-socket-activate is not installed";
    TempDir dir;
    const std::string path = dir.path + "/tap.sock";
    // Descriptor 3 listens; descriptor 4, said to be passed as well, is a file.
    RunOptions options = activatedOn({path});
    for (const char* part : {"sh", "-c", "LISTEN_FDS=2 exec \"$0\" \"$@\" 4</dev/null"}) {
        options.wrapper.push_back(part);
    }
    Running sink({"-l", ":2222", "-L"}, options);
    ASSERT_TRUE(sink.waitForErr("Listening on " + path)) << sink.err();
    UnixClient starter(path);
    ASSERT_TRUE(starter.connected);
    Outcome o = sink.stop(false);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(stripLogDates(o.err).find(
                  "listen tcp: descriptor 4 that the service manager passed is not a listening "
                  "TCP or Unix-domain stream socket\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("*** Listening on"), std::string::npos) << o.err;
}

}  // namespace
