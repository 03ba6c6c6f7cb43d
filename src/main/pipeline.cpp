#include "main/pipeline.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "base/result.hpp"
#include "io/signals.hpp"
#include "main/app.hpp"
#include "sink/connection.hpp"

namespace tapcat {

std::string endMarkerFailure(std::span<const uint8_t> frame, int64_t offset) {
    constexpr size_t kLen = sizeof kEndMarker;
    if (frame.size() >= kLen && std::equal(frame.end() - kLen, frame.end(), kEndMarker)) {
        return {};
    }
    // The same dump of the frame as a frame that does not decode, as the failure it is.
    return "ERROR: " + decodingError(offset, "expected end marker not found", frame).text;
}

bool connectionClosed(const Connection* from) {
    return from != nullptr && from->closed();
}

unsigned convertingThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return unsigned(std::max(1, CPU_COUNT(&set)));
}

FrameOutcome FrameConverter::convert(std::span<const uint8_t> frame, int64_t offset,
                                     const Connection* from, ByteBuffer& text) {
    using Kind = FrameOutcome::Kind;
    if (connectionClosed(from)) return {Kind::Dropped, {}};
    if (checkEndMarker_) {
        if (std::string failure = endMarkerFailure(frame, offset); !failure.empty()) {
            return {Kind::Fatal, std::move(failure)};
        }
    }
    if (copy_) {
        text.append(frame.data(), frame.size());
        return {};
    }
    Status rendered = renderer_.render(frame, offset, text);
    if (!rendered.ok()) {
        return {from == nullptr ? Kind::Fatal : Kind::Close, std::string(rendered.text())};
    }
    text.push_back('\n');
    return {};
}

void BatchConverter::convert(Batch& batch) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(batch.input.data());
    int64_t offset = batch.offset;
    batch.ends.reserve(batch.frames.size());
    for (size_t i = 0; i < batch.frames.size(); ++i) {
        const Batch::Piece& piece = batch.frames[i];
        const std::span<const uint8_t> frame(at, piece.size);
        const int64_t frameOffset = offset;
        at += piece.size;
        offset += piece.size;
        // A second stop signal: no further frame is converted. The writer sees it too, before
        // it writes this batch, and writes nothing of it.
        if (signals::hurried()) return;
        FrameOutcome outcome = frames_.convert(frame, frameOffset, piece.from, batch.text);
        if (outcome.kind == FrameOutcome::Kind::Fatal) {
            batch.failures.push_back({i, std::move(outcome.why), true});
            return;
        }
        if (outcome.kind == FrameOutcome::Kind::Close) {
            batch.failures.push_back({i, std::move(outcome.why), false});
        }
        // A frame without a document ends where the one before it did.
        batch.ends.push_back(batch.text.size());
    }
}

Pipeline::Pipeline(unsigned workers, RenderForm form, bool checkEndMarker,
                   std::function<void(Batch&)> emit, std::function<void()> idle)
    : workers_(std::max(1u, workers)),
      form_(form),
      checkEndMarker_(checkEndMarker),
      emit_(std::move(emit)),
      idle_(std::move(idle)),
      // Enough that every worker has a batch while the writer writes others and the producer
      // fills one; few enough that the batches' memory stays small: a batch of 64 KiB makes up
      // to some 450 KiB of indented full-form text, and 20 of them stay within a few MB of the
      // 32 MB that the program may take.
      slots_(std::clamp<size_t>(2 * size_t(workers_) + 2, 4, kMaxBatches)) {}

Pipeline::~Pipeline() {
    finish();
}

void Pipeline::add(std::span<const uint8_t> frame, Connection* from) {
    if (filling_ == nullptr) {
        std::unique_lock lock(mutex_);
        Slot& s = slot(filled_);
        written_.wait(lock, [&] { return s.state == State::Free || abandoned_; });
        if (abandoned_) return;
        s.state = State::Taken;
        filling_ = &s.batch;
        filling_->offset = offset_;
    }
    filling_->input.append(frame.data(), frame.size());
    filling_->frames.push_back({uint32_t(frame.size()), from});
    offset_ += int64_t(frame.size());
    if (filling_->input.size() >= kBatchBytes) handOver();
}

void Pipeline::handOver(bool countersAfter) {
    if (filling_ == nullptr && !countersAfter) return;
    std::unique_lock lock(mutex_);
    Slot& s = slot(filled_);
    if (filling_ == nullptr) {
        written_.wait(lock, [&] { return s.state == State::Free || abandoned_; });
        if (abandoned_) return;
        s.batch.offset = offset_;
    }
    s.batch.countersAfter = countersAfter;
    s.state = State::Taken;
    filling_ = nullptr;
    ++filled_;
    startThreads();
    queued_.notify_one();
}

// Threads start when there is work for them: a small input costs no more threads than it uses.
void Pipeline::startThreads() {
    if (!writerStarted_) {
        writerStarted_ = true;
        start("tapcat-write", [this] { write(); });
    }
    if (idleWorkers_ == 0 && startedWorkers_ < workers_) {
        ++startedWorkers_;
        start("tapcat-convert", [this] {
            BatchConverter converter(form_, checkEndMarker_);
            work(converter);
        });
    }
}

// The threads are detached, and finish() waits for them to have left: a failure that ends the
// program on the writing thread must not find workers that ended but were never joined.
// Each is named, so that top -H and ps -L tell the threads apart.
void Pipeline::start(const char* name, std::function<void()> body) {
    ++running_;
    std::thread([this, name, body = std::move(body)] {
        pthread_setname_np(pthread_self(), name);
        body();
        std::lock_guard lock(mutex_);
        --running_;
        written_.notify_all();
    }).detach();
}

void Pipeline::finish() {
    handOver();
    {
        std::unique_lock lock(mutex_);
        if (ending_) return;
        ending_ = true;
        queued_.notify_all();
        done_.notify_all();
        written_.wait(lock, [&] { return writing_ == filled_ && running_ == 0; });
    }
}

void Pipeline::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    written_.notify_all();
}

bool Pipeline::inFlight() {
    std::lock_guard lock(mutex_);
    return writing_ < filled_;
}

void Pipeline::work(BatchConverter& converter) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        queued_.wait(lock, [&] { return converting_ < filled_ || ending_; });
        --idleWorkers_;
        if (converting_ == filled_) return;  // ending, and nothing left to convert
        const uint64_t seq = converting_++;
        Slot& s = slot(seq);
        lock.unlock();
        converter.convert(s.batch);
        lock.lock();
        s.state = State::Done;
        if (seq == writing_) done_.notify_one();
    }
}

void Pipeline::write() {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return writing_ < filled_ && slot(writing_).state == State::Done; };
    for (;;) {
        if (!ready()) {
            if (ending_ && writing_ == filled_) break;
            lock.unlock();
            idle_();
            lock.lock();
            done_.wait(lock, [&] { return ready() || (ending_ && writing_ == filled_); });
            if (!ready()) break;
        }
        Slot& s = slot(writing_);
        lock.unlock();
        emit_(s.batch);
        s.batch.clear();
        lock.lock();
        s.state = State::Free;
        ++writing_;
        written_.notify_all();
        if (writing_ == filled_ && drained_) {
            lock.unlock();
            drained_();
            lock.lock();
        }
    }
    lock.unlock();
    idle_();
}

}  // namespace tapcat
