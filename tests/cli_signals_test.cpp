// Signals that lose nothing, or say what they lost, on the real binary: a hang-up that a sink
// shrugs off and a filter takes for a stop, and a hurried stop whose last line counts the frames
// it received and did not write, on one thread and on several, listening and reading stdin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

const std::string kHangupLine = "*** SIGHUP: nothing to reload; tapcat goes on (SIGTERM stops it)";

std::string ended(const Outcome& o) {
    const size_t keep = 3000;
    return "status " + std::to_string(o.status) + ", signal " + std::to_string(o.signal) +
           ", stderr ending:\n" + o.err.substr(o.err.size() - std::min(o.err.size(), keep));
}

// Frame `seq` of connection `conn`, `size` bytes of payload: its identity, then filler, so that
// a frame cut short or spliced with another does not pass for one that was sent.
std::string tagged(int conn, int seq, size_t size) {
    char head[32];
    int n = std::snprintf(head, sizeof head, "c%06dn%06d.", conn, seq);
    std::string payload(head, size_t(n));
    payload.append(size - payload.size(), char('a' + (conn * 7 + seq) % 26));
    return frame(payload);
}

// What a raw recording holds: for each connection the frames in order, each exactly as sent.
struct Recording {
    size_t frames = 0;
    size_t torn = 0;  // bytes of a frame cut short at the end
    std::string errors;
};
Recording checkRecording(const std::string& out, int connections, int framesEach, size_t payload) {
    Recording r;
    std::vector<int> next(size_t(connections), 0);
    size_t pos = 0;
    while (out.size() - pos >= 2) {
        const size_t size = 2 + (size_t(uint8_t(out[pos])) << 8 | uint8_t(out[pos + 1]));
        if (out.size() - pos < size) break;
        const std::string_view f = std::string_view(out).substr(pos, size);
        pos += size;
        ++r.frames;
        int conn = -1, seq = -1;
        std::sscanf(std::string(f.substr(2, 15)).c_str(), "c%6dn%6d.", &conn, &seq);
        if (conn < 0 || conn >= connections || seq != next[size_t(conn)] || seq >= framesEach ||
            f != tagged(conn, seq, payload)) {
            if (r.errors.size() < 300)
                r.errors += "unexpected frame " + std::string(f.substr(2, 15)) + "\n";
            continue;
        }
        ++next[size_t(conn)];
    }
    r.torn = out.size() - pos;
    return r;
}

// `tapcat -l 127.0.0.1:0 <args>` with `count` connections, each logged as accepted.
struct Sink {
    Sink(std::vector<std::string> args, int count, const RunOptions& options = {})
        : process(withListen(std::move(args)), options) {
        if (!process.waitForErr("*** Listening on ")) return;
        const int port = listeningPort(process.pid());
        if (port == 0) return;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            if (!clients.back()->connected) return;
        }
        for (auto& c : clients) {
            if (!process.waitForErr("from 127.0.0.1:" + std::to_string(c->localPort) + "\n"))
                return;
        }
        ready = true;
    }
    static std::vector<std::string> withListen(std::vector<std::string> args) {
        args.insert(args.begin(), {"-l", "127.0.0.1:0"});
        return args;
    }
    // Waits until the system has taken every byte sent from the senders' side: all of it is
    // acknowledged, in the sink or in the kernel's buffers for its connections.
    bool allAcknowledged() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (auto& c : clients) {
            int queued = 1;
            while (ioctl(c->fd(), SIOCOUTQ, &queued) == 0 && queued > 0) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(10ms);
            }
        }
        return true;
    }
    Running process;
    std::vector<std::unique_ptr<Client>> clients;
    bool ready = false;
};

// The counts of the hurried stop's line: frames, and the bytes that made no whole frame yet.
struct Lost {
    bool said = false;
    long long frames = -1;
    long long bytes = 0;
};
Lost lostLine(const std::string& err, const std::string& what) {
    static const std::regex line(
        R"(\*\*\* Stopped in a hurry: (\d+) frames (received|read) were not written(, nor (\d+) more bytes received)?\n)");
    std::smatch m;
    Lost lost;
    if (!std::regex_search(err, m, line) || m[2] != what) return lost;
    lost.said = true;
    lost.frames = std::stoll(m[1]);
    if (m[4].matched) lost.bytes = std::stoll(m[4]);
    return lost;
}

// Two SIGTERMs, the second once the first was taken alone.
void twoStops(pid_t pid) {
    kill(pid, SIGTERM);
    std::this_thread::sleep_for(100ms);
    kill(pid, SIGTERM);
}

