#include "main/app.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "document/layout.hpp"
#include "io/counters.hpp"
#include "io/log.hpp"
#include "io/notify.hpp"
#include "io/output.hpp"
#include "io/signals.hpp"
#include "io/syserr.hpp"
#include "main/metrics_server.hpp"
#include "main/options.hpp"
#include "main/pipeline.hpp"
#include "render/render.hpp"
#include "scanner/reader.hpp"
#include "sink/connection.hpp"
#include "sink/listener.hpp"
#include "sink/queue.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"

namespace tapcat {

namespace {

// Reads all of stdin behind the two zero bytes that stand in for the length prefix: the raw
// message may be longer than a prefix could say. A regular file is read into a buffer of its
// size at once, so that a large input is held once, not once plus the slack of growing.
Frame readRawFrame() {
    constexpr size_t kPrefix = 2;
    Frame frame;
    struct stat st {};
    size_t expected = fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
                          ? size_t(st.st_size)
                          : size_t(1) << 16;
    // One byte beyond what is expected, so that reaching the end needs no growth.
    frame.resize(kPrefix + expected + 1);
    size_t used = kPrefix;
    FdSource in(0);
    in.onCountersRequest = [] { logLine("*** Counters: " + countersText()); };
    for (;;) {
        if (used == frame.size()) frame.resize(frame.size() * 2);
        ReadOutcome r = in.read(frame.data() + used, frame.size() - used);
        // A stop before the message is whole: there is nothing to convert.
        if (r.stopped) signals::endBy(signals::stopSignal());
        used += r.bytes;
        if (r.failed) fatal("Error reading stdin");
        if (r.ended) break;
    }
    frame.resize(used);
    return frame;
}

RenderForm renderForm(const Options& options) {
    RenderForm form{options.quarryRelayJSON,
                    options.linesOut ? document::Layout::OneLine : document::Layout::Indented};
    if (!options.rawPB && !options.listenAddr.empty()) form.shownBadBytes = kShownBadBytes;
    return form;
}

// One sender's bad frame, or a producer of another format pointed at the port, must not stop
// the sink for every other sender: that connection alone is ended, with a line that says why.
void closeConnection(Connection& from, std::string_view why) {
    Counters::add(counters().closedBad, 1);
    std::string line = "*** Closed connection from " + from.peer() + ": ";
    line += why;
    logLimited(LineKind::ClosedConnection, line);
    from.close();
}

// How many frames the thread that writes stdout has settled: their records written, or none
// needed (a frame dropped with its connection). A hurried stop ends the program on that thread
// or while it waits, so the count is its own; what is not settled by then was not written.
class WriteTally {
  public:
    // Records appended to the output buffer: counted before the call that may write them.
    void record(uint64_t n = 1) { buffered_ += n; }
    // Frames that need no record.
    void none(uint64_t n) { settled_ += n; }
    // After anything that may have written the buffer: once it is empty, its records went out.
    void after(OutputBuffer& out) {
        if (buffered_ > 0 && out.text().empty()) {
            settled_ += buffered_;
            buffered_ = 0;
        }
    }
    // With the whole records of a write that a hurried stop gave up.
    uint64_t settled() const { return settled_ + signals::recordsOfWriteGivenUp(); }

  private:
    uint64_t settled_ = 0;
    uint64_t buffered_ = 0;
};

// How long a hurried end waits for the count of what the other threads held: the sink closes
// the queue, and says what it kept, as soon as it sees the second signal, and the reader of
// standard input stops at its next read; both take moments.
constexpr std::chrono::milliseconds kHurriedCountWait{500};

// The last line of a hurried stop: what was received and will never be written. Reading
// standard input, the frames read; listening, also the bytes that made no whole frame yet.
void sayHurriedEnd(uint64_t received, uint64_t settled, uint64_t bytes, bool listening) {
    const uint64_t lost = received > settled ? received - settled : 0;
    std::string line = "*** Stopped in a hurry: " + std::to_string(lost) +
                       (listening ? " frames received" : " frames read") + " were not written";
    if (bytes > 0) line += ", nor " + std::to_string(bytes) + " more bytes received";
    logLine(line);
}

// Standard output as either loop writes it, on the one thread that writes: the buffer of
// documents, the tally of frames settled, and what each outcome of a frame does there. What is
// buffered goes out before any line the writer logs and before the program ends.
class FrameWriter {
  public:
    ByteBuffer& text() { return out_.text(); }
    void took(size_t bytes) { out_.took(bytes); }
    void flush() {
        out_.flush();
        tally_.after(out_);
    }
    // A second stop signal: nothing more is written; what is converted goes out whole.
    void endIfHurried() {
        if (signals::hurried()) {
            flush();
            signals::endBy(signals::stopSignal());
        }
    }

