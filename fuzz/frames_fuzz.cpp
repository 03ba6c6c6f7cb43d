// The frame splitter and the stream reader against a small model of the frame format, for any
// byte stream delivered in any read sizes.
//
// Input layout: byte 0 = S; the next S >> 1 bytes are a schedule of read sizes (used in turn,
// over and over); the rest is the stream. Bit 0 of S says whether the last bytes arrive together
// with the end report or the end comes as a read of its own. A schedule byte below 200 asks for
// that many bytes plus one, so reads of 1 byte and reads that stop mid-frame are common; a larger
// one asks for up to 67 kB, more than the reader's buffer can take. No schedule: every read fills
// what the reader offers.
//
// Properties:
//  - the reader queues exactly the model's frames, in order, and never asks for bytes after
//    the end was reported, nor for more room than its buffer has (AddressSanitizer sees that);
//  - the splitter, called over the whole stream, cuts the model's frames and, at the end,
//    reports the model's incomplete tail as the remaining data;
//  - the frames concatenated, which is what -b writes, are the input without its empty frames
//    and without an incomplete tail, and read back as the same frames in a single read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scanner/reader.hpp"
#include "scanner/split.hpp"
#include "sink/queue.hpp"
#include "sink/queue_testing.hpp"

using namespace tapcat;

namespace {

using Bytes = std::span<const uint8_t>;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "frames_fuzz: %s\n", what);
        std::abort();
    }
}

// The frame format in ten lines: 2-byte big-endian length, then the payload; empty frames are
// skipped; a tail too short for its frame is dropped and returned in `tail`.
struct Model {
    std::vector<Bytes> frames;
    std::vector<uint8_t> recording;  // the stream without empty frames and without the tail
    Bytes tail;
};
Model model(Bytes s) {
    Model m;
    size_t i = 0;
    while (s.size() - i >= 2 && s.size() - i - 2 >= size_t(s[i] << 8 | s[i + 1])) {
        const size_t length = size_t(s[i] << 8 | s[i + 1]);
        if (length > 0) {
            m.frames.push_back(s.subspan(i, length + 2));
            m.recording.insert(m.recording.end(), s.begin() + i, s.begin() + i + length + 2);
        }
        i += length + 2;
    }
    m.tail = s.subspan(i);
    return m;
}

// Delivers the stream by the schedule.
class ScriptedSource : public ByteSource {
  public:
    ScriptedSource(Bytes stream, Bytes schedule, bool endWithLastBytes)
        : stream_(stream), schedule_(schedule), endWithLastBytes_(endWithLastBytes) {}

    ReadOutcome read(uint8_t* buffer, size_t size) override {
        check(!ended_, "a read after the end was reported");
        check(size > 0, "a read of no bytes");
        size_t want = size;
        if (!schedule_.empty()) {
            const uint8_t s = schedule_[next_++ % schedule_.size()];
            want = s < 200 ? size_t(s) + 1 : size_t(s - 199) * 1200;
        }
        const size_t n = std::min({want, size, size_t(stream_.size() - at_)});
        // Writing all `n` bytes is what shows a reader that offers more room than it has.
        if (n > 0) std::memcpy(buffer, stream_.data() + at_, n);
        at_ += n;
        ended_ = at_ == stream_.size() && (endWithLastBytes_ || n == 0);
        return {n, ended_};
    }

  private:
    Bytes stream_;
    Bytes schedule_;
    bool endWithLastBytes_;
    size_t at_ = 0;
    size_t next_ = 0;
    bool ended_ = false;
};

// The one place that knows what the queue hands out.
std::optional<Frame> popFrame(FrameTaker& taker) {
    std::optional<QueuedFrame> queued = taker.next();
    if (!queued) return std::nullopt;
    check(queued->from == nullptr, "a frame from a connection that was never given");
    return std::move(queued->bytes);
}

// Runs the reader to its end over `source`. The queue has room for every frame the stream could
// hold (each is at least 3 bytes), so the reader never waits and no second thread is needed.
std::vector<Frame> readAll(ByteSource& source, size_t streamSize) {
    FrameQueue queue(streamSize / 3 + 1);
    scanReader(source, queue);
    queue.close();
    FrameTaker taker(queue);
    std::vector<Frame> frames;
    while (auto frame = popFrame(taker)) frames.push_back(std::move(*frame));
    return frames;
}

bool same(const std::vector<Frame>& got, const std::vector<Bytes>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!std::equal(got[i].begin(), got[i].end(), want[i].begin(), want[i].end())) return false;
    }
    return true;
}

void splitterAlone(Bytes stream, const Model& m) {
    size_t at = 0;
    size_t frame = 0;
    for (;;) {
        const Bytes rest = stream.subspan(at);
        const scanner::Split open = scanner::splitFunc(rest, false);
        check(!open.error, "remaining data reported before the end");
        const scanner::Split end = scanner::splitFunc(rest, true);
        check(end.advance == open.advance && end.token.has_value() == open.token.has_value(),
              "the end changes how a whole frame is cut");
        if (open.advance == 0) {
            check(!open.token, "a token without advancing");
            check(end.error.has_value() == !m.tail.empty(), "remaining data exactly for a tail");
            if (end.error) {
                check(end.error->data.data() == m.tail.data() &&
                          end.error->data.size() == m.tail.size(),
                      "the remaining data is the whole tail");
            }
            check(frame == m.frames.size(), "the splitter stops early");
            return;
        }
        if (open.token) {
            check(frame < m.frames.size(), "the splitter cuts an extra frame");
            check(open.token->data() == m.frames[frame].data() &&
                      open.token->size() == m.frames[frame].size() &&
                      open.advance == open.token->size(),
                  "the splitter's frame differs from the model's");
            ++frame;
        } else {
            check(open.advance == 2 && rest[0] == 0 && rest[1] == 0,
                  "only empty frames are skipped");
        }
        at += open.advance;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Bytes input(data, size);
    const size_t scheduleSize = std::min<size_t>(data[0] >> 1, size - 1);
    const Bytes schedule = input.subspan(1, scheduleSize);
    const Bytes stream = input.subspan(1 + scheduleSize);
    const Model m = model(stream);

    ScriptedSource source(stream, schedule, data[0] & 1);
    const std::vector<Frame> frames = readAll(source, stream.size());
    check(same(frames, m.frames), "the reader's frames differ from the model's");

    splitterAlone(stream, m);

    std::vector<uint8_t> recording;
    for (const Frame& f : frames) recording.insert(recording.end(), f.begin(), f.end());
    check(recording == m.recording, "the recording is not the input without empty frames and tail");
    ScriptedSource again(recording, {}, true);
    check(same(readAll(again, recording.size()), m.frames), "a recording reads back differently");
    return 0;
}
