// Conversion through the workers against conversion on one thread: the same bytes on stdout and
// the same log lines, whatever fails where; from the sink, each connection's documents in
// order, none of a connection after its bad frame, and the closing line after the documents
// before it; and a stop that writes every frame received, whole. TAPCAT_THREADS chooses the
// road, so that both are taken on a machine of any number of CPUs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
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

// Real servers' recordings and the bundled sample, many times over: far more batches than a
// machine has CPUs.
const std::vector<std::string>& manyFrames() {
    static const std::vector<std::string> frames = [] {
        std::string all;
        for (const char* name : {"udp4-mixed.pb", "tcp-ipv6.pb", "cache-hits.pb", "burst.pb"})
            all += fileBytes(sourcePath("tests/data/captures/") + name);
        const std::string sample = fileBytes(sourcePath("examples/sample.tapcat"));
        for (int i = 0; i < 200; ++i) all += sample;
        return splitFrames(all);
    }();
    return frames;
}

std::string joinedFrames(const std::vector<std::string>& frames) {
    std::string all;
    for (const std::string& f : frames) all += f;
    return all;
}

// What a run gave, as one text to compare: how it ended, stdout and stderr without dates.
std::string outcomeText(const Outcome& o) {
    return "status " + std::to_string(o.status) + ", signal " + std::to_string(o.signal) +
           "\n--- stderr\n" + stripLogDates(o.err) + "--- stdout\n" + o.out;
}

// Where the two texts part, for a failure message that fits a screen.
std::string firstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = at < 200 ? 0 : at - 200;
    return "they part at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + "/" +
           std::to_string(b.size()) + "\none thread: ..." + a.substr(from, 400) +
           "\nall CPUs:   ..." + b.substr(from, 400);
}

// The environment's choice of converting threads: the threaded road on any machine, and the
// one-thread road on any machine too.
RunOptions withThreads(int threads, RunOptions options = {}) {
    options.env.push_back("TAPCAT_THREADS=" + std::to_string(threads));
    return options;
}
constexpr int kOneThread = 1;
// More workers than this test machine may have CPUs: on one or two, batches converted at once
// by workers that the system interleaves.
constexpr int kWorkers = 4;

// Runs args on one thread and through the workers, and expects the same outcome.
void expectSameOnEveryRoad(const std::vector<std::string>& args, const std::string& input,
                           const std::string& what) {
    const std::string want = outcomeText(run(args, input, withThreads(kOneThread)));
    const std::string got = outcomeText(run(args, input, withThreads(kWorkers)));
    if (want != got) ADD_FAILURE() << what << ": " << firstDifference(want, got);
}

std::string argsText(const std::vector<std::string>& args) {
    std::string text = "tapcat";
    for (const std::string& a : args) text += " " + a;
    return text;
}

TEST(Threads, EveryFormWritesThroughTheWorkersWhatItWritesOnOneThread) {
    const std::string input = joinedFrames(manyFrames());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-L"}, {}, {"-d"}, {"-d", "-L"}}) {
        expectSameOnEveryRoad(args, input, argsText(args));
    }
}

// A frame whose message ends inside a field, and one that decodes but lacks a required field.
const std::string kCutShort = frame("\xff\xff");
const std::string kNoType = frame(
    "\x1a\x03"
    "abc");
const std::string kEndMarker =
    "\xAA\xAA\x0C\x03"
    "END";

TEST(Threads, TheFirstFailureOnStandardInputEndsItWhereverItIs) {
    const std::vector<std::string>& frames = manyFrames();
    // Some 30 batches; under a sanitizer, which runs ten times slower, some 7.
    const size_t n = kSanitized ? 1000 : 4000;
    // At the start, inside and at the edges of early batches, deep inside, at the end.
    const size_t positions[] = {0, 1, 2, 150, 151, 199, 200, 201, n / 2, n - 1, n};
    struct Kind {
        const char* name;
        std::vector<std::string> args;
        bool marked;  // the good frames carry the end marker
        std::string bad;
    } kinds[] = {
        {"a frame cut short", {"-L"}, false, kCutShort},
        {"a missing required field", {"-d"}, false, kNoType},
        {"a missing end marker", {"-L", "-check-pb-end-marker"}, true, frame("\x08\x01")},
        {"an incomplete last frame", {"-L"}, false, std::string("\x01\x00\x08", 3)},
        {"an empty frame", {"-L"}, false, std::string("\x00\x00", 2)},
    };
    for (const Kind& kind : kinds) {
        std::vector<std::string> good(frames.begin(), frames.begin() + n);
        if (kind.marked) {
            for (std::string& f : good) f = frame(f.substr(2) + kEndMarker);
        }
        for (size_t at : positions) {
            std::vector<std::string> input = good;
            input.insert(input.begin() + std::ptrdiff_t(at), kind.bad);
            expectSameOnEveryRoad(kind.args, joinedFrames(input),
                                  std::string(kind.name) + " at frame " + std::to_string(at) +
                                      ", " + argsText(kind.args));
        }
    }
}