    // The one-thread loop's: what became of a frame, whose document, if any, is in text().
    void apply(const FrameOutcome& outcome, Connection* from) {
        switch (outcome.kind) {
            case FrameOutcome::Kind::Document:
                return added();
            case FrameOutcome::Kind::Dropped:
                return tally_.none(1);
            case FrameOutcome::Kind::Close:
                close(*from, outcome.why);
                return tally_.none(1);
            case FrameOutcome::Kind::Fatal:
                fail(outcome.why);
        }
    }

    // The writing thread's: a converted batch in the order of its frames.
    void apply(Batch& batch) {
        // Most batches hold a document for every frame: they go to the output whole.
        if (batch.failures.empty() && batch.ends.size() == batch.frames.size() &&
            std::none_of(batch.frames.begin(), batch.frames.end(),
                         [](const Batch::Piece& p) { return connectionClosed(p.from); })) {
            tally_.record(batch.ends.size());
            out_.addRecords(batch.text, batch.ends);
            tally_.after(out_);
            return;
        }
        uint64_t documents = 0;
        walkResults(
            batch,
            [this, &documents](std::string_view document) {
                out_.text().append(document);
                ++documents;
                added();
            },
            [this](Connection& from, std::string_view why) { close(from, why); },
            [this](std::string_view why) { fail(why); });
        tally_.none(batch.frames.size() - documents);
    }

    // The counters are logged once what came before the request is written.
    void logCounters() {
        flush();
        logLine("*** Counters: " + countersText());
    }

    uint64_t settled() const { return tally_.settled(); }

  private:
    void added() {
        tally_.record();
        out_.added();
        tally_.after(out_);
    }
    // The documents before a bad frame go out before the line that tells why it gave none.
    void close(Connection& from, std::string_view why) {
        flush();
        closeConnection(from, why);
    }
    [[noreturn]] void fail(std::string_view why) {
        flush();
        fatal(why);
    }

    // One buffer for every document: after the first few frames it is large enough, and
    // rendering allocates nothing more.
    OutputBuffer out_;
    WriteTally tally_;
};

// Takes the frames of the sink's queue, in order, until the queue is closed: `each` for every
// frame, `took` with the number of frames after each run of them, and `waiting` before it waits
// for more.
template <class Waiting, class Each, class Took>
void takeQueued(FrameQueue& queue, Waiting waiting, Each each, Took took) {
    std::vector<FrameBatch> batches;
    std::vector<FrameBatch> spent;
    for (;;) {
        FrameQueue::Taken taken = queue.popAll(batches, spent, false);
        if (taken == FrameQueue::Taken::Empty) {
            waiting();
            taken = queue.popAll(batches, spent, true);
        }
        if (taken == FrameQueue::Taken::Closed) break;
        size_t frames = 0;
        for (FrameBatch& b : batches) {
            b.forEach(each);
            frames += b.size();
            spent.push_back(std::move(b));
        }
        took(frames);
        batches.clear();
    }
}

// Converts or copies frames to stdout on one thread, in order: those of a queue (run), or those
// a reader on the same thread hands over (take). What it converts from the input at hand is
// gathered in one buffer and written together, before it waits for more input, before any log
// line of its own, and before it ends.
class MainLoop : public FrameSink {
  public:
    explicit MainLoop(const Options& options)
        : frames_(renderForm(options), options.checkPBEndMarker, options.rawPBOut) {}

    void run(FrameQueue& queue) {
        uint64_t done = 0;
        takeQueued(
            queue, [this] { out_.flush(); },
            [this](std::span<const uint8_t> frame, Connection* from) { handle(frame, from); },
            [&queue, &done](size_t n) {
                done += n;
                queue.finishedUpTo(done);
            });
        out_.flush();
    }

    bool take(std::span<const uint8_t> frame) override {
        ++taken_;
        // A second stop signal: the whole frames still in the input buffer are only counted.
        if (signals::hurried()) return true;
        handle(frame, nullptr);
        return true;
    }

    void idle() override { out_.flush(); }

    // The counters are logged once what was read before the request is written.
    void countersRequested() { out_.logCounters(); }
    void finish() { out_.flush(); }

    // For a hurried end, on this thread: frames taken from standard input, and those settled.
    uint64_t taken() const { return taken_; }
    uint64_t settled() const { return out_.settled(); }

  private:
    void handle(std::span<const uint8_t> frame, Connection* from) {
        // A second stop signal: no further frame is converted.
        out_.endIfHurried();
        // The running offset counts every frame taken from the queue, dropped ones included, so
        // that it keeps saying where each frame sits in what the sink received.
        const int64_t at = offset_;
        offset_ += int64_t(frame.size());
        out_.took(frame.size());
        out_.apply(frames_.convert(frame, at, from, out_.text()), from);
    }

