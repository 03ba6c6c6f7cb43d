// Standard output and standard error on one pipe, as `2>&1` or a service whose output and error
// go to one stream make them, read by a reader that falls behind: every log line lands between
// documents, never inside one, and none waits for the end of the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using namespace std::chrono_literals;

namespace {

const std::string& sample() {
    static const std::string bytes = fileBytes(sourcePath("examples/sample.tapcat"));
    return bytes;
}

// Reads a pipe in small pieces with a pause after each, far slower than the program writes,
// until told to hurry; then as fast as it can, to the pipe's end.
class SlowReader {
  public:
    explicit SlowReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~SlowReader() {
        if (thread_.joinable()) {
            hurry();
            thread_.join();
        }
        close(fd_);
    }
    void hurry() { hurried_ = true; }
    // What the pipe held up to its end: its writers have all gone.
    std::string finish() {
        hurry();
        thread_.join();
        return text_;
    }
    // How many times `needle` has come so far, each within a line of its own or not.
    size_t seen(const std::string& needle) {
        std::lock_guard lock(mutex_);
        return occurrences(text_, needle);
    }

  private:
    void run() {
        char buf[2048];
        for (;;) {
            ssize_t n = read(fd_, buf, hurried_ ? sizeof buf : 512);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            {
                std::lock_guard lock(mutex_);
                text_.append(buf, size_t(n));
            }
            if (!hurried_) std::this_thread::sleep_for(200us);
        }
    }

    int fd_;
    std::atomic<bool> hurried_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// The program's stdout and stderr are both the write end of `pipe` (`2>&1`), made before the
// program runs as a shell makes it.
RunOptions bothOn(int writeEnd, int cpus) {
    RunOptions options;
    options.stdoutFd = writeEnd;
    options.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    options.cpus = cpus;
    options.env.push_back(threadsSetting(cpus != 1));
    options.timeout = 120s;
    return options;
}

struct Stream {
    size_t documents = 0;
    size_t logLines = 0;
    std::vector<std::string> broken;  // lines that are neither, with the line before them
};

// Every line of a one-line-documents stream: a whole log line, or a whole JSON object.
Stream classify(const std::string& text) {
    static const std::regex logLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \*\*\* [^{}]*$)");
    Stream s;
    std::string before;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (std::regex_match(line, logLine)) {
            ++s.logLines;
        } else if (nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
                   !doc.is_discarded() && doc.is_object()) {
            ++s.documents;
        } else {
            s.broken.push_back(before.substr(0, 200) + "\n>>> " + line.substr(0, 400));
        }
        before = line;
    }
    return s;
}

std::string brokenText(const Stream& s) {
    std::string text = std::to_string(s.broken.size()) + " broken lines, the first:\n";
    for (size_t i = 0; i < s.broken.size() && i < 3; ++i) text += s.broken[i] + "\n";
    return text;
}

int awaitPort(const Running& sink) {
    int port = 0;
    for (int i = 0; i < 1000 && port == 0; ++i) {
        port = listeningPort(sink.pid());
        if (port == 0) std::this_thread::sleep_for(20ms);
    }
    return port;
}

TEST(SharedStream, TheSinksLogLinesComeBetweenDocuments) {
    // One sender gives the sink more than the reader takes for a while, so that the writes of
    // documents wait on the reader; meanwhile others connect again and again, each connection a
    // "Connection from" line that comes while a write is in the middle of a document. The stream
    // is read to its end: nothing of it may be a torn document.
    constexpr int kBulkSamples = 300;
    constexpr int kSenders = 4;
    constexpr int kConnections = 30;  // each sender's, one after the other
    const size_t perSample = splitFrames(sample()).size();
    std::string bulk;
    for (int i = 0; i < kBulkSamples; ++i) bulk += sample();

    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "every CPU");
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        auto sink = std::make_unique<Running>(std::vector<std::string>{"-L", "-l", "127.0.0.1:0"},
                                              bothOn(ends[1], cpus));
        close(ends[1]);
        SlowReader reader(ends[0]);
        const int port = awaitPort(*sink);
        ASSERT_NE(port, 0);
        std::atomic<int> failed{0};
        std::thread bulkSender([&] {
            Client client(port);
            if (!client.connected || !client.send(bulk)) ++failed;
        });
        // Once the reader has fallen behind.
        for (int i = 0; i < 1000 && reader.seen("\"_offset\"") < 100; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&] {
                for (int c = 0; c < kConnections; ++c) {
                    Client client(port);
                    if (!client.connected || !client.send(sample())) ++failed;
                    std::this_thread::sleep_for(5ms);
                }
            });
        }
        for (std::thread& t : senders) t.join();
        bulkSender.join();
        EXPECT_EQ(failed, 0);
        reader.hurry();
        // Everything sent is written, and every line the sink had to say is out, before the
        // stop: none waits for the program to end. Each ends with a line feed, torn or not.
        const size_t connections = size_t(kSenders) * kConnections + 1;
        const size_t documents = (kBulkSamples + connections - 1) * perSample;
        const size_t lines = documents + connections + 1;  // and "Listening on"
        for (int i = 0; i < 3000 && reader.seen("\n") < lines; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(reader.seen("\n"), lines);
        sink->stop();
        sink.reset();
        const Stream s = classify(reader.finish());
        EXPECT_TRUE(s.broken.empty()) << brokenText(s);
        EXPECT_EQ(s.documents, documents);
        // "Listening on" and a line per connection.
        EXPECT_EQ(s.logLines, connections + 1);
    }
}

TEST(SharedStream, TheCountersLineOnStandardInputComesBetweenDocuments) {
    // The counters line asked for by SIGUSR1 while stdin is being converted, again and again,
    // while the writes wait on the reader.
    constexpr int kRounds = 60;
    constexpr int kSamplesPerRound = 8;
    const size_t perSample = splitFrames(sample()).size();
    std::string round;
    for (int i = 0; i < kSamplesPerRound; ++i) round += sample();

    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "every CPU");
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        RunOptions options = bothOn(ends[1], cpus);
        options.pipeStdin = true;
        Running filter({"-L"}, options);
        close(ends[1]);
        SlowReader reader(ends[0]);
        // SIGUSR1 is caught from the moment this line is written.
        for (int i = 0; i < 1000 && reader.seen("*** Reading from stdin") == 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(reader.seen("*** Reading from stdin"), 1u);
        size_t requests = 0;
        for (int r = 0; r < kRounds; ++r) {
            ASSERT_EQ(filter.sendInput(round, 60s), round.size());
            kill(filter.pid(), SIGUSR1);
            ++requests;
        }
        filter.closeInput();
        reader.hurry();
        ASSERT_TRUE(filter.waitForEnd(60s));
        Outcome o = filter.stop(false);
        EXPECT_EQ(o.status, 0);
        const std::string text = reader.finish();
        const Stream s = classify(text);
        EXPECT_TRUE(s.broken.empty()) << brokenText(s);
        EXPECT_EQ(s.documents, size_t(kRounds) * kSamplesPerRound * perSample);
        // Requests that come together give one line; at least one came.
        const size_t counters = occurrences(text, "*** Counters: ");
        EXPECT_GE(counters, 1u);
        EXPECT_LE(counters, requests);
        EXPECT_EQ(s.logLines, counters + 1);  // and "Reading from stdin"
    }
}

}  // namespace
