#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "io/output.hpp"
#include "io/output_testing.hpp"

namespace tapcat {
namespace {

// What the scripted descriptor does at each call, in order. A write takes up to `bytes` of what
// it is offered, a poll finds it ready; either fails with `err` instead when that is set. Once
// the script is spent, writes take everything and polls find it ready.
struct Step {
    size_t bytes = 0;
    int err = 0;
};
constexpr Step take(size_t bytes) {
    return {bytes, 0};
}
constexpr Step fail(int err) {
    return {0, err};
}
constexpr Step ready() {
    return {};
}

struct Script {
    int fd = -1;
    std::vector<Step> steps;
    size_t next = 0;
    std::string calls;                 // in order: 'w' write, 'v' writev, 'p' poll
    std::string written;               // what the descriptor took
    std::vector<std::string> offered;  // what each write was given
    bool forward = false;              // what it took goes on to the real descriptor too
};

Script script;
// Everything but the scripted descriptor (log lines on stderr among them) is left to these.
OutputCalls real;

const Step* nextStep() {
    return script.next < script.steps.size() ? &script.steps[script.next++] : nullptr;
}

ssize_t offer(const iovec* pieces, int count, char call) {
    script.calls += call;
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += pieces[i].iov_len;
    if (const Step* s = nextStep()) {
        if (s->err) {
            errno = s->err;
            return -1;
        }
        n = std::min(n, s->bytes);
    }
    std::string& all = script.offered.emplace_back();
    for (int i = 0; i < count; ++i)
        all.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    std::string took;
    for (int i = 0; i < count && took.size() < n; ++i) {
        took.append(static_cast<const char*>(pieces[i].iov_base),
                    std::min(pieces[i].iov_len, n - took.size()));
    }
    if (script.forward) {
        EXPECT_EQ(real.write(script.fd, took.data(), took.size()), ssize_t(took.size()));
    }
    script.written += took;
    return ssize_t(n);
}

ssize_t scriptedWrite(int fd, const void* data, size_t size) {
    if (fd != script.fd) return real.write(fd, data, size);
    const iovec piece{const_cast<void*>(data), size};
    return offer(&piece, 1, 'w');
}

ssize_t scriptedWritev(int fd, const iovec* pieces, int count) {
    if (fd != script.fd) return real.writev(fd, pieces, count);
    return offer(pieces, count, 'v');
}

int scriptedPoll(pollfd* fds, nfds_t count, int timeout) {
    if (count != 1 || fds[0].fd != script.fd) return real.poll(fds, count, timeout);
    script.calls += 'p';
    if (const Step* s = nextStep(); s && s->err) {
        errno = s->err;
        return -1;
    }
    fds[0].revents = POLLOUT;
    return 1;
}

class ScriptedOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        script = Script{};
        real = replaceOutputCalls({scriptedWrite, scriptedWritev, scriptedPoll});
    }
    void TearDown() override { replaceOutputCalls(real); }
};

// Says yes to the first `goOns` questions, then gives up.
class CountingWatch final : public WriteWatch {
  public:
    explicit CountingWatch(int goOns) : left_(goOns) {}
    void wrote(size_t bytes) override { reported += bytes; }
    bool goOn() override {
        ++asked;
        return left_-- > 0;
    }
    size_t reported = 0;
    int asked = 0;

  private:
    int left_;
};

constexpr int kNoWatch = -1;

struct WriteCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Step> steps;
    int goOns;  // kNoWatch, or what the watch says yes to
    int result;
    const char* calls;
    size_t written;  // the first bytes of the pieces, all of them when the write succeeds
    int asked;       // of the watch
};

