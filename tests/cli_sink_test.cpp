// The sink under load and at its end, over real loopback sockets and pipes: thousands of
// connections, a flooding sender beside slow ones, a stdout nobody reads, output that must not
// wait, log lines among documents, stops by signal and standard descriptors that are closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client.hpp"
#include "io/output.hpp"
#include "process.hpp"
#include "scanner/split.hpp"

using namespace tapcat;
using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

const std::string kStdinLine = "*** Reading from stdin (use '-l :2222' to listen on a port)\n";
// A frame whose message ends inside a field: it fails conversion.
const std::string kBad = hex("00 02 ff ff");

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string& sample() {
    static const std::string bytes = readFile(sourcePath("examples/sample.tapcat"));
    return bytes;
}

// The frames of a recording, each with its prefix.
std::vector<std::string> framesOf(const std::string& recording) {
    std::vector<std::string> frames;
    for (size_t pos = 0; pos + 2 <= recording.size();) {
        size_t size = 2 + (size_t(uint8_t(recording[pos])) << 8 | uint8_t(recording[pos + 1]));
        frames.push_back(recording.substr(pos, size));
        pos += size;
    }
    return frames;
}

std::string joined(const std::vector<std::string>& args) {
    std::string text = "tapcat";
    for (auto& a : args) text += " " + a;
    return text;
}