// A frame that names its connection and its place in it (in requestorId).
std::string taggedFrame(int conn, int seq) {
    char tag[32];
    const int n = std::snprintf(tag, sizeof tag, "c%04dn%05d", conn, seq);
    return frame(std::string("\x08\x01\x7a", 3) + char(n) + std::string(tag, size_t(n)));
}

// With `writerStalled`, stdout takes nothing until every frame was sent and the pipe is full: the
// workers convert the batches after a bad frame long before the writer reaches it, so that whole
// batches of a closed connection's documents, with no failure of their own, wait for the writer.
void checkABadFrameEndsOnlyItsConnection(int threads, bool writerStalled) {
    constexpr int kConnections = 12, kFrames = 3000;
    // The bad connections' bad frames, at different depths of what they send at once.
    const std::map<int, int> badAt = {{1, 0}, {4, 1}, {7, 1500}, {10, kFrames - 1}};
    RunOptions merged = withThreads(threads);
    merged.mergeStderr = true;  // as `2>&1`: the closing lines' place among the documents
    Running sink({"-l", "127.0.0.1:0", "-L"}, merged);
    ASSERT_TRUE(sink.waitForOut("*** Listening on ")) << sink.out();
    const int port = listeningPort(sink.pid());
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected);
    }
    std::map<int, std::string> ports;
    for (int c = 0; c < kConnections; ++c) {
        ports[c] = "127.0.0.1:" + std::to_string(clients[size_t(c)]->localPort);
    }
    if (writerStalled) sink.pauseOut();
    // Each sends all its frames in one go, so that a bad frame's successors are queued, and
    // converted by other workers, before the bad one is written.
    std::vector<std::thread> senders;
    for (int c = 0; c < kConnections; ++c) {
        senders.emplace_back([&, c] {
            std::string bytes;
            const auto bad = badAt.find(c);
            for (int s = 0; s < kFrames; ++s) {
                if (bad != badAt.end() && bad->second == s) bytes += kCutShort;
                bytes += taggedFrame(c, s);
            }
            clients[size_t(c)]->send(bytes);
        });
    }
    for (std::thread& t : senders) t.join();
    if (writerStalled) {
        ASSERT_TRUE(sink.waitForFullOut());
        // A moment for the workers to convert what the batches in flight hold.
        std::this_thread::sleep_for(500ms);
        sink.resumeOut();
    }
    size_t expected = 0;
    for (int c = 0; c < kConnections; ++c) {
        const auto bad = badAt.find(c);
        expected += size_t(bad == badAt.end() ? kFrames : bad->second);
    }
    ASSERT_TRUE(sink.waitForOutLines(expected + 1 + kConnections + badAt.size(), 60s))
        << sink.out().size();
    Outcome o = sink.stop();

    std::map<int, int> next;
    std::map<int, bool> closed;
    const std::regex tagged(R"re("requestorId":"c(\d{4})n(\d{5})")re");
    size_t at = 0;
    while (at < o.out.size()) {
        const size_t end = o.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a torn last line";
        const std::string line = o.out.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (std::regex_search(line, m, tagged)) {
            const int c = std::stoi(m[1]), s = std::stoi(m[2]);
            ASSERT_FALSE(closed[c]) << "a document of connection " << c << " after its close";
            ASSERT_EQ(s, next[c]) << "connection " << c << " out of order";
            ++next[c];
            continue;
        }
        const size_t closing = line.find("*** Closed connection from ");
        if (closing == std::string::npos) continue;
        for (const auto& [c, p] : ports) {
            if (line.find(p + ": ") == std::string::npos) continue;
            ASSERT_TRUE(badAt.count(c)) << line;
            EXPECT_EQ(next[c], badAt.at(c)) << "closed before all its documents were written";
            closed[c] = true;
        }
    }
    for (int c = 0; c < kConnections; ++c) {
        const bool bad = badAt.count(c) != 0;
        EXPECT_EQ(closed[c], bad) << "connection " << c;
        EXPECT_EQ(next[c], bad ? badAt.at(c) : kFrames) << "connection " << c;
    }
}

TEST(Threads, ABadFrameEndsOnlyItsConnectionWhateverTheWorkersConvertedAfterIt) {
    for (int threads : {kOneThread, kWorkers}) {
        for (bool writerStalled : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " converting threads" +
                         (writerStalled ? ", the writer stalled" : ""));
            checkABadFrameEndsOnlyItsConnection(threads, writerStalled);
        }
    }
}