TEST_F(ScriptedOutput, WriteAllFollowsWhatTheDescriptorDoes) {
    const WriteCase cases[] = {
        {"one byte at a time", {"abc"}, {take(1), take(1)}, kNoWatch, 0, "www", 3, 0},
        {"short writes that end inside later pieces",
         {"abc", "def", "gh"},
         {take(4), take(3)},
         kNoWatch,
         0,
         "vvw",
         8,
         0},
        {"empty pieces around a short write",
         {"", "ab", "", "", "cd", ""},
         {take(3)},
         kNoWatch,
         0,
         "vv",
         4,
         0},
        {"nothing but empty pieces", {"", ""}, {}, kNoWatch, 0, "", 0, 0},
        {"interrupted before a byte, unwatched", {"abc"}, {fail(EINTR)}, kNoWatch, 0, "ww", 3, 0},
        {"interrupted after a byte, the watch goes on",
         {"ab", "cd"},
         {take(1), fail(EINTR)},
         1,
         0,
         "vvv",
         4,
         1},
        {"interrupted before a byte, the watch gives up",
         {"abc"},
         {fail(EINTR)},
         0,
         EINTR,
         "w",
         0,
         1},
        {"interrupted after bytes, the watch gives up",
         {"ab", "cd"},
         {take(3), fail(EINTR)},
         0,
         EINTR,
         "vw",
         3,
         1},
        {"not ready: waits, then goes on",
         {"ab", "cd"},
         {take(1), fail(EAGAIN), ready()},
         kNoWatch,
         0,
         "vvpv",
         4,
         0},
        {"an interrupted wait goes on, unwatched",
         {"abc"},
         {fail(EAGAIN), fail(EINTR)},
         kNoWatch,
         0,
         "wppw",
         3,
         0},
        {"an interrupted wait, the watch goes on",
         {"abc"},
         {fail(EAGAIN), fail(EINTR)},
         1,
         0,
         "wppw",
         3,
         1},
        {"an interrupted wait, the watch gives up",
         {"abc"},
         {take(1), fail(EAGAIN), fail(EINTR)},
         0,
         EINTR,
         "wwp",
         1,
         1},
        {"a wait that fails reports the write's error, unwatched",
         {"abc"},
         {fail(EAGAIN), fail(ENOMEM)},
         kNoWatch,
         EAGAIN,
         "wp",
         0,
         0},
        {"a wait that fails reports the write's error, watched",
         {"abc"},
         {take(2), fail(EAGAIN), fail(ENOMEM)},
         0,
         EAGAIN,
         "wwp",
         2,
         0},
        {"fails in the middle", {"abc", "def"}, {take(4), fail(ENOSPC)}, 0, ENOSPC, "vw", 4, 0},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script{};
        script.fd = 7;
        script.steps = c.steps;
        std::string all;
        std::vector<iovec> pieces;
        for (const std::string& p : c.pieces) {
            all += p;
            pieces.push_back({const_cast<char*>(p.data()), p.size()});
        }
        CountingWatch watch(c.goOns);
        WriteWatch* watching = c.goOns == kNoWatch ? nullptr : &watch;
        const int result = pieces.size() == 1
                               ? writeAll(script.fd, all.data(), all.size(), watching)
                               : writeAll(script.fd, pieces.data(), int(pieces.size()), watching);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(script.calls, c.calls);
        EXPECT_EQ(script.written, all.substr(0, c.written));
        EXPECT_EQ(script.next, c.steps.size()) << "steps left unused";
        if (watching) {
            EXPECT_EQ(watch.reported, c.written);
        }
        EXPECT_EQ(watch.asked, c.asked);
    }
}

