// The threaded road held to the one-thread road, whatever the CPUs the test runs on: each test
// asks for several workers, and a test machine with one CPU runs them all the same, interleaved.
// What the writer hands on goes into a real file through the program's writeAll, and is
// compared with what converting the same frames one after another gives.
#include "main/pipeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/layout.hpp"
#include "io/output.hpp"
#include "main/app.hpp"
#include "render/render.hpp"
#include "sink/connection.hpp"

namespace tapcat {
namespace {

using namespace std::chrono_literals;

std::string fileText(const std::string& relative) {
    const char* root = std::getenv("TAPCAT_SOURCE_DIR");
    if (root == nullptr) return {};
    std::ifstream in(std::string(root) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The whole frames of a recording, each with its prefix.
std::vector<std::string> framesOf(const std::string& recording) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 2 <= recording.size()) {
        const size_t size = 2 + (size_t(uint8_t(recording[at])) << 8 | uint8_t(recording[at + 1]));
        if (at + size > recording.size()) break;
        frames.push_back(recording.substr(at, size));
        at += size;
    }
    return frames;
}

// Real servers' frames and the bundled sample's, some 8,000 of them.
const std::vector<std::string>& serverFrames() {
    static const std::vector<std::string> frames = [] {
        std::string all;
        for (const char* name : {"udp4-mixed.pb", "tcp-ipv6.pb", "cache-hits.pb", "burst.pb"})
            all += fileText(std::string("tests/data/captures/") + name);
        all += fileText("examples/sample.tapcat");
        return framesOf(all);
    }();
    return frames;
}

std::string framed(const std::string& payload) {
    return std::string{char(payload.size() >> 8), char(payload.size() & 0xff)} + payload;
}

// A message that ends inside a field: it never decodes.
const std::string kCutShort = framed("\xff\xff");

std::span<const uint8_t> bytesOf(const std::string& frame) {
    return {reinterpret_cast<const uint8_t*>(frame.data()), frame.size()};
}

// A frame and the connection it came from (none on standard input).
struct Input {
    std::string frame;
    Connection* from = nullptr;
    // The batch is handed over after this frame, as the reader does when no more input waits.
    bool handOverAfter = false;
    bool countersAfter = false;
};

// What the writer is given, as one text: each document, "closed PEER: WHY" for a connection
// ended by a bad frame, "counters" where they are logged, and "fatal: WHY" for the failure
// that ends the program.
constexpr std::string_view kCounters = "counters\n";

std::string closedLine(const Connection& from, std::string_view why) {
    return "closed " + from.peer() + ": " + std::string(why) + "\n";
}
std::string fatalLine(std::string_view why) {
    return "fatal: " + std::string(why) + "\n";
}

// The same frames converted one after another, as the one-thread loop converts them.
std::string oneThread(const std::vector<Input>& inputs, RenderForm form = {},
                      bool checkEndMarker = false) {
    FrameRenderer renderer(form);
    std::set<const Connection*> closed;
    std::string out;
    int64_t offset = 0;
    for (const Input& in : inputs) {
        const int64_t at = offset;
        offset += int64_t(in.frame.size());
        if (!closed.count(in.from)) {
            if (checkEndMarker) {
                if (std::string failure = endMarkerFailure(bytesOf(in.frame), at);
                    !failure.empty()) {
                    return out + fatalLine(failure);
                }
            }
            ByteBuffer text;
            Status rendered = renderer.render(bytesOf(in.frame), at, text);
            if (rendered.ok()) {
                out.append(text.data(), text.size());
                out += '\n';
            } else if (in.from == nullptr) {
                return out + fatalLine(rendered.text());
            } else {
                out += closedLine(*in.from, rendered.text());
                closed.insert(in.from);
            }
        }
        if (in.countersAfter) out += kCounters;
    }
    return out;
}

// A pipeline whose writer writes what it is given into a file, as the program's writer does,
// and stops writing at a fatal failure, where the program ends.
class Written {
  public:
    explicit Written(unsigned workers, RenderForm form = {}, bool checkEndMarker = false,
                     std::function<void(const Batch&)> before = {})
        : file_(std::tmpfile()),
          before_(std::move(before)),
          pipeline_(
              workers, form, checkEndMarker, [this](Batch& batch) { emit(batch); }, [] {}) {}
    ~Written() {
        pipeline_.finish();
        std::fclose(file_);
    }

    Pipeline& pipeline() { return pipeline_; }

    void feed(const std::vector<Input>& inputs) {
        for (const Input& in : inputs) {
            pipeline_.add(bytesOf(in.frame), in.from);
            if (in.handOverAfter || in.countersAfter) pipeline_.handOver(in.countersAfter);
        }
    }

    // What the file holds now.
    std::string text() {
        std::string all;
        char buffer[1 << 16];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fileno(file_), buffer, sizeof buffer, at);
            if (n <= 0) return all;
            all.append(buffer, size_t(n));
            at += n;
        }
    }

