// Standard output that fails or stops taking bytes: a file-size limit, a peer that resets, a
// full disk under the sink, and a stop while nobody reads. What is left behind holds whole
// records only, and a stop that cannot drain still ends when hurried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const std::string& sample() {
    static const std::string bytes = readFile(sourcePath("examples/sample.tapcat"));
    return bytes;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// Where each record of `output` ends: after each frame of a recording, or after each line of
// one-line documents.
std::vector<size_t> recordEnds(const std::string& output, bool frames) {
    std::vector<size_t> ends;
    for (size_t pos = 0; pos < output.size();) {
        if (frames) {
            if (pos + 2 > output.size()) break;
            pos += 2 + (size_t(uint8_t(output[pos])) << 8 | uint8_t(output[pos + 1]));
            if (pos > output.size()) break;
        } else {
            size_t nl = output.find('\n', pos);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        ends.push_back(pos);
    }
    return ends;
}

// The longest run of whole records of `output` that fits in `room` bytes.
std::string wholeRecordsWithin(const std::string& output, bool frames, size_t room) {
    size_t keep = 0;
    for (size_t end : recordEnds(output, frames)) {
        if (end <= room) keep = end;
    }
    return output.substr(0, keep);
}

std::string lastLine(const std::string& err) {
    std::string text = stripLogDates(err);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// A frame of `size` bytes in all whose payload says which it is.
std::string numbered(int n, size_t size) {
    std::string payload = "frame " + std::to_string(n) + " ";
    payload.resize(size - 2, char('a' + n % 26));
    return frame(payload);
}

std::string ended(const Outcome& o) {
    return "status " + std::to_string(o.status) + ", signal " + std::to_string(o.signal) +
           ", stderr:\n" + o.err;
}

struct TempDir {
    TempDir() {
        char name[] = "/tmp/tapcat-output.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

TEST(OutputFailure, AFileSizeLimitCutsTheFileBackToItsLastWholeRecord) {
    const std::string input = repeated(sample(), 12);
    struct Case {
        std::vector<std::string> mode;
        bool appending;   // onto a file that holds a first run's first record, as `>>` does
        bool onBoundary;  // the limit falls exactly between two records
    };
    const Case cases[] = {
        {{"-b"}, false, false}, {{"-b"}, true, false}, {{"-b"}, false, true},
        {{"-L"}, false, false}, {{"-L"}, true, false}, {{"-L"}, true, true},
    };
    for (const Case& c : cases) {
        const bool frames = c.mode[0] == "-b";
        SCOPED_TRACE(c.mode[0] + (c.appending ? ", appending" : "") +
                     (c.onBoundary ? ", on a boundary" : ""));
        const std::string full = run(c.mode, input).out;
        const std::vector<size_t> ends = recordEnds(full, frames);
        ASSERT_EQ(ends.back(), full.size());
        ASSERT_GT(ends.size(), 20u);
        const std::string before = c.appending ? full.substr(0, ends[0]) : "";
        // Well inside a record, or exactly at the end of one, about a third of the way.
        const size_t third = ends[ends.size() / 3];
        const size_t limit = before.size() + (c.onBoundary ? third : third - 7);

        TempDir dir;
        const std::string out = dir.path + "/out";
        const std::string in = dir.path + "/in";
        writeFile(out, before);
        writeFile(in, input);
        RunOptions limited;
        limited.wrapper = {"prlimit", "--fsize=" + std::to_string(limit)};
        limited.stdoutPath = out;
        limited.appendStdout = c.appending;
        limited.stdinPath = in;
        Outcome o = run(c.mode, "", limited);
        EXPECT_EQ(o.status, 1) << ended(o);
        EXPECT_EQ(lastLine(o.err), "write /dev/stdout: file too large");
        const std::string kept = readFile(out);
        const std::string whole = before + wholeRecordsWithin(full, frames, limit - before.size());
        ASSERT_EQ(kept.size(), whole.size());
        EXPECT_TRUE(kept == whole);

        if (!frames) continue;
        // The recording goes on with >>, and reads back as every frame it was given.
        const std::string more = repeated(sample(), 2);
        RunOptions appending;
        appending.stdoutPath = out;
        appending.appendStdout = true;
        o = run({"-b"}, more, appending);
        EXPECT_EQ(o.status, 0) << ended(o);
        const std::string readBack = run({"-b"}, readFile(out)).out;
        EXPECT_EQ(readBack.size(), kept.size() + more.size());
        EXPECT_TRUE(readBack == kept + more);
    }
}

TEST(OutputFailure, AResetPeerSaysHowMuchOfTheLastRecordWentOut) {
    // Stdout is a loopback TCP connection whose other end reads nothing and then resets it.
    // The reset fails the write with "connection reset by peer", not SIGPIPE, after the kernel
    // took part of the one large record.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto client = std::make_unique<Client>(ntohs(addr.sin_port));
    ASSERT_TRUE(client->connected);
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    close(listener);

    TempDir dir;
    const std::string in = dir.path + "/in";
    const size_t message = size_t(16) << 20;
    writeFile(in, std::string(message, '\x5a'));
    RunOptions toSocket;
    toSocket.stdoutFd = client->fd();
    toSocket.stdinPath = in;
    Running p({"-raw-pb", "-b"}, toSocket);
    client->closeNow();
    // Once what has arrived stops growing, the program is blocked in its write.
    int last = -1, now = 0;
    for (int i = 0; i < 400 && (now == 0 || now != last); ++i) {
        std::this_thread::sleep_for(50ms);
        last = now;
        ioctl(peer, FIONREAD, &now);
    }
    ASSERT_GT(now, 0);
    linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peer);
    ASSERT_TRUE(p.waitForEnd(20s));
    Outcome o = p.stop(false);
    EXPECT_EQ(o.status, 1) << ended(o);
    std::smatch m;
    const std::string line = lastLine(o.err);
    ASSERT_TRUE(
        std::regex_match(line, m,
                         std::regex("write /dev/stdout: connection reset by peer \\(([0-9]+) "
                                    "of ([0-9]+) bytes of the last record were written\\)")))
        << line;
    EXPECT_EQ(std::stoull(m[2]), message + 2);
    EXPECT_GE(std::stoull(m[1]), size_t(now));
    EXPECT_LT(std::stoull(m[1]), message + 2);
}

// The port a sink listens on, once it does; 0 if it does not within 10 s.
int awaitPort(const Running& sink) {
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        port = listeningPort(sink.pid());
        if (port == 0) std::this_thread::sleep_for(20ms);
    }
    return port;
}

// A tmpfs of its own under a temporary directory, which the test fills and frees.
class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        fs_ = dir_.path + "/fs";
        std::filesystem::create_directory(fs_);
        if (mount("tmpfs", fs_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0) {
            GTEST_SKIP() << "mounting a tmpfs was refused: " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        // The sink and its sender go before their file system does.
        sender_.reset();
        sink_.reset();
        if (mounted_) umount2(fs_.c_str(), MNT_DETACH);
    }

    // Fills what is left of the file system with `name`, but for `spare` bytes (whole pages).
    void fill(const std::string& name, size_t spare) {
        const std::string reserve = fs_ + "/reserve";
        writeFile(reserve, std::string(spare, 'r'));
        FILE* f = std::fopen((fs_ + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        std::filesystem::remove(reserve);
    }
    void free(const std::string& name) { std::filesystem::remove(fs_ + "/" + name); }

    // The start of each test: a sink recording (-b) into the file system, the file system full
    // but for one page, and a sender connected to the sink.
    void startOnAFullDisk() {
        RunOptions options;
        options.stdoutPath = out();
        sink_ =
            std::make_unique<Running>(std::vector<std::string>{"-b", "-l", "127.0.0.1:0"}, options);
        EXPECT_TRUE(sink_->waitForErr("*** Listening on ")) << sink_->err();
        const int port = awaitPort(*sink_);
        ASSERT_NE(port, 0);
        fill("filler", 4096);
        sender_ = std::make_unique<Client>(port);
        ASSERT_TRUE(sender_->connected);
    }

    // Sends frames `from` to `to` (not included) of 1000 bytes, numbered, and adds them to sent_.
    void sendNumbered(int from, int to) {
        for (int n = from; n < to; ++n) {
            sent_ += numbered(n, 1000);
            ASSERT_TRUE(sender_->send(numbered(n, 1000)));
        }
    }

    std::string out() const { return fs_ + "/out"; }

    static constexpr const char* kPaused =
        "*** Output paused: write /dev/stdout: no space left on device; retrying every second\n";
    static constexpr const char* kResumed = "*** Output resumed\n";

    TempDir dir_;
    std::string fs_;
    bool mounted_ = false;
    std::unique_ptr<Running> sink_;
    std::unique_ptr<Client> sender_;
    std::string sent_;
};

TEST_F(FullDisk, TheSinkPausesUntilThereIsRoomAndLosesNothing) {
    // One page left: the fifth frame of 1000 bytes fills it in the middle.
    ASSERT_NO_FATAL_FAILURE(startOnAFullDisk());
    ASSERT_NO_FATAL_FAILURE(sendNumbered(0, 11));
    ASSERT_TRUE(sink_->waitForErr(kPaused)) << sink_->err();
    // Paused, the file holds the four frames that fit whole, whatever ends the program now: the
    // start of the fifth was cut off, to be written again.
    EXPECT_EQ(readFile(out()).size(), 4u * 1000);
    ASSERT_NO_FATAL_FAILURE(sendNumbered(11, 150));
    free("filler");
    ASSERT_TRUE(sink_->waitForErr(kResumed, 20s)) << sink_->err();
    for (int i = 0; i < 1000 && readFile(out()).size() < sent_.size(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    Outcome o = sink_->stop();
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
    const std::string kept = readFile(out());
    EXPECT_EQ(kept.size(), sent_.size());
    EXPECT_TRUE(kept == sent_);
    const std::string err = stripLogDates(o.err);
    EXPECT_EQ(occurrences(err, kPaused), 1u) << err;
    EXPECT_EQ(occurrences(err, kResumed), 1u) << err;
}

TEST_F(FullDisk, ASecondStopWhilePausedEndsWithWholeFramesOnly) {
    ASSERT_NO_FATAL_FAILURE(startOnAFullDisk());
    ASSERT_NO_FATAL_FAILURE(sendNumbered(0, 20));
    ASSERT_TRUE(sink_->waitForErr(kPaused)) << sink_->err();
    // The first stop wants to drain, and the disk is still full: it waits.
    kill(sink_->pid(), SIGTERM);
    EXPECT_FALSE(sink_->waitForEnd(1500ms));
    kill(sink_->pid(), SIGTERM);
    EXPECT_TRUE(sink_->waitForEnd(20s));
    Outcome o = sink_->stop(false);
    EXPECT_EQ(o.signal, SIGTERM) << ended(o);
    // The page held four whole frames and the start of the fifth, which was cut off.
    const std::string kept = readFile(out());
    EXPECT_EQ(kept.size(), 4u * 1000);
    EXPECT_TRUE(kept == sent_.substr(0, 4 * 1000));
}

TEST(OutputFailure, AFileSizeLimitPausesTheSinkUntilThereIsRoom) {
    // A limit of 4,500 bytes: four frames of 1000 fit whole, the fifth is torn by the limit.
    // Room comes as an operator makes it: the limit raised for the running program, or the
    // file rotated by copying and cutting it (which makes room under the limit, also for a
    // stdout opened without O_APPEND, whose next write would otherwise go where the last
    // ended, beyond the limit).
    constexpr size_t kLimit = 4500;
    constexpr size_t kWhole = 4000;
    const std::string paused =
        "*** Output paused: write /dev/stdout: file too large; retrying every second\n";
    const std::string resumed = "*** Output resumed\n";
    for (bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "rotated by copy and cut" : "the limit raised");
        TempDir dir;
        const std::string out = dir.path + "/out";
        RunOptions limited;
        // The hard limit above the soft one, so that raising the soft one needs no privilege.
        limited.wrapper = {"prlimit", "--fsize=" + std::to_string(kLimit) + ":unlimited"};
        limited.stdoutPath = out;
        Running sink({"-b", "-l", "127.0.0.1:0"}, limited);
        ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
        const int port = awaitPort(sink);
        ASSERT_NE(port, 0);
        Client sender(port);
        ASSERT_TRUE(sender.connected);
        std::string sent;
        for (int n = 0; n < 11; ++n) sent += numbered(n, 1000);
        ASSERT_TRUE(sender.send(sent));
        ASSERT_TRUE(sink.waitForErr(paused)) << sink.err();
        // Paused, the file holds the four frames that fit whole: the start of the fifth was
        // cut off, to be written again.
        EXPECT_EQ(readFile(out), sent.substr(0, kWhole));

        std::string kept;
        if (rotate) {
            // Each rotation keeps what the file holds and empties it; the sink fills it again.
            for (int r = 0; r < 2; ++r) {
                for (int i = 0; i < 1000 && readFile(out).size() < kWhole; ++i) {
                    std::this_thread::sleep_for(20ms);
                }
                kept += readFile(out).substr(0, kWhole);
                ASSERT_EQ(truncate(out.c_str(), 0), 0);
            }
        } else {
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ASSERT_EQ(prlimit(sink.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0)
                << std::strerror(errno);
        }
        ASSERT_TRUE(sink.waitForErr(resumed, 20s)) << sink.err();
        for (int i = 0; i < 1000 && kept.size() + readFile(out).size() < sent.size(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        Outcome o = sink.stop();
        EXPECT_EQ(o.signal, SIGTERM) << ended(o);
        kept += readFile(out);
        EXPECT_EQ(kept.size(), sent.size());
        EXPECT_TRUE(kept == sent);
        const std::string err = stripLogDates(o.err);
        EXPECT_EQ(occurrences(err, paused), 1u) << err;
        EXPECT_EQ(occurrences(err, resumed), 1u) << err;
    }
}

TEST(OutputFailure, ASecondStopEndsAWriteThatTakesNothing) {
    if (kThreadSanitized) {
        // The thread sanitizer runs a signal handler only once the system call it interrupted
        // has returned, and a write that the kernel restarts (SA_RESTART) does not return while
        // nobody reads: the stop signals are never seen.
        GTEST_SKIP() << "under the thread sanitizer a stop signal that lands in a blocked write "
                        "is handled only when the write returns";
    }
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listening" : "stdin");
        std::string stream;
        for (int n = 0; n < 2000; ++n) stream += numbered(n, 1000);
        RunOptions options;
        options.pipeStdin = !listening;
        std::vector<std::string> args = {"-b"};
        if (listening) args = {"-b", "-l", "127.0.0.1:0"};
        Running p(args, options);
        p.pauseOut();
        std::unique_ptr<Client> c;
        if (listening) {
            ASSERT_TRUE(p.waitForErr("*** Listening on ")) << p.err();
            const int port = awaitPort(p);
            ASSERT_NE(port, 0);
            c = std::make_unique<Client>(port);
            ASSERT_TRUE(c->connected);
            // As much as the sink and the kernel take while stdout is full.
            fcntl(c->fd(), F_SETFL, O_NONBLOCK);
            c->send(stream);
        } else {
            p.sendInput(stream, 300ms);
        }
        ASSERT_TRUE(p.waitForFullOut()) << p.outPending();
        kill(p.pid(), SIGTERM);
        EXPECT_FALSE(p.waitForEnd(1500ms));
        kill(p.pid(), SIGTERM);
        EXPECT_TRUE(p.waitForEnd(20s));
        Outcome o = p.stop(false);
        EXPECT_EQ(o.signal, SIGTERM) << ended(o);
        // What the pipe held is the start of the stream; its last frame may be torn.
        ASSERT_LE(o.out.size(), stream.size());
        EXPECT_TRUE(o.out == stream.substr(0, o.out.size()));
        EXPECT_GT(o.out.size(), 0u);
    }
}

}  // namespace