// A file that already holds a record, open for appending as with >>.
class OutputFile {
  public:
    OutputFile() : path_(::testing::TempDir() + "tapcat-output-test-" + std::to_string(getpid())) {
        std::ofstream(path_) << "old\n";
        fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    ~OutputFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    int fd() const { return fd_; }
    std::string text() const {
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// In a child of the test: gathers three records and flushes them to `out` as stdout, the first
// write taking 6 bytes (the first record and half the second), the next failing with a full
// disk.
void flushOntoFullDisk(int out, bool listening) {
    dup2(out, 1);
    counters().listening = listening;
    script.fd = 1;
    script.forward = true;
    script.steps = {take(6), fail(ENOSPC)};
    OutputBuffer buffer;
    for (const char* record : {"one\n", "two\n", "three\n"}) {
        buffer.text().append(record);
        buffer.added();
    }
    buffer.flush();
}

// A flush far larger than one write goes out in several, each of whole records within
// kWriteBytes, a record larger than that alone; a write cut short goes on to the end of its
// piece, not beyond.
TEST_F(ScriptedOutput, AFlushGoesOutInWritesOfWholeRecordsWithinTheBound) {
    script.fd = 1;
    script.steps = {take(50)};
    OutputBuffer buffer;
    std::string all;
    auto add = [&](size_t bytes) {
        std::string record(bytes - 1, char('a' + all.size() % 26));
        record += '\n';
        buffer.text().append(record);
        buffer.added();
        all += record;
    };
    for (int i = 0; i < 1000; ++i) add(101);
    add(OutputBuffer::kWriteBytes + 7);
    for (int i = 0; i < 1000; ++i) add(99);
    buffer.flush();
    EXPECT_EQ(script.written, all);
    ASSERT_GE(script.offered.size(), size_t(4));
    // The first write took 50 bytes of its piece: the second is the rest of that piece.
    EXPECT_EQ(script.offered[0].substr(50), script.offered[1]);
    bool alone = false;
    for (size_t i = 0; i < script.offered.size(); ++i) {
        const std::string& piece = script.offered[i];
        SCOPED_TRACE("write " + std::to_string(i) + " of " + std::to_string(piece.size()));
        EXPECT_EQ(piece.back(), '\n');
        const size_t records = size_t(std::count(piece.begin(), piece.end(), '\n'));
        if (piece.size() > OutputBuffer::kWriteBytes) {
            EXPECT_EQ(records, 1u);
            alone = true;
        } else if (i >= 2 && i + 1 < script.offered.size()) {
            // Full: the next record would not have fitted (the first two are the piece the
            // short write cut in two).
            const size_t next = script.offered[i + 1].find('\n') + 1;
            EXPECT_GT(piece.size() + next, OutputBuffer::kWriteBytes);
        }
    }
    EXPECT_TRUE(alone);
}

TEST_F(ScriptedOutput, AFailedWriteCutsTheTornRecordOffAFile) {
    OutputFile file;
    EXPECT_EXIT(flushOntoFullDisk(file.fd(), false), ::testing::ExitedWithCode(1),
                "write /dev/stdout: no space left on device\n");
    EXPECT_EQ(file.text(), "old\none\n");
}

TEST_F(ScriptedOutput, AFailedWriteElsewhereSaysHowMuchOfTheRecordWentOut) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EXIT(flushOntoFullDisk(null, false), ::testing::ExitedWithCode(1),
                "no space left on device \\(2 of 4 bytes of the last record were written\\)");
    close(null);
}

TEST_F(ScriptedOutput, ListeningAFullDiskPausesAndWritesTheTornRecordAgainWhole) {
    OutputFile file;
    // The torn "tw" is cut off while the write waits for room, so the retry starts again at the
    // record's start; carrying on after the torn bytes would leave the same file in the end, but
    // not while it waits.
    EXPECT_EXIT(
        {
            flushOntoFullDisk(file.fd(), true);
            _exit(script.written == "one\ntwtwo\nthree\n" ? 0 : 2);
        },
        ::testing::ExitedWithCode(0),
        "Output paused: write /dev/stdout: no space left on device.*Output resumed");
    EXPECT_EQ(file.text(), "old\none\ntwo\nthree\n");
}

// Standard output and standard error as one stream, in a child of the test (the streams are
// the child's to change): log lines go between records, never inside one.

// The text without the date in front of each line, which is checked to be there.
std::string undated(const std::string& text) {
    static const std::regex date(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.size() > 20 && std::regex_match(line.substr(0, 20), date)) line.erase(0, 20);
        out += line;
        at = end;
    }
    return out;
}

// Makes one pipe both stdout and stderr; returns its read end.
int oneStreamPipe(int size) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) _exit(3);
    fcntl(ends[1], F_SETPIPE_SZ, size);
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    close(ends[1]);
    detectOneStream();
    return ends[0];
}