// The bytes standard input's pipe holds that `pid` has not read, through a descriptor of our own
// for the same pipe.
size_t unreadInput(pid_t pid) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
    int waiting = -1;
    if (fd >= 0) ioctl(fd, FIONREAD, &waiting);
    if (fd >= 0) close(fd);
    return size_t(waiting);
}

TEST(Hangup, ASinkGoesOnAndItsStopWritesEveryFrameAtHand) {
    constexpr int kConnections = 20, kFrames = 10;
    constexpr size_t kPayload = 2000;
    Sink sink({"-b"}, kConnections);
    ASSERT_TRUE(sink.ready) << sink.process.err();
    // The reader falls behind: the frames wait in the sink's queue and the kernel's buffers.
    sink.process.pauseOut();
    for (int c = 0; c < kConnections; ++c) {
        for (int s = 0; s < kFrames; ++s) {
            ASSERT_TRUE(sink.clients[size_t(c)]->send(tagged(c, s, kPayload)));
        }
    }
    ASSERT_TRUE(sink.process.waitForFullOut());
    ASSERT_TRUE(sink.allAcknowledged());
    // The thread sanitizer runs a handler only once the call it landed in returns, and a hang-up
    // may land in the write that waits on the stalled reader: there the reader reads again first.
    if (kThreadSanitized) sink.process.resumeOut();
    // Hang-ups in a row, as a careless script or several rotations might send them.
    for (int i = 0; i < 20; ++i) {
        kill(sink.process.pid(), SIGHUP);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sink.process.waitForErr(kHangupLine)) << sink.process.err();
    EXPECT_FALSE(sink.process.waitForEnd(500ms)) << "a hang-up ended the sink";
    // It still takes what is sent after them.
    ASSERT_TRUE(sink.clients[0]->send(tagged(0, kFrames, kPayload)));
    ASSERT_TRUE(sink.allAcknowledged());
    kill(sink.process.pid(), SIGTERM);
    Outcome o = sink.process.stop(false);
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
    EXPECT_EQ(occurrences(o.err, "Sanitizer"), 0u) << ended(o);
    const Recording r = checkRecording(o.out, kConnections, kFrames + 1, kPayload);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.torn, 0u);
    EXPECT_EQ(r.frames, size_t(kConnections * kFrames + 1));
    // One line a second at most, however many come: a fraction of a second's worth gives one,
    // or a few on a machine slow enough to stretch them.
    const size_t lines = occurrences(o.err, kHangupLine);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << o.err;
}

TEST(Hangup, ReadingStandardInputItStopsAsSigtermDoes) {
    const std::string sample = fileBytes(sourcePath("examples/sample.tapcat"));
    std::string input;
    for (int i = 0; i < 40; ++i) input += sample;
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one thread" : "every CPU");
        RunOptions options;
        options.pipeStdin = true;
        options.cpus = cpus;
        options.env.push_back(threadsSetting(cpus != 1));
        Running filter({}, options);
        // Documents several times what the stdout pipe holds, which nobody reads at the signal:
        // the program holds many of them, and frames it has read but not converted.
        filter.pauseOut();
        const size_t in = filter.sendInput(input, 1s);
        ASSERT_TRUE(filter.waitForFullOut());
        kill(filter.pid(), SIGHUP);
        std::this_thread::sleep_for(100ms);
        // Stopping, it reads no more: every whole frame of what it read is written.
        const std::string read = input.substr(0, in - unreadInput(filter.pid()));
        Outcome o = filter.stop(false);
        EXPECT_EQ(o.signal, SIGHUP) << ended(o);
        EXPECT_EQ(occurrences(o.err, "Sanitizer"), 0u) << ended(o);
        const std::string expected = run({}, read).out;
        EXPECT_EQ(o.out.size(), expected.size());
        EXPECT_TRUE(o.out == expected);
    }
}

TEST(Hangup, LeftIgnoredByTheParentItStaysIgnored) {
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &before);
    RunOptions options;
    options.pipeStdin = true;
    Running filter({"-L"}, options);
    sigaction(SIGHUP, &before, nullptr);
    const std::string sample = fileBytes(sourcePath("examples/sample.tapcat"));
    ASSERT_EQ(filter.sendInput(sample), sample.size());
    const std::string expected = run({"-L"}, sample).out;
    ASSERT_TRUE(filter.waitForOutBytes(expected.size()));
    kill(filter.pid(), SIGHUP);
    EXPECT_FALSE(filter.waitForEnd(500ms)) << "SIGHUP under nohup ended the program";
    filter.closeInput();
    Outcome o = filter.stop(false);
    EXPECT_EQ(o.status, 0) << ended(o);
    EXPECT_EQ(occurrences(o.err, "Sanitizer"), 0u) << ended(o);
    EXPECT_EQ(o.out, expected);
}