    // The offset of each batch's first frame, and its number of frames, as the writer saw them.
    std::vector<int64_t> offsets;
    std::vector<size_t> sizes;

  private:
    void put(std::string_view text) {
        ASSERT_EQ(writeAll(fileno(file_), text.data(), text.size()), 0);
    }

    void emit(Batch& batch) {
        if (before_) before_(batch);
        if (ended_) return;
        offsets.push_back(batch.offset);
        sizes.push_back(batch.frames.size());
        const bool goesOn = walkResults(
            batch, [this](std::string_view document) { put(document); },
            [this](Connection& from, std::string_view why) {
                put(closedLine(from, why));
                from.close();
            },
            [this](std::string_view why) { put(fatalLine(why)); });
        if (!goesOn) {
            ended_ = true;
            return;
        }
        if (batch.countersAfter) put(kCounters);
    }

    std::FILE* file_;
    std::function<void(const Batch&)> before_;
    bool ended_ = false;
    Pipeline pipeline_;  // last: its threads stop before the rest goes
};

// Batches that take long to convert beside batches of a single frame, one after another: a
// worker that converts a long one is overtaken by those that convert the short ones after it,
// on one CPU as on several.
std::vector<Input> longAndShortBatches(size_t rounds) {
    const std::vector<std::string>& frames = serverFrames();
    std::vector<Input> inputs;
    size_t next = 0;
    for (size_t r = 0; r < rounds; ++r) {
        size_t bytes = 0;
        while (bytes < Pipeline::kBatchBytes) {
            inputs.push_back({frames[next++ % frames.size()]});
            bytes += inputs.back().frame.size();
        }
        inputs.push_back({frames[next++ % frames.size()], nullptr, true});
    }
    return inputs;
}

TEST(Pipeline, WritesTheBatchesInTheOrderOfTheirFramesWhicheverWorkerEndsFirst) {
    ASSERT_FALSE(serverFrames().empty()) << "TAPCAT_SOURCE_DIR";
    const std::vector<Input> inputs = longAndShortBatches(60);
    const RenderForm form{true, document::Layout::Indented};
    const std::string want = oneThread(inputs, form);
    for (unsigned workers : {2u, 4u, 8u}) {
        Written written(workers, form);
        written.feed(inputs);
        written.pipeline().finish();
        const std::string got = written.text();
        ASSERT_EQ(got.size(), want.size()) << workers << " workers";
        EXPECT_TRUE(got == want) << workers << " workers: not the one-thread output";
        // Each batch starts where the frames before it end.
        int64_t offset = 0;
        size_t frame = 0;
        for (size_t b = 0; b < written.offsets.size(); ++b) {
            ASSERT_EQ(written.offsets[b], offset) << "batch " << b;
            for (size_t i = 0; i < written.sizes[b]; ++i)
                offset += int64_t(inputs[frame++].frame.size());
        }
        EXPECT_EQ(frame, inputs.size());
    }
}

// finish() returns once the last frames added are written, the batch still being filled
// included, whether they make a batch of their own or end one of many.
TEST(Pipeline, FinishWritesTheBatchStillBeingFilled) {
    const std::vector<std::string>& frames = serverFrames();
    ASSERT_GT(frames.size(), 3000u) << "TAPCAT_SOURCE_DIR";
    for (size_t n : {size_t(1), size_t(3), size_t(3000)}) {
        std::vector<Input> inputs;
        for (size_t i = 0; i < n; ++i) inputs.push_back({frames[i]});
        Written written(4);
        written.feed(inputs);
        written.pipeline().finish();
        const std::string got = written.text(), want = oneThread(inputs);
        EXPECT_EQ(got.size(), want.size()) << n << " frames";
        EXPECT_TRUE(got == want) << n << " frames";
        EXPECT_FALSE(written.pipeline().inFlight());
    }
}

// On standard input the first frame that fails ends the program: every document before it is
// written, then the failure, and nothing after, wherever it falls among the batches and however
// far the workers converted beyond it.
TEST(Pipeline, AFatalFailureEndsTheOutputAtItsFrame) {
    const std::vector<std::string>& frames = serverFrames();
    ASSERT_GT(frames.size(), 2000u) << "TAPCAT_SOURCE_DIR";
    // The good frames with the end marker, for the run that checks it.
    std::vector<std::string> marked;
    for (size_t i = 0; i < 2000; ++i) {
        const std::string payload = frames[i].substr(2);
        marked.push_back(framed(
            payload + std::string(reinterpret_cast<const char*>(kEndMarker), sizeof kEndMarker)));
    }
    struct Kind {
        const char* name;
        bool checkEndMarker;
        const std::vector<std::string>* good;
        std::string bad;
    } kinds[] = {
        {"a frame that does not decode", false, &frames, kCutShort},
        {"a frame without the end marker", true, &marked, frames[0]},
    };
    // The first frame, inside the first batch, at the edges of a later one, the last frame.
    for (const Kind& kind : kinds) {
        for (size_t at : {size_t(0), size_t(100), size_t(310), size_t(311), size_t(312),
                          size_t(1000), size_t(2000)}) {
            std::vector<Input> inputs;
            for (size_t i = 0; i < 2000; ++i) inputs.push_back({(*kind.good)[i]});
            inputs.insert(inputs.begin() + std::ptrdiff_t(at), Input{kind.bad});
            const std::string want = oneThread(inputs, {}, kind.checkEndMarker);
            ASSERT_NE(want.find("fatal: "), std::string::npos);
            Written written(4, {}, kind.checkEndMarker);
            written.feed(inputs);
            written.pipeline().finish();
            EXPECT_TRUE(written.text() == want) << kind.name << " at frame " << at;
        }
    }
}