// How many threads of the process bear `name`.
size_t threadsNamed(pid_t pid, const std::string& name) {
    size_t n = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (fileBytes(tasks + "/" + e->d_name + "/comm") == name + "\n") ++n;
    }
    closedir(dir);
    return n;
}

// A count of digits is taken, 0 and an empty value leave it to the CPUs, and a count beyond
// what can be busy is as many as can; anything else is refused before any input is read, with
// status 2, as a mistyped option is.
TEST(Threads, TheEnvironmentChoosesTheConvertingThreadsOrIsRefused) {
    const std::string input = fileBytes(sourcePath("examples/sample.tapcat"));
    const std::string want = run({"-L"}, input, withThreads(kOneThread)).out;
    ASSERT_FALSE(want.empty());
    for (const char* value : {"", "0", "1", "2", "007", "20", "21", "99999999999999999999999"}) {
        RunOptions options;
        options.env = {std::string("TAPCAT_THREADS=") + value};
        Outcome o = run({"-L"}, input, options);
        EXPECT_EQ(o.status, 0) << '"' << value << '"' << o.err;
        EXPECT_TRUE(o.out == want) << '"' << value << '"';
    }
    for (const char* value : {"abc", "-1", "+2", " 2", "2 ", "2x", "1.5", "0x4", "٣"}) {
        RunOptions options;
        options.env = {std::string("TAPCAT_THREADS=") + value};
        Outcome o = run({"-L"}, input, options);
        EXPECT_EQ(o.status, 2) << '"' << value << '"';
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, std::string("invalid value \"") + value +
                             "\" for TAPCAT_THREADS: not a number of threads\n");
    }
}

// Whatever the machine: one thread when the environment says 1, and converting threads that
// the environment asks for when it says more, up to that many, reading standard input as
// listening. With -b frames are copied on one thread whatever it says.
TEST(Threads, TheRoadIsTheOneTheEnvironmentChooses) {
    const std::string input = fileBytes(sourcePath("examples/sample.tapcat"));
    struct Case {
        bool listening;
        std::vector<std::string> mode;
        int threads;
        size_t least, most;  // converting threads once a few batches went through
    } cases[] = {
        {false, {"-L"}, 1, 0, 0},   {false, {"-L"}, 3, 1, 3}, {false, {"-b"}, 3, 0, 0},
        {true, {"-L"}, 1, 0, 0},    {true, {"-L"}, 3, 1, 3},  {true, {"-b"}, 3, 0, 0},
        {true, {"-L"}, 200, 1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.listening ? "listening, " : "stdin, ") + argsText(c.mode) + ", " +
                     std::to_string(c.threads) + " threads");
        RunOptions options = withThreads(c.threads);
        options.pipeStdin = !c.listening;
        std::vector<std::string> args = c.mode;
        if (c.listening) args.insert(args.begin(), {"-l", "127.0.0.1:0"});
        Running program(args, options);
        std::unique_ptr<Client> client;
        if (c.listening) {
            ASSERT_TRUE(program.waitForErr("*** Listening on ")) << program.err();
            client = std::make_unique<Client>(listeningPort(program.pid()));
            ASSERT_TRUE(client->connected);
        }
        // One frame at a time, each written before the next is sent: as many batches.
        const std::vector<std::string> frames = splitFrames(input);
        size_t bytes = 0;
        for (size_t i = 0; i < 8 && i < frames.size(); ++i) {
            if (c.listening) {
                ASSERT_TRUE(client->send(frames[i]));
            } else {
                ASSERT_EQ(program.sendInput(frames[i]), frames[i].size());
            }
            bytes += c.mode[0] == "-b" ? frames[i].size() : 1;
            if (c.mode[0] == "-b") {
                ASSERT_TRUE(program.waitForOutBytes(bytes, 30s));
            } else {
                ASSERT_TRUE(program.waitForOutLines(bytes, 30s));
            }
        }
        const size_t converting = threadsNamed(program.pid(), "tapcat-convert");
        EXPECT_GE(converting, c.least);
        EXPECT_LE(converting, c.most);
        EXPECT_EQ(threadsNamed(program.pid(), "tapcat-write"), c.least > 0 ? 1u : 0u);
        Outcome o = program.stop();
        EXPECT_EQ(o.signal, SIGTERM) << o.err;
    }
}