// How a run ended, for failure messages: its status and the end of its stderr (where a
// sanitizer's report would be).
std::string ended(const Outcome& o) {
    const size_t keep = 3000;
    return "status " + std::to_string(o.status) + ", signal " + std::to_string(o.signal) +
           ", stderr ending:\n" + o.err.substr(o.err.size() - std::min(o.err.size(), keep));
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Frame `seq` of connection `conn` for the raw (-b) runs, `size` bytes of payload: its identity
// first, then a filler byte that differs from the neighbouring frames', so that a frame cut
// short, doubled or spliced with another does not pass for one that was sent.
std::string tagged(int conn, int seq, size_t size) {
    char head[32];
    int n = std::snprintf(head, sizeof head, "c%06dn%06d.", conn, seq);
    std::string payload(head, size_t(n));
    if (size > payload.size())
        payload.append(size - payload.size(), char('a' + (conn * 7 + seq) % 26));
    return frame(payload);
}

// The frame a sender sent as its `seq`th on connection `conn`, or "" past its last one.
using Sent = std::function<std::string(int conn, int seq)>;

// Cuts a raw recording into frames as it arrives and checks each against what was sent: for
// every connection, frame after frame in order, each whole and exactly once.
class RecordingCheck {
  public:
    RecordingCheck(int connections, Sent sent) : next_(size_t(connections), 0), sent_(sent) {}

    void feed(const std::string& bytes) {
        rest_ += bytes;
        size_t pos = 0;
        while (rest_.size() - pos >= 2) {
            size_t size = 2 + (size_t(uint8_t(rest_[pos])) << 8 | uint8_t(rest_[pos + 1]));
            if (rest_.size() - pos < size) break;
            take(std::string_view(rest_).substr(pos, size));
            pos += size;
        }
        rest_.erase(0, pos);
    }

    // Frames of `conn` seen so far.
    int frames(int conn) const { return next_[size_t(conn)]; }
    // Connections that gave fewer than `sent` frames (the ones the generator knows).
    std::string missing() const {
        std::string text;
        for (size_t c = 0; c < next_.size(); ++c) {
            if (!sent_(int(c), next_[c]).empty() && text.size() < 400)
                text += " c" + std::to_string(c) + ":" + std::to_string(next_[c]);
        }
        return text;
    }
    // Bytes of a frame cut short at the end of the recording.
    size_t torn() const { return rest_.size(); }
    const std::string& errors() const { return errors_; }
    size_t total() const { return total_; }

  private:
    void take(std::string_view f) {
        ++total_;
        int conn = -1, seq = -1;
        std::string_view head = f.substr(2, 15);
        if (head.size() == 15 && head[0] == 'c' && head[7] == 'n' && head[14] == '.') {
            std::from_chars(head.data() + 1, head.data() + 7, conn);
            std::from_chars(head.data() + 8, head.data() + 14, seq);
        }
        if (conn < 0 || size_t(conn) >= next_.size() || seq < 0) {
            error("a frame nobody sent: " + std::string(f.substr(0, 24)));
            return;
        }
        int& next = next_[size_t(conn)];
        if (seq != next) {
            error("connection " + std::to_string(conn) + ": frame " + std::to_string(seq) +
                  " where " + std::to_string(next) + " was due");
        } else if (f != sent_(conn, seq)) {
            error("connection " + std::to_string(conn) + ": frame " + std::to_string(seq) +
                  " is not the one sent");
        }
        next = std::max(next, seq + 1);
    }
    void error(const std::string& text) {
        if (++errorCount_ <= 10) errors_ += text + "\n";
    }

    std::vector<int> next_;
    Sent sent_;
    std::string rest_;
    std::string errors_;
    int errorCount_ = 0;
    size_t total_ = 0;
};

// Sends the streams of many connections from a thread of its own over non-blocking sockets, as
// fast as the sink takes them, so that senders the sink holds back never hold up the test.
class Pusher {
  public:
    Pusher(std::vector<int> fds, Sent sent)
        : fds_(std::move(fds)), sent_(std::move(sent)), thread_([this] { run(); }) {}
    ~Pusher() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t bytes() const { return bytes_; }
    bool finished() const { return finished_; }
    bool failed() const { return failed_; }

    // Waits until every stream is sent or the sink takes no more for a while.
    void waitUntilStalled(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t last = size_t(-1);
        while (!finished_ && bytes_ != last && std::chrono::steady_clock::now() < deadline) {
            last = bytes_;
            std::this_thread::sleep_for(200ms);
        }
    }

  private:
    void run() {
        struct Stream {
            std::string frame;
            size_t pos = 0;
            int seq = 0;
        };
        std::vector<Stream> streams(fds_.size());
        for (size_t i = 0; i < fds_.size(); ++i) streams[i].frame = sent_(int(i), 0);
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        while (!stop_) {
            polled.clear();
            which.clear();
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (streams[i].frame.empty()) continue;
                polled.push_back({fds_[i], POLLOUT, 0});
                which.push_back(i);
            }
            if (polled.empty()) break;
            if (poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (size_t k = 0; k < polled.size(); ++k) {
                if (!polled[k].revents) continue;
                Stream& s = streams[which[k]];
                while (!s.frame.empty()) {
                    ssize_t n = send(fds_[which[k]], s.frame.data() + s.pos, s.frame.size() - s.pos,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0) {
                        if (errno == EAGAIN || errno == EINTR) break;
                        failed_ = true;
                        s.frame.clear();
                        break;
                    }
                    s.pos += size_t(n);
                    bytes_ += size_t(n);
                    if (s.pos == s.frame.size()) {
                        s.frame = sent_(int(which[k]), ++s.seq);
                        s.pos = 0;
                    }
                }
            }
        }
        finished_ = !failed_ && std::all_of(streams.begin(), streams.end(),
                                            [](const Stream& s) { return s.frame.empty(); });
    }

    std::vector<int> fds_;
    Sent sent_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    std::atomic<size_t> bytes_{0};
    std::thread thread_;
};

// `tapcat -l 127.0.0.1:0 <args>` and the port it listens on.
struct Sink {
    explicit Sink(std::vector<std::string> args, const RunOptions& options = {})
        : process(withListen(std::move(args)), options) {
        ready = process.waitForErr("*** Listening on ");
        port = ready ? listeningPort(process.pid()) : 0;
        ready = ready && port != 0;
    }
    static std::vector<std::string> withListen(std::vector<std::string> args) {
        args.insert(args.begin(), {"-l", "127.0.0.1:0"});
        return args;
    }
    // Connects `count` clients and waits until the sink has logged every one: a sink whose
    // output is blocked may no longer accept, and the tests want them all taken first.
    [[nodiscard]] bool connect(int count, std::vector<std::unique_ptr<Client>>& clients) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            if (!clients.back()->connected) return false;
        }
        for (auto& c : clients) {
            if (!process.waitForErr("from 127.0.0.1:" + std::to_string(c->localPort) + "\n"))
                return false;
        }
        return true;
    }
    Running process;
    bool ready = false;
    int port = 0;
};