    FrameConverter frames_;
    int64_t offset_ = 0;
    FrameWriter out_;
    uint64_t taken_ = 0;
};

// The same on several threads (see Pipeline): this thread takes the frames and gathers them
// into batches, workers convert the batches, and one writing thread writes their documents in
// the order of the frames, with the closing line of a bad frame's connection in the place the
// one-thread loop writes it.
class ThreadedLoop : public FrameSink {
  public:
    ThreadedLoop(const Options& options, unsigned workers)
        : pipeline_(
              workers, renderForm(options), options.checkPBEndMarker,
              [this](Batch& batch) { emit(batch); }, [this] { out_.flush(); }) {}

    // As MainLoop::run. The queue hears that the frames are done only once they are written:
    // until then a batch may point to their connections.
    void run(FrameQueue& queue) {
        queue_ = &queue;
        pipeline_.whenDrained([&queue] { queue.nudge(); });
        takeQueued(
            queue,
            [this] {
                // A batch handed over while others are still to be written would go out no
                // sooner: it grows until they are written (the writer then nudges the queue),
                // rather than go as one of many small batches, each costing a hand-over to a
                // worker and a write.
                if (!pipeline_.inFlight()) pipeline_.handOver();
            },
            [this](std::span<const uint8_t> frame, Connection* from) {
                pipeline_.add(frame, from);
            },
            [](size_t) {});
        pipeline_.finish();
    }

    bool take(std::span<const uint8_t> frame) override {
        taken_.fetch_add(1, std::memory_order_relaxed);
        // A second stop signal: the whole frames still in the input buffer are only counted.
        if (signals::hurried()) return true;
        pipeline_.add(frame, nullptr);
        return true;
    }
    // Before each read of standard input. While more input waits to be read, the batch is not
    // handed over before it is full: fewer, larger batches cost fewer hand-overs. When nothing
    // waits, the read may wait, and what is gathered goes now.
    void idle() override {
        int waiting = 0;
        if (ioctl(0, FIONREAD, &waiting) == 0 && waiting > 0) return;
        pipeline_.handOver();
    }
    // The counters are logged once what was read before the request is written.
    void countersRequested() { pipeline_.handOver(true); }
    void finish() {
        producerDone_.store(true, std::memory_order_release);
        pipeline_.finish();
    }

    // For a hurried end, on the writing thread (or on this one once the writer has left): the
    // frames taken from standard input, once the reader has cut the last whole frame it had read
    // (it stops within moments of the signal; `wait` bounds the wait), and those settled.
    uint64_t taken(std::chrono::milliseconds wait) {
        // A reader that waits for room in the pipeline gives up: the writer makes none now.
        pipeline_.abandon();
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!producerDone_.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return taken_.load(std::memory_order_relaxed);
    }
    uint64_t settled() const { return out_.settled(); }

  private:
    // On the writing thread, batch by batch in order.
    void emit(Batch& batch) {
        out_.endIfHurried();
        out_.took(batch.input.size());
        out_.apply(batch);
        framesDone_ += batch.frames.size();
        if (queue_) queue_->finishedUpTo(framesDone_);
        if (batch.countersAfter) out_.logCounters();
    }

    FrameWriter out_;  // the writing thread's
    FrameQueue* queue_ = nullptr;
    uint64_t framesDone_ = 0;
    std::atomic<uint64_t> taken_{0};
    std::atomic<bool> producerDone_{false};
    Pipeline pipeline_;
};

// A sink that runs for weeks with thousands of producers must not trip over the default limit
// of 1024 descriptors when the system allows more.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The environment may choose the number of converting threads: to give a service fewer than
// its CPUs without pinning it, or to take the threaded road on one CPU (its tests do). Unset or
// empty, or 0 (as "one per CPU" reads in other tools' thread counts), the CPUs decide.
constexpr const char* kThreadsVariable = "TAPCAT_THREADS";
// More workers than batches in flight would never all have one to convert: a larger count
// means as many as can be busy.
constexpr unsigned kMaxConvertingThreads = unsigned(Pipeline::kMaxBatches);

struct ThreadsChoice {
    unsigned threads = 0;  // 0: as the CPUs decide
    std::string error;     // the value is not a count
};

// Anything but decimal digits is refused rather than read as a number it might resemble: a
// service with a mistyped count fails at its start, where it is seen, instead of running for
// weeks on a count nobody chose.
ThreadsChoice threadsFromEnvironment() {
    const char* value = std::getenv(kThreadsVariable);
    if (value == nullptr || *value == '\0') return {};
    ThreadsChoice choice;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return {0, "invalid value " + text::quote(value) + " for " + kThreadsVariable +
                           ": not a number of threads"};
        }
        choice.threads = std::min(kMaxConvertingThreads, choice.threads * 10 + unsigned(*c - '0'));
    }
    return choice;
}