// A sink whose reader does not read, holding frames everywhere: in the kernel's buffers, in its
// connections, on its queue, in the converting threads' batches and in its output buffer. Two
// SIGTERMs; then the reader reads again, the write in progress completes, and the program ends
// at once. Its last line counts, exactly, the frames it received and did not write.
struct Mode {
    const char* name;
    std::vector<std::string> args;
    int cpus;
};
const std::vector<Mode>& modes() {
    static const std::vector<Mode> all = {
        {"frames, one thread", {"-b"}, 0},
        {"documents, one thread", {"-L"}, 1},
        {"documents, every CPU", {"-L"}, 0},
    };
    return all;
}

// One valid frame of the sample, for documents: every frame the same size, so that the bytes
// the line counts are so many frames.
std::string oneSampleFrame() {
    const std::vector<std::string> frames =
        splitFrames(fileBytes(sourcePath("examples/sample.tapcat")));
    return frames.at(9);
}

struct Sent {
    int connections;
    int framesEach;
    std::string frameFor(const Mode& mode, int conn, int seq) const {
        return mode.args[0] == "-b" ? tagged(conn, seq, kPayload) : oneSampleFrame();
    }
    static constexpr size_t kPayload = 20000;
};

Sent sentFor(const Mode& mode) {
    // Each connection's part fits in the kernel's buffers for it; all of them together are far
    // more than the sink holds while its output is blocked.
    return mode.args[0] == "-b" ? Sent{60, 2} : Sent{30, 150};
}

// Whole records in the output: frames with -b, documents (one a line) with -L.
size_t written(const Mode& mode, const std::string& out, const Sent& sent, size_t* torn) {
    if (mode.args[0] == "-b") {
        const Recording r = checkRecording(out, sent.connections, sent.framesEach, Sent::kPayload);
        EXPECT_EQ(r.errors, "");
        *torn = r.torn;
        return r.frames;
    }
    const size_t lines = occurrences(out, "\n");
    *torn = out.empty() || out.back() == '\n' ? 0 : out.size() - out.rfind('\n') - 1;
    return lines;
}

TEST(HurriedStop, SaysExactlyHowManyFramesReceivedWereNotWritten) {
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        const Sent sent = sentFor(mode);
        RunOptions options;
        options.cpus = mode.cpus;
        options.env.push_back(threadsSetting(mode.cpus != 1));
        Sink sink(mode.args, sent.connections, options);
        ASSERT_TRUE(sink.ready) << sink.process.err();
        if (mode.args[0] != "-b") {
            // First a sender whose bad frame closes its connection, the frames after it in the
            // same segment dropped: none of them is among those not written.
            Client bad(listeningPort(sink.process.pid()));
            ASSERT_TRUE(bad.send(frame(std::string(40, '\xff')) + oneSampleFrame() +
                                 oneSampleFrame() + oneSampleFrame()));
            ASSERT_TRUE(sink.process.waitForErr(
                "*** Closed connection from 127.0.0.1:" + std::to_string(bad.localPort) + ": "))
                << sink.process.err();
            std::this_thread::sleep_for(100ms);
        }
        sink.process.pauseOut();
        size_t frameSize = 0;
        for (int c = 0; c < sent.connections; ++c) {
            std::string all;
            for (int s = 0; s < sent.framesEach; ++s) all += sent.frameFor(mode, c, s);
            frameSize = sent.frameFor(mode, c, 0).size();
            ASSERT_TRUE(sink.clients[size_t(c)]->send(all));
        }
        ASSERT_TRUE(sink.process.waitForFullOut());
        ASSERT_TRUE(sink.allAcknowledged());
        kill(sink.process.pid(), SIGTERM);
        // The reader takes a little: the drain reads more than the queue has room for, and the
        // connections keep whole frames.
        std::this_thread::sleep_for(100ms);
        sink.process.resumeOut();
        ASSERT_TRUE(sink.process.waitForOutBytes(sink.process.out().size() + 300000));
        sink.process.pauseOut();
        ASSERT_TRUE(sink.process.waitForFullOut());
        kill(sink.process.pid(), SIGTERM);
        std::this_thread::sleep_for(100ms);
        // The reader reads again: stop() reads to the end.
        Outcome o = sink.process.stop(false);
        EXPECT_EQ(o.signal, SIGTERM) << ended(o);
        EXPECT_EQ(occurrences(o.err, "Sanitizer"), 0u) << ended(o);
        size_t torn = 0;
        const size_t out = written(mode, o.out, sent, &torn);
        EXPECT_EQ(torn, 0u);
        const Lost lost = lostLine(o.err, "received");
        ASSERT_TRUE(lost.said) << o.err;
        EXPECT_EQ(lost.bytes % frameSize, 0u) << lost.bytes;
        const size_t total = size_t(sent.connections * sent.framesEach);
        EXPECT_EQ(size_t(lost.frames) + size_t(lost.bytes) / frameSize, total - out)
            << lost.frames << " frames and " << lost.bytes << " bytes said lost, " << out << " of "
            << total << " written";
        // Far from all: the second signal cut the stop short.
        EXPECT_LT(out, total / 2);
    }
}