std::vector<int> fdsOf(const std::vector<std::unique_ptr<Client>>& clients) {
    std::vector<int> fds;
    for (auto& c : clients) fds.push_back(c->fd());
    return fds;
}

// Raises this process's descriptor limit to its hard limit (the sink inherits it) and returns
// how many of `wanted` connections fit in it, this end of each counted here.
int connectionsWithinLimit(int wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    return int(std::min<rlim_t>(rlim_t(wanted), limit.rlim_cur > 100 ? limit.rlim_cur - 100 : 0));
}

TEST(SinkLoad, EveryWholeFrameOfThousandsOfConnectionsArrivesOnceAndInOrder) {
    const int connections = connectionsWithinLimit(2000);
    ASSERT_GE(connections, 500) << "too few descriptors allowed";
    std::mt19937 random(20240131);
    auto between = [&](size_t low, size_t high) {
        return std::uniform_int_distribution<size_t>(low, high)(random);
    };
    // Several frames per connection; every fourth ends in a piece of one more frame, which
    // its sender cuts off by closing.
    std::vector<std::vector<std::string>> frames(static_cast<size_t>(connections));
    std::vector<std::string> streams(static_cast<size_t>(connections));
    size_t whole = 0;
    for (int c = 0; c < connections; ++c) {
        int count = int(between(2, 6));
        for (int s = 0; s < count; ++s) {
            frames[size_t(c)].push_back(tagged(c, s, between(15, 300)));
            streams[size_t(c)] += frames[size_t(c)].back();
            whole += frames[size_t(c)].back().size();
        }
        if (c % 4 == 0) {
            std::string cut = tagged(c, count, between(15, 300));
            streams[size_t(c)] += cut.substr(0, between(1, cut.size() - 1));
        }
    }

    Sink sink({"-b"});
    ASSERT_TRUE(sink.ready) << sink.process.err();
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < connections; ++c) {
        clients.push_back(std::make_unique<Client>(sink.port));
        ASSERT_TRUE(clients.back()->connected) << c;
    }
    // One write of random size per connection per round: the sink holds a partial frame of
    // nearly every connection at once.
    std::vector<size_t> done(size_t(connections), 0);
    for (bool more = true; more;) {
        more = false;
        for (size_t c = 0; c < size_t(connections); ++c) {
            size_t n = std::min(between(1, 120), streams[c].size() - done[c]);
            if (n == 0) continue;
            ASSERT_TRUE(clients[c]->send(streams[c].substr(done[c], n))) << c;
            done[c] += n;
            more = true;
        }
    }
    clients.clear();

    ASSERT_TRUE(sink.process.waitForOutBytes(whole, 60s))
        << sink.process.out().size() << " of " << whole;
    // A frame too many would come right behind the others.
    std::this_thread::sleep_for(200ms);
    // Each connection logged once, and nothing about the pieces cut off.
    const std::string err = stripLogDates(sink.process.err());
    EXPECT_EQ(occurrences(err, "*** Connection from 127.0.0.1:"), size_t(connections));
    // Those, the listening line and the recording line.
    EXPECT_EQ(occurrences(err, "\n"), size_t(connections) + 2) << err.substr(0, 2000);
    Outcome o = sink.process.stop();
    RecordingCheck check(connections, [&](int c, int s) {
        return size_t(s) < frames[size_t(c)].size() ? frames[size_t(c)][size_t(s)] : "";
    });
    check.feed(o.out);
    EXPECT_EQ(check.errors(), "");
    EXPECT_EQ(check.missing(), "");
    EXPECT_EQ(check.torn(), 0u);
    EXPECT_EQ(o.out.size(), whole);
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
}

