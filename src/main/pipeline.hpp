// Conversion on several threads with the output in arrival order. The thread that takes frames
// from the input (the stdin reader, or the consumer of the sink's queue) gathers them into
// batches, each knowing the running offset of its first frame; workers convert whole batches
// into texts of their own; one writing thread hands the converted batches to `emit` in the
// order they were made. The number of batches in flight is fixed, and so is the memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "render/render.hpp"

namespace tapcat {

class Connection;
// Whether a frame's connection has been closed for a bad frame (never for standard input).
bool connectionClosed(const Connection* from);

// Frames in arrival order, back to back, and what a worker made of them.
struct Batch {
    struct Piece {
        uint32_t size;     // of the frame, prefix included
        Connection* from;  // none on standard input
    };
    // A frame that gave no document: why, and whether that ends the program or only the
    // frame's connection.
    struct Failure {
        size_t frame;
        std::string text;
        bool fatal;
    };

    int64_t offset = 0;  // the running offset of the first frame
    ByteBuffer input;
    std::vector<Piece> frames;
    // After this batch is written, the counters are logged.
    bool countersAfter = false;

    // Converted: each frame's document ends, line feed included, at ends[i] in text; a frame
    // without a document ends where the one before it did. Conversion stops at a fatal failure,
    // which is then the last one, and leaves ends shorter than frames.
    ByteBuffer text;
    std::vector<size_t> ends;
    std::vector<Failure> failures;

    void clear() {
        input.clear();
        frames.clear();
        countersAfter = false;
        text.clear();
        ends.clear();
        failures.clear();
    }
};

// The frames of a converted batch in their order, as the one-thread loop meets them: `document`
// for each document to write, `close` for a bad frame of a connection still open (its later
// frames, and those of any connection already closed, are dropped), and `fatal` for a failure
// that ends the program, after which nothing is visited. Conversion that a hurried stop cut
// short ends the walk where it stopped. Returns false after `fatal`.
template <class Document, class Close, class Fatal>
bool walkResults(const Batch& batch, Document document, Close close, Fatal fatal) {
    auto failure = batch.failures.begin();
    size_t start = 0;
    for (size_t i = 0; i < batch.frames.size(); ++i) {
        const bool failed = failure != batch.failures.end() && failure->frame == i;
        if (failed && failure->fatal) {
            fatal(std::string_view(failure->text));
            return false;
        }
        if (i == batch.ends.size()) break;
        const size_t end = batch.ends[i];
        Connection* from = batch.frames[i].from;
        if (failed) {
            if (!connectionClosed(from)) close(*from, std::string_view(failure->text));
            ++failure;
        } else if (!connectionClosed(from)) {
            document(std::string_view(batch.text.data() + start, end - start));
        }
        start = end;
    }
    return true;
}

// What became of a frame, as decided by FrameConverter: the one-thread loop acts on it at once;
// a worker records it in its batch, and the writer acts on it in the order of the frames.
struct FrameOutcome {
    enum class Kind {
        Document,  // appended, line feed included
        Dropped,   // the rest of a connection already closed: nothing to write
        Close,     // a bad frame: its connection is closed with `why`, its later frames dropped
        Fatal,     // `why` ends the program; no later frame is converted
    };
    Kind kind = Kind::Document;
    std::string why;
};

// The rules for one frame, the same on every road: a frame of a connection already closed is
// dropped; without the end marker when it is asked for, or not decoding on standard input (no
// connection), the frame ends the program; not decoding from a connection, it closes that
// connection. Otherwise its document, or with `copy` the frame itself, is appended to `text`;
// on any other outcome `text` is left as it was. One per thread.
class FrameConverter {
  public:
    FrameConverter(RenderForm form, bool checkEndMarker, bool copy = false)
        : checkEndMarker_(checkEndMarker), copy_(copy), renderer_(form) {}
    FrameOutcome convert(std::span<const uint8_t> frame, int64_t offset, const Connection* from,
                         ByteBuffer& text);

  private:
    const bool checkEndMarker_;
    const bool copy_;
    FrameRenderer renderer_;
};

// Converts the frames of a batch with the rules of FrameConverter, recording each outcome in the
// batch. One per worker.
class BatchConverter {
  public:
    BatchConverter(RenderForm form, bool checkEndMarker) : frames_(form, checkEndMarker) {}
    void convert(Batch& batch);

  private:
    FrameConverter frames_;
};

// The fatal text of a frame that lacks the end marker, or nothing when it has it.
std::string endMarkerFailure(std::span<const uint8_t> frame, int64_t offset);

// How many workers conversion gets: one per CPU the process may run on.
unsigned convertingThreads();

class Pipeline {
  public:
    // `emit` runs on the writing thread, one batch at a time in order; `idle` runs there before
    // it waits for the next batch, so that nothing converted is held back meanwhile.
    Pipeline(unsigned workers, RenderForm form, bool checkEndMarker,
             std::function<void(Batch&)> emit, std::function<void()> idle);
    // Waits for every batch handed over to be written.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The producer's side, one thread: a copy of the frame joins the batch being filled, which
    // is handed over once it is large enough (waiting while every batch is in flight).
    void add(std::span<const uint8_t> frame, Connection* from);
    // Hands over the batch being filled, when it holds a frame or the counters are asked for.
    void handOver(bool countersAfter = false);
    // Hands over what is left and waits until every batch has been emitted.
    void finish();
    // Whether a batch handed over is still to be written.
    bool inFlight();
    // Called on the writing thread whenever it has written every batch handed over.
    void whenDrained(std::function<void()> drained) { drained_ = std::move(drained); }
    // A hurried stop ends the program on the writing thread, which frees no slot any more: a
    // producer waiting for one stops waiting, and what it adds from now on is dropped.
    void abandon();

    // A batch is handed over once its frames pass this many bytes: large enough that handing it
    // over costs little per frame, small enough that every worker soon has one.
    static constexpr size_t kBatchBytes = size_t(64) << 10;
    // The most batches in flight, whatever the number of workers.
    static constexpr size_t kMaxBatches = 20;

  private:
    // Taken from the moment it is filled until its conversion is Done: filled, queued and being
    // converted are one state, as only Free and Done are ever waited for.
    enum class State { Free, Taken, Done };
    struct Slot {
        Batch batch;
        State state = State::Free;
    };

    void work(BatchConverter& converter);
    void write();
    Slot& slot(uint64_t seq) { return slots_[seq % slots_.size()]; }
    void startThreads();
    void start(const char* name, std::function<void()> body);

    const unsigned workers_;
    const RenderForm form_;
    const bool checkEndMarker_;
    std::function<void(Batch&)> emit_;
    std::function<void()> idle_;
    std::function<void()> drained_;

    std::mutex mutex_;
    std::condition_variable queued_;   // workers wait for a batch to convert
    std::condition_variable done_;     // the writer waits for the next batch
    std::condition_variable written_;  // the producer waits for a free slot, or the end
    std::vector<Slot> slots_;
    uint64_t filled_ = 0;      // batches handed over
    uint64_t converting_ = 0;  // the next batch for a worker to take
    uint64_t writing_ = 0;     // the next batch for the writer
    unsigned idleWorkers_ = 0;
    bool ending_ = false;
    bool abandoned_ = false;
    int64_t offset_ = 0;  // the running offset of the next frame added
    Batch* filling_ = nullptr;
    unsigned startedWorkers_ = 0;
    unsigned running_ = 0;  // threads started that have not yet left
    bool writerStarted_ = false;
};

}  // namespace tapcat