// What the pipe holds now.
std::string drain(int readEnd) {
    std::string text;
    char buf[65536];
    pollfd p{readEnd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        const ssize_t n = read(readEnd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    return text;
}

// Ends the child with 0 when `got` is `want`, else says both (on the test's stderr, which the
// child kept) and ends with 2.
[[noreturn]] void expectText(int savedErr, const std::string& got, const std::string& want) {
    if (got == want) _exit(0);
    const std::string text = "got:\n" + got + "\nwanted:\n" + want + "\n";
    (void)!write(savedErr, text.data(), text.size());
    _exit(2);
}

TEST(OneStream, ALineFromAnotherThreadWaitsForTheRecordsToBeWhole) {
    for (bool sinkThread : {false, true}) {
        SCOPED_TRACE(sinkThread ? "the sink's thread" : "a thread that may wait");
        EXPECT_EXIT(
            {
                const int savedErr = dup(2);
                const int in = oneStreamPipe(65536);
                beginRecords();
                (void)!write(1, "{\"a\":", 5);
                std::thread([&] {
                    if (sinkThread) keepPipeSignalBlocked();
                    logLine("*** from another thread");
                }).join();
                (void)!write(1, "1}\n", 3);
                endRecords();
                logLine("*** after");
                expectText(savedErr, undated(drain(in)),
                           "{\"a\":1}\n*** from another thread\n*** after\n");
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(OneStream, TheSinksLinesNeverWaitForAFullStreamAndGoOutWithinASecond) {
    // Lines of 128 bytes with their date: as many as the room for held lines takes, and more.
    constexpr size_t kLine = 128;
    constexpr size_t kFit = kHeldLogBytes / kLine;
    constexpr size_t kMore = 88;
    EXPECT_EXIT(
        {
            // A line that waited for the full pipe would wait for good: the alarm ends that.
            alarm(60);
            const int savedErr = dup(2);
            const int in = oneStreamPipe(4096);
            // Nobody reads: the pipe is full.
            fcntl(1, F_SETFL, O_NONBLOCK);
            const std::string filler(4096, 'x');
            while (write(1, filler.data(), filler.size()) > 0) {
            }
            fcntl(1, F_SETFL, 0);
            std::string want;
            // Logged into the full pipe, none waits; what does not fit is counted.
            std::thread sink([&] {
                keepPipeSignalBlocked();
                for (size_t i = 0; i < kFit + kMore; ++i) {
                    std::string line = "*** line " + std::to_string(i) + " ";
                    line.resize(kLine - 21, '.');
                    logLine(line);
                    if (i < kFit) want += line + "\n";
                }
            });
            sink.join();
            const std::string full = drain(in);
            if (full.find_first_not_of('x') != std::string::npos) _exit(3);
            // The stream takes them once it has room; the sink's next second writes them.
            // Room enough for all of them at once.
            fcntl(1, F_SETPIPE_SZ, 1 << 20);
            std::thread([] {
                keepPipeSignalBlocked();
                settleLimitedLines();
            }).join();
            want += "*** Left out " + std::to_string(kMore) +
                    " log lines while stdout, which they share, was blocked\n";
            expectText(savedErr, undated(drain(in)), want);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OneStream, AFatalLineWaitsForTheRecordsInProgress) {
    OutputFile file;
    EXPECT_EXIT(
        {
            dup2(file.fd(), 1);
            dup2(file.fd(), 2);
            detectOneStream();
            // Never joined: the fatal line ends the program.
            std::atomic<bool> begun{false};
            std::thread([&begun] {
                beginRecords();
                (void)!write(1, "{\"a\":", 5);
                begun = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                (void)!write(1, "1}\n", 3);
                endRecords();
            }).detach();
            while (!begun) std::this_thread::yield();
            fatal("the end");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(undated(file.text()), "old\n{\"a\":1}\nthe end\n");
}

}  // namespace
}  // namespace tapcat