TEST(SinkLoad, SlowSendersGetThroughWhileAnotherFloods) {
    constexpr int kSlow = 100, kRounds = 3, kFlood = kSlow;
    auto sent = [](int c, int s) -> std::string {
        if (c == kFlood) return tagged(c, s, 60000);
        return s < kRounds ? tagged(c, s, size_t(20 + c)) : "";
    };
    Sink sink({"-b"});
    ASSERT_TRUE(sink.ready) << sink.process.err();
    std::vector<std::unique_ptr<Client>> clients;
    ASSERT_TRUE(sink.connect(kSlow + 1, clients)) << sink.process.err();
    RecordingCheck check(kSlow + 1, sent);
    // The last connection floods from a thread for the whole test.
    Pusher flood({clients[kFlood]->fd()}, [&](int, int s) { return sent(kFlood, s); });
    auto readFor = [&](std::chrono::milliseconds span, const std::function<bool()>& enough) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (!enough() && !sink.process.outEnded() && std::chrono::steady_clock::now() < until)
            check.feed(sink.process.takeOut());
    };
    readFor(20s, [&] { return check.frames(kFlood) >= 20; });
    ASSERT_GE(check.frames(kFlood), 20) << sink.process.err();

    const int floodBefore = check.frames(kFlood);
    for (int round = 0; round < kRounds; ++round) {
        for (int c = 0; c < kSlow; ++c) ASSERT_TRUE(clients[size_t(c)]->send(sent(c, round)));
        readFor(50ms, [] { return false; });
    }
    auto slowDone = [&] {
        for (int c = 0; c < kSlow; ++c) {
            if (check.frames(c) < kRounds) return false;
        }
        return true;
    };
    readFor(30s, slowDone);
    // Every slow frame came through while the flood went on and kept getting through too.
    EXPECT_TRUE(slowDone()) << check.missing();
    EXPECT_FALSE(flood.failed());
    EXPECT_GT(check.frames(kFlood), floodBefore);
    flood.stop();
    EXPECT_EQ(check.errors(), "");
    Outcome o = sink.process.stop();
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
}

// A sink whose stdout nobody reads, with 100 connections pushing 2 MB each from a thread
// until the sink takes no more.
struct BackedUpSink {
    static constexpr int kConnections = 100, kFrames = 100;
    static constexpr size_t kPayload = 20000;
    static std::string sent(int c, int s) { return s < kFrames ? tagged(c, s, kPayload) : ""; }

    explicit BackedUpSink(const RunOptions& options = {}) : sink({"-b"}, options) {
        ready = sink.ready && sink.connect(kConnections, clients);
        if (!ready) return;
        sink.process.pauseOut();
        pusher = std::make_unique<Pusher>(fdsOf(clients), sent);
        pusher->waitUntilStalled();
    }
    Sink sink;
    bool ready = false;
    std::vector<std::unique_ptr<Client>> clients;
    std::unique_ptr<Pusher> pusher;
};

TEST(SinkLoad, ABlockedStdoutHoldsSendersBackNotMemory) {
    BackedUpSink backed;
    ASSERT_TRUE(backed.ready) << backed.sink.process.err();
    Running& sink = backed.sink.process;
    const size_t total = size_t(BackedUpSink::kConnections) * BackedUpSink::kFrames *
                         BackedUpSink::sent(0, 0).size();
    const long pausedPeak = statusKiB(sink.pid(), "VmHWM");
    ASSERT_GT(pausedPeak, 0);
    sink.resumeOut();
    RecordingCheck check(BackedUpSink::kConnections, BackedUpSink::sent);
    // Read until every frame is in, the output ends, or it stops coming for long.
    auto lastNews = std::chrono::steady_clock::now();
    while (check.total() < size_t(BackedUpSink::kConnections) * BackedUpSink::kFrames &&
           !sink.outEnded() && std::chrono::steady_clock::now() - lastNews < 10s) {
        std::string news = sink.takeOut();
        if (!news.empty()) lastNews = std::chrono::steady_clock::now();
        check.feed(news);
    }
    const long peak = statusKiB(sink.pid(), "VmHWM");
    backed.pusher->stop();
    Outcome o = sink.stop();
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
    check.feed(o.out);
    EXPECT_TRUE(backed.pusher->finished());
    EXPECT_EQ(check.errors(), "");
    EXPECT_EQ(check.missing(), "");
    EXPECT_EQ(check.torn(), 0u);
    // What waited was twice the bound. Once the output flows, the sanitizers' quarantine of
    // freed buffers is no measure of the program's own memory.
    EXPECT_LT(pausedPeak, 100 * 1024) << "KiB while " << total << " bytes waited";
    if (!kSanitized) {
        EXPECT_LT(peak, 100 * 1024) << "KiB";
    }
    RecordProperty("PeakKiBWhileBlocked", std::to_string(pausedPeak));
    RecordProperty("PeakKiB", std::to_string(peak));
}