// The documents of a recording of tagged frames, or the frames themselves (-b): each connection's
// in order, each whole, none missing, nothing else.
void expectEveryFrameWholeAndInOrder(const std::string& out, bool raw, int connections,
                                     int frames) {
    std::map<int, int> next;
    if (raw) {
        const std::vector<std::string> written = splitFrames(out);
        size_t bytes = 0;
        for (const std::string& f : written) {
            bytes += f.size();
            bool known = false;
            for (int c = 0; c < connections && !known; ++c) {
                if (next[c] < frames && f == taggedFrame(c, next[c])) {
                    ++next[c];
                    known = true;
                }
            }
            ASSERT_TRUE(known) << "a frame out of order, or not sent, after " << bytes << " bytes";
        }
        ASSERT_EQ(bytes, out.size()) << "a torn last frame";
    } else {
        const std::regex tagged(R"re("requestorId":"c(\d{4})n(\d{5})")re");
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "a torn last document";
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, tagged)) << line;
            const int c = std::stoi(m[1]), s = std::stoi(m[2]);
            ASSERT_EQ(s, next[c]) << "connection " << c << " out of order";
            ++next[c];
        }
    }
    for (int c = 0; c < connections; ++c) EXPECT_EQ(next[c], frames) << "connection " << c;
}

// SIGTERM while the output is blocked, the queue full and, through the workers, batches
// converted and in conversion: every frame that reached the sink is written, whole, before the
// program ends by the signal, copied (-b) or converted (-L), on one thread or through workers.
TEST(Threads, AStopWritesEveryFrameReceivedOnEitherRoad) {
    constexpr int kConnections = 20, kFrames = 2000;
    for (const char* mode : {"-b", "-L"}) {
        for (int threads : {kOneThread, kWorkers}) {
            SCOPED_TRACE(std::string(mode) + ", " + std::to_string(threads) + " threads");
            Running sink({"-l", "127.0.0.1:0", mode}, withThreads(threads));
            ASSERT_TRUE(sink.waitForErr("*** Listening on ")) << sink.err();
            const int port = listeningPort(sink.pid());
            std::vector<std::unique_ptr<Client>> clients;
            for (int c = 0; c < kConnections; ++c) {
                clients.push_back(std::make_unique<Client>(port));
                ASSERT_TRUE(clients.back()->connected);
            }
            sink.pauseOut();
            for (int c = 0; c < kConnections; ++c) {
                std::string bytes;
                for (int s = 0; s < kFrames; ++s) bytes += taggedFrame(c, s);
                ASSERT_TRUE(clients[size_t(c)]->send(bytes));
            }
            // Half of the senders have gone, half stay: the stop waits for neither.
            for (size_t c = 0; c < clients.size(); c += 2) clients[c]->closeNow();
            ASSERT_TRUE(sink.waitForFullOut()) << sink.outPending();
            kill(sink.pid(), SIGTERM);
            Outcome o = sink.stop(false);
            EXPECT_EQ(o.signal, SIGTERM) << o.err;
            expectEveryFrameWholeAndInOrder(o.out, std::string(mode) == "-b", kConnections,
                                            kFrames);
        }
    }
}

// Reading standard input, the same for the frames read: those the program took while its output
// was blocked. Through the workers it takes several batches' worth, all that is sent here; on
// one thread what its buffer and the pipe hold. Either way it writes whole documents of the
// frames in order, and through the workers every one sent.
TEST(Threads, AStopOfStandardInputWritesEveryFrameReadOnEitherRoad) {
    const std::vector<std::string>& frames = manyFrames();
    // Some six batches: fewer than the batches that four workers have in flight.
    std::vector<std::string> some;
    size_t bytes = 0;
    for (size_t i = 0; i < frames.size() && bytes < 6 * (size_t(64) << 10); ++i) {
        some.push_back(frames[i]);
        bytes += frames[i].size();
    }
    const std::string input = joinedFrames(some);
    const std::string want = run({"-L"}, input, withThreads(kOneThread)).out;
    for (int threads : {kOneThread, kWorkers}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        RunOptions options = withThreads(threads);
        options.pipeStdin = true;
        Running filter({"-L"}, options);
        filter.pauseOut();
        const size_t sent = filter.sendInput(input, threads == kOneThread ? 2s : 30s);
        if (threads != kOneThread) {
            ASSERT_EQ(sent, input.size());
        }
        ASSERT_TRUE(filter.waitForFullOut()) << filter.outPending();
        kill(filter.pid(), SIGTERM);
        Outcome o = filter.stop(false);
        EXPECT_EQ(o.signal, SIGTERM) << o.err;
        ASSERT_FALSE(o.out.empty());
        EXPECT_EQ(o.out.back(), '\n') << "a torn last document";
        EXPECT_TRUE(want.compare(0, o.out.size(), o.out) == 0) << "not the documents in order";
        if (threads != kOneThread) {
            EXPECT_EQ(o.out.size(), want.size()) << "documents of frames read were not written";
        }
    }
}

}  // namespace