// The frames a loop took from standard input, for the line of a hurried end.
uint64_t takenFrom(MainLoop& loop, std::chrono::milliseconds) {
    return loop.taken();
}
uint64_t takenFrom(ThreadedLoop& loop, std::chrono::milliseconds wait) {
    return loop.taken(wait);
}

}  // namespace

int tapcatMain(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    std::string command = argc > 0 ? argv[0] : "tapcat";
    ParsedCommandLine parsed = parseCommandLine(args);
    if (parsed.action == ParsedCommandLine::Action::Help) {
        std::string usage = usageText(command);
        writeAll(2, usage.data(), usage.size());
        return 0;
    }
    if (parsed.action == ParsedCommandLine::Action::Error) {
        std::string text = parsed.error + "\n" + usageText(command);
        writeAll(2, text.data(), text.size());
        return 2;
    }
    const ThreadsChoice threads = threadsFromEnvironment();
    if (!threads.error.empty()) {
        std::string text = threads.error + "\n";
        writeAll(2, text.data(), text.size());
        return 2;
    }
    if (!readMetricsSetting()) return 2;
    const Options& options = parsed.options;
    occupyClosedStandardStreams();
    detectOneStream();
    fitStandardOutputPipe();
    const bool listening = !options.rawPB && !options.listenAddr.empty();
    // Before any thread starts and before any input is read, so that no stop is missed. A hang-up
    // of standard input's terminal or session stops the filter; a sink is a service and goes on.
    signals::install(listening ? signals::Hangup::GoesOn : signals::Hangup::Stops);
    fatalOnOutOfMemory();
    raiseOpenFileLimit();
    // A reader of stdout that has gone must end the program by SIGPIPE, also when whoever
    // started it left the signal ignored (ignored signals survive exec). No handler is set.
    signal(SIGPIPE, SIG_DFL);

    counters().framesOut = options.rawPBOut;
    counters().listening = listening;
    if (options.rawPBOut) logLine("*** Will output raw length-prefixed protobuf messages (-b)");
    if (options.rawPB) {
        MainLoop loop(options);
        signals::whenHurriedEnd([&loop] { sayHurriedEnd(loop.taken(), loop.settled(), 0, false); });
        loop.take(readRawFrame());
        loop.finish();
        signals::endIfStopped();
        return 0;
    }
    // Copying frames (-b) costs too little to be worth more threads, and one CPU gains nothing
    // from them: one thread then does it all, as it always did. Listening, the thread that
    // reads the connections keeps a CPU busy of its own: from three CPUs on the workers get the
    // others. On two, two workers beside it convert some 40 % more than the main thread alone,
    // as the sink hands its frames over in whole batches and seldom wakes the main thread. A
    // count from the environment is taken as it is, but for -b.
    const unsigned cpus = convertingThreads();
    const unsigned workers = options.rawPBOut             ? 1
                             : threads.threads > 0        ? threads.threads
                             : options.listenAddr.empty() ? cpus
                             : cpus < 2                   ? 1
                                                          : std::max(2u, cpus - 1);
    // The frames of standard input, or of the sink's queue, through either loop. The queue
    // stays until the program ends: the sink thread, which closes it, outlives the loop.
    FrameQueue queue(kQueueBatches);
    const auto convert = [&options, &queue](auto& loop) {
        signals::whenHurriedEnd([&options, &queue, &loop] {
            if (options.listenAddr.empty()) {
                const uint64_t read = takenFrom(loop, kHurriedCountWait);
                sayHurriedEnd(read, loop.settled(), 0, false);
                return;
            }
            const FrameQueue::Received received = queue.receivedOnceClosed(kHurriedCountWait);
            sayHurriedEnd(received.frames, loop.settled(), received.bytes, true);
        });
        if (options.listenAddr.empty()) {
            logLine("*** Reading from stdin (use '-l :2222' to listen on a port)");
            notify::send("READY=1");
            FdSource in(0);
            in.onCountersRequest = [&loop] { loop.countersRequested(); };
            scanFrames(in, loop);
            if (signals::stopSignal() != 0) notify::send("STOPPING=1");
            loop.finish();
        } else {
            startMetricsServer();
            startListener(options.listenAddr, queue);
            // The queue is closed only by a stop, once the sink has queued what it had received.
            loop.run(queue);
        }
        signals::endIfStopped();
        return 0;
    };
    if (workers > 1) {
        ThreadedLoop loop(options, workers);
        return convert(loop);
    }
    // One source in order: the frames are converted where they are read, with neither a copy
    // nor a hand-off to another thread.
    MainLoop loop(options);
    return convert(loop);
}

}  // namespace tapcat