TEST(SinkOutput, OneFrameOnAnInputLeftOpenIsWrittenAtOnce) {
    const std::string first = framesOf(sample())[0];
    const std::vector<std::vector<std::string>> modes = {{"-L"}, {}, {"-b"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(joined(mode));
        const std::string expected = run(mode, first).out;
        ASSERT_FALSE(expected.empty());
        {
            Sink sink(mode);
            ASSERT_TRUE(sink.ready) << sink.process.err();
            Client open(sink.port);
            open.send(first);
            EXPECT_TRUE(sink.process.waitForOutBytes(expected.size())) << "listening";
            EXPECT_EQ(sink.process.out(), expected);
        }
        {
            RunOptions piped;
            piped.pipeStdin = true;
            Running filter(mode, piped);
            ASSERT_EQ(filter.sendInput(first), first.size());
            EXPECT_TRUE(filter.waitForOutBytes(expected.size())) << "stdin";
            EXPECT_EQ(filter.out(), expected);
        }
    }
}

// Documents have no date prefix: stripLogDates marks each of their lines with "!!".
std::string markedDocuments(const std::string& documents) {
    return stripLogDates(documents);
}

TEST(SinkOutput, LogLinesComeBetweenTheDocumentsAroundThem) {
    const std::vector<std::string> frames = framesOf(sample());
    RunOptions merged;
    merged.mergeStderr = true;

    Running sink({"-l", "127.0.0.1:0", "-L"}, merged);
    ASSERT_TRUE(sink.waitForOut("*** Listening on ")) << sink.out();
    const int port = listeningPort(sink.pid());
    Client a(port);
    a.send(frames[0]);
    const std::string first = run({"-L"}, frames[0]).out;
    ASSERT_TRUE(sink.waitForOut(first)) << sink.out();
    Client b(port);
    b.send(kBad);
    const std::string closed =
        "*** Closed connection from 127.0.0.1:" + std::to_string(b.localPort) + ": offset " +
        std::to_string(frames[0].size()) + ": unexpected EOF: 4 bytes: pb data: ff ff\n";
    ASSERT_TRUE(sink.waitForOut(closed)) << sink.out();
    a.send(frames[1]);
    // The second document's offset counts the bad frame.
    std::string second = run({"-L"}, frames[1]).out;
    const size_t at = second.find("\"_offset\":0,");
    ASSERT_NE(at, std::string::npos) << second;
    second.replace(at, 12, "\"_offset\":" + std::to_string(frames[0].size() + kBad.size()) + ",");
    ASSERT_TRUE(sink.waitForOut(second)) << sink.out();
    EXPECT_EQ(stripLogDates(sink.out()),
              "*** Listening on 127.0.0.1:0\n"
              "*** Connection from 127.0.0.1:" +
                  std::to_string(a.localPort) + "\n" + markedDocuments(first) +
                  "*** Connection from 127.0.0.1:" + std::to_string(b.localPort) + "\n" + closed +
                  markedDocuments(second));

    // Standard input: every document of the frames before the bad one, then the fatal line.
    const std::string input = repeated(sample(), 20);
    Outcome o = run({"-L"}, input + kBad, merged);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(stripLogDates(o.out), kStdinLine + markedDocuments(run({"-L"}, input).out) +
                                        "offset " + std::to_string(input.size()) +
                                        ": unexpected EOF: 4 bytes: pb data: ff ff\n");
}

// Connections send all their frames (which fit in the kernel's buffers) while the sink's
// stdout is not read, half of them stay open, then `sig` arrives.
void checkStopWritesEveryFrameAtHand(int sig, int connections, int frames, size_t payload) {
    auto sent = [=](int c, int s) { return s < frames ? tagged(c, s, payload) : std::string(); };
    Sink sink({"-b"});
    ASSERT_TRUE(sink.ready) << sink.process.err();
    std::vector<std::unique_ptr<Client>> clients;
    ASSERT_TRUE(sink.connect(connections, clients)) << sink.process.err();
    sink.process.pauseOut();
    for (int c = 0; c < connections; ++c) {
        for (int s = 0; s < frames; ++s) ASSERT_TRUE(clients[size_t(c)]->send(sent(c, s)));
    }
    // A stop waits neither for senders that stay connected nor for those that have gone.
    for (size_t c = 0; c < clients.size(); c += 2) clients[c]->closeNow();
    ASSERT_TRUE(sink.process.waitForFullOut()) << sink.process.outPending();
    kill(sink.process.pid(), sig);
    Outcome o = sink.process.stop(false);
    EXPECT_EQ(o.signal, sig) << ended(o);
    RecordingCheck check(connections, sent);
    check.feed(o.out);
    EXPECT_EQ(check.errors(), "");
    EXPECT_EQ(check.missing(), "");
    EXPECT_EQ(check.torn(), 0u);
}

TEST(SinkStop, AStopWritesEveryFrameAtHandThenEndsByTheSignal) {
    {
        SCOPED_TRACE("SIGTERM");
        checkStopWritesEveryFrameAtHand(SIGTERM, 100, 10, 2000);
    }
    {
        SCOPED_TRACE("SIGINT");
        checkStopWritesEveryFrameAtHand(SIGINT, 10, 8, 2000);
    }
}

TEST(SinkStop, AStopDuringALargeWriteLeavesWholeFramesOnly) {
    constexpr int kFrames = 8;
    auto sent = [](int c, int s) { return s < kFrames ? tagged(c, s, 65000) : std::string(); };
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listening" : "stdin");
        RunOptions options;
        options.pipeStdin = !listening;
        // The program grows its stdout pipe to 256 KiB, less than the eight frames of 65,000 bytes
        // it has to write: the write in progress has put part of a frame in it.
        options.stdoutPipeSize = 4096;
        std::unique_ptr<Sink> sink;
        std::unique_ptr<Running> filter;
        std::vector<std::unique_ptr<Client>> clients;
        std::unique_ptr<Pusher> pusher;
        Running* process = nullptr;
        if (listening) {
            sink = std::make_unique<Sink>(std::vector<std::string>{"-b"}, options);
            ASSERT_TRUE(sink->ready && sink->connect(4, clients)) << sink->process.err();
            process = &sink->process;
            process->pauseOut();
            pusher = std::make_unique<Pusher>(fdsOf(clients), sent);
        } else {
            filter = std::make_unique<Running>(std::vector<std::string>{"-b"}, options);
            process = filter.get();
            process->pauseOut();
            std::string input;
            for (int s = 0; s < kFrames; ++s) input += sent(0, s);
            // As much as the program and its stdin pipe take while its stdout is full.
            process->sendInput(input, 300ms);
        }
        ASSERT_TRUE(process->waitForFullOut()) << process->outPending();
        kill(process->pid(), SIGTERM);
        Outcome o = process->stop(false);
        EXPECT_EQ(o.signal, SIGTERM) << ended(o);
        RecordingCheck check(listening ? 4 : 1, sent);
        check.feed(o.out);
        EXPECT_EQ(check.errors(), "");
        EXPECT_EQ(check.torn(), 0u);
        EXPECT_GE(check.total(), 1u);
    }
}

