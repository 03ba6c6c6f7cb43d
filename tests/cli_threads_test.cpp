// Conversion on every CPU against conversion on one: the same bytes on stdout and the same log
// lines, whatever fails where; and from the sink, each connection's documents in order, none of
// a connection after its bad frame, and the closing line after the documents before it.
#include <gtest/gtest.h>
#include <sched.h>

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

int ownCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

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

// Runs args on one CPU and on all the test may use, and expects the same outcome.
void expectSameOnEveryCpuCount(const std::vector<std::string>& args, const std::string& input,
                               const std::string& what) {
    RunOptions one;
    one.cpus = 1;
    const std::string want = outcomeText(run(args, input, one));
    const std::string got = outcomeText(run(args, input));
    if (want != got) ADD_FAILURE() << what << ": " << firstDifference(want, got);
}

std::string argsText(const std::vector<std::string>& args) {
    std::string text = "tapcat";
    for (const std::string& a : args) text += " " + a;
    return text;
}

TEST(Threads, EveryFormWritesOnAllCpusWhatItWritesOnOne) {
    if (ownCpus() < 2) GTEST_SKIP() << "one CPU: conversion runs on one thread anyway";
    const std::string input = joinedFrames(manyFrames());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-L"}, {}, {"-d"}, {"-d", "-L"}}) {
        expectSameOnEveryCpuCount(args, input, argsText(args));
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
    if (ownCpus() < 2) GTEST_SKIP() << "one CPU: conversion runs on one thread anyway";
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
            expectSameOnEveryCpuCount(kind.args, joinedFrames(input),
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

TEST(Threads, ABadFrameEndsOnlyItsConnectionWhateverTheWorkersConvertedAfterIt) {
    if (ownCpus() < 2) GTEST_SKIP() << "one CPU: conversion runs on one thread anyway";
    constexpr int kConnections = 12, kFrames = 3000;
    // The bad connections' bad frames, at different depths of what they send at once.
    const std::map<int, int> badAt = {{1, 0}, {4, 1}, {7, 1500}, {10, kFrames - 1}};
    RunOptions merged;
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

}  // namespace