// A sender's bad frame ends its connection alone: the closing line comes after the documents of
// the frames before it, and no frame of that connection is written after it, also those that a
// worker had converted before the connection was closed.
TEST(Pipeline, ABadFrameEndsItsConnectionAndOnlyIt) {
    const std::vector<std::string>& frames = serverFrames();
    ASSERT_GT(frames.size(), 3000u) << "TAPCAT_SOURCE_DIR";
    std::vector<std::unique_ptr<Connection>> connections;
    for (int c = 0; c < 4; ++c) {
        connections.push_back(
            std::make_unique<Connection>(-1, "127.0.0.1:" + std::to_string(40000 + c)));
    }
    // The four connections' frames interleaved; connection 1 sends a bad frame early, so that
    // many of its later frames are in batches converted meanwhile, and connection 3 sends two,
    // the second after its close.
    std::vector<Input> inputs;
    for (size_t i = 0; i < 3000; ++i) {
        Connection* from = connections[i % 4].get();
        if (i == 41 || i == 1503 || i == 2203) inputs.push_back({kCutShort, from});
        inputs.push_back({frames[i], from});
    }
    ASSERT_EQ(inputs[41].from, connections[1].get());
    ASSERT_EQ(inputs[1504].from, connections[3].get());
    ASSERT_EQ(inputs[2205].from, connections[3].get());
    const std::string want = oneThread(inputs);
    Written written(4);
    written.feed(inputs);
    written.pipeline().finish();
    EXPECT_TRUE(written.text() == want) << "not the one-thread output";
    EXPECT_TRUE(connections[1]->closed());
    EXPECT_TRUE(connections[3]->closed());
    EXPECT_FALSE(connections[0]->closed());
    EXPECT_FALSE(connections[2]->closed());
}

// The counters asked for after some frames are logged once those are written and before any
// document of the frames after them, also when no frame came since the last request.
TEST(Pipeline, CountersAskedForComeAfterTheFramesBeforeTheRequest) {
    const std::vector<std::string>& frames = serverFrames();
    ASSERT_GT(frames.size(), 3000u) << "TAPCAT_SOURCE_DIR";
    std::vector<Input> inputs;
    for (size_t i = 0; i < 3000; ++i) {
        inputs.push_back({frames[i]});
        // Twice in a row, and once more after many batches that reuse the slots.
        inputs.back().countersAfter = i == 4 || i == 5 || i == 2990;
    }
    Written written(4);
    written.feed(inputs);
    written.pipeline().handOver(true);
    written.pipeline().finish();
    std::string want = oneThread(inputs);
    want += kCounters;
    EXPECT_TRUE(written.text() == want) << "not the one-thread output";
}

// A hurried stop ends the program on the writing thread, which frees no batch any more: a
// producer waiting for one must not wait for ever, and what it adds afterwards is dropped.
TEST(Pipeline, AProducerWaitingForRoomStopsWaitingWhenTheStopIsHurried) {
    const std::vector<std::string>& frames = serverFrames();
    ASSERT_FALSE(frames.empty()) << "TAPCAT_SOURCE_DIR";
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false, released = false;
    // The writer holds the first batch until the test releases it, as a writer that is ending.
    Written written(4, {}, false, [&](const Batch&) {
        std::unique_lock lock(mutex);
        writing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    constexpr size_t kBatches = 3 * Pipeline::kMaxBatches;
    std::vector<Input> inputs;
    for (size_t i = 0; i < kBatches; ++i)
        inputs.push_back({frames[i % frames.size()], nullptr, true});
    auto producer = std::async(std::launch::async, [&] { written.feed(inputs); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return writing; }));
    }
    // However far the producer got, it is waiting, or will be, for a batch the writer holds.
    written.pipeline().abandon();
    const bool producerReturned = producer.wait_for(60s) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(producerReturned) << "the producer still waits for room";
    written.pipeline().finish();
    // What was handed over before the stop is what the writer held; the rest was dropped.
    const std::string got = written.text();
    EXPECT_LT(written.sizes.size(), kBatches);
    EXPECT_LE(written.sizes.size(), Pipeline::kMaxBatches);
    std::vector<Input> first(inputs.begin(), inputs.begin() + std::ptrdiff_t(written.sizes.size()));
    EXPECT_TRUE(got == oneThread(first)) << "not the frames handed over, in order";
}

}  // namespace
}  // namespace tapcat