// As above, but the reader never reads again: the stop gives the write in progress up. The
// records of that write that went out whole before it stalled are not among those said lost.
TEST(HurriedStop, GivingUpAStalledWriteItEndsAndSaysWhatItLeft) {
    if (kThreadSanitized) {
        GTEST_SKIP() << "under the thread sanitizer a signal that lands in a blocked write is "
                        "handled only when the write returns, and this one never does";
    }
    const Mode& mode = modes()[0];
    const Sent sent = sentFor(mode);
    Sink sink(mode.args, sent.connections);
    ASSERT_TRUE(sink.ready) << sink.process.err();
    sink.process.pauseOut();
    for (int c = 0; c < sent.connections; ++c) {
        for (int s = 0; s < sent.framesEach; ++s) {
            ASSERT_TRUE(sink.clients[size_t(c)]->send(sent.frameFor(mode, c, s)));
        }
    }
    ASSERT_TRUE(sink.process.waitForFullOut());
    ASSERT_TRUE(sink.allAcknowledged());
    twoStops(sink.process.pid());
    ASSERT_TRUE(sink.process.waitForEnd(20s)) << "a hurried stop waited on a stalled write";
    Outcome o = sink.process.stop(false);
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
    EXPECT_EQ(occurrences(o.err, "Sanitizer"), 0u) << ended(o);
    size_t torn = 0;
    const size_t out = written(mode, o.out, sent, &torn);
    const Lost lost = lostLine(o.err, "received");
    ASSERT_TRUE(lost.said) << o.err;
    const size_t frameSize = sent.frameFor(mode, 0, 0).size();
    const size_t total = size_t(sent.connections * sent.framesEach);
    const size_t said = size_t(lost.frames) + size_t(lost.bytes) / frameSize;
    EXPECT_EQ(said, total - out);
}

TEST(HurriedStop, ReadingStandardInputSaysHowManyFramesReadWereNotWritten) {
    const std::string one = oneSampleFrame();
    std::string input;
    for (int i = 0; i < 20000; ++i) input += one;
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one thread" : "every CPU");
        RunOptions options;
        options.pipeStdin = true;
        options.cpus = cpus;
        options.env.push_back(threadsSetting(cpus != 1));
        Running filter({"-L"}, options);
        filter.pauseOut();
        // As much as the program and its stdin pipe take while its stdout is full.
        const size_t in = filter.sendInput(input, 1s);
        ASSERT_TRUE(filter.waitForFullOut());
        kill(filter.pid(), SIGTERM);
        std::this_thread::sleep_for(100ms);
        // Stopping, it reads no more: what it read is final.
        const size_t unread = unreadInput(filter.pid());
        ASSERT_LE(unread, in);
        kill(filter.pid(), SIGTERM);
        std::this_thread::sleep_for(100ms);
        Outcome o = filter.stop(false);
        EXPECT_EQ(o.signal, SIGTERM) << ended(o);
        EXPECT_EQ(occurrences(o.err, "Sanitizer"), 0u) << ended(o);
        const size_t read = (in - unread) / one.size();
        const size_t out = occurrences(o.out, "\n");
        ASSERT_FALSE(o.out.empty());
        EXPECT_EQ(o.out.back(), '\n');
        const Lost lost = lostLine(o.err, "read");
        ASSERT_TRUE(lost.said) << o.err;
        EXPECT_EQ(size_t(lost.frames), read - out) << read << " read, " << out << " written";
        EXPECT_GT(lost.frames, 0);
    }
}

}  // namespace