TEST(SinkStop, ASecondSignalEndsTheStopOnceTheWriteInProgressIsDone) {
    RunOptions onePage;
    onePage.stdoutPipeSize = 4096;
    BackedUpSink backed(onePage);
    ASSERT_TRUE(backed.ready) << backed.sink.process.err();
    Running& sink = backed.sink.process;
    const size_t atHand = backed.pusher->bytes();
    ASSERT_TRUE(sink.waitForFullOut());
    kill(sink.pid(), SIGTERM);
    // Long enough for the first signal to be taken on its own.
    std::this_thread::sleep_for(100ms);
    kill(sink.pid(), SIGTERM);
    Outcome o = sink.stop(false);
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
    RecordingCheck check(BackedUpSink::kConnections, BackedUpSink::sent);
    check.feed(o.out);
    EXPECT_EQ(check.errors(), "");
    EXPECT_EQ(check.torn(), 0u);
    // Far from all that was at hand: the second signal cut the stop short.
    EXPECT_LT(o.out.size(), atHand / 2);
}

TEST(SinkStop, StandardInputConvertsEveryFrameSentBeforeTheSignal) {
    const std::vector<std::vector<std::string>> modes = {{"-L"}, {}};
    for (const auto& mode : modes) {
        // Behind: the documents fill the stdout pipe, even as large as the program grows it,
        // which nobody reads when the signal comes. The input is read whole before that: it
        // fits in the pipe and in one read, and what a stopped filter has not read it leaves.
        for (bool behind : {false, true}) {
            SCOPED_TRACE(joined(mode) + (behind ? ", behind" : ""));
            const std::string input = behind ? repeated(sample(), 16) : sample();
            ASSERT_LE(input.size(), scanner::kMaxFrameSize);
            const std::string expected = run(mode, input).out;
            ASSERT_GT(expected.size(), behind ? OutputBuffer::kPipeBytes / 2 : 0);
            RunOptions piped;
            piped.pipeStdin = true;
            Running filter(mode, piped);
            if (behind) filter.pauseOut();
            ASSERT_EQ(filter.sendInput(input), input.size());
            if (behind) {
                ASSERT_TRUE(filter.waitForFullOut());
            } else {
                ASSERT_TRUE(filter.waitForOutBytes(expected.size()));
            }
            kill(filter.pid(), SIGTERM);
            Outcome o = filter.stop(false);
            EXPECT_EQ(o.signal, SIGTERM) << ended(o);
            EXPECT_TRUE(o.out == expected)
                << o.out.size() << " bytes written of " << expected.size() << "; " << ended(o);
        }
    }
}

TEST(SinkDescriptors, AClosedStderrSendsNothingBackToSenders) {
    const std::vector<std::string> frames = framesOf(sample());
    RunOptions noStderr;
    noStderr.closeStderr = true;
    Running sink({"-l", "127.0.0.1:0", "-L"}, noStderr);
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        std::this_thread::sleep_for(20ms);
        port = listeningPort(sink.pid());
    }
    ASSERT_NE(port, 0);
    // Every kind of log line: connections, one that leaves, one closed for a bad frame.
    Client good(port), bad(port);
    Client(port).closeNow();
    good.send(frames[0]);
    ASSERT_TRUE(sink.waitForOutLines(1));
    bad.send(kBad);
    EXPECT_EQ(bad.received(10s), "");
    EXPECT_TRUE(bad.peerClosed);
    good.send(frames[1]);
    ASSERT_TRUE(sink.waitForOutLines(2));
    EXPECT_EQ(good.received(300ms), "");
    EXPECT_FALSE(good.peerClosed);
    Outcome o = sink.stop();
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
}

TEST(SinkDescriptors, AClosedStdoutIsAFatalWriteAndSendsNothingBack) {
    const std::string first = framesOf(sample())[0];
    const std::string fatal = "write /dev/stdout: bad file descriptor\n";
    RunOptions noStdout;
    noStdout.closeStdout = true;
    const std::vector<std::vector<std::string>> modes = {{"-L"}, {"-b"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(joined(mode));
        Outcome o = run(mode, first, noStdout);
        EXPECT_EQ(o.status, 1);
        std::string err = stripLogDates(o.err);
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), kStdinLine.size() + fatal.size())),
                  kStdinLine + fatal);

        Sink sink(mode, noStdout);
        ASSERT_TRUE(sink.ready) << sink.process.err();
        Client c(sink.port);
        c.send(first);
        // The program ends, which ends the connection, and nothing came back on it.
        EXPECT_EQ(c.received(10s), "");
        EXPECT_TRUE(c.peerClosed);
        o = sink.process.stop(false);
        EXPECT_EQ(o.status, 1);
        err = stripLogDates(o.err);
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), fatal.size())), fatal) << err;
    }
}

TEST(SinkDescriptors, AClosedStdinIsAnEmptyInput) {
    RunOptions noStdin;
    noStdin.closeStdin = true;
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"-b"}}) {
        Outcome o = run(mode, "", noStdin);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "");
        std::string err = stripLogDates(o.err);
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), kStdinLine.size())), kStdinLine);
        EXPECT_EQ(err.find("!!"), std::string::npos) << err;
    }
}

}  // namespace
