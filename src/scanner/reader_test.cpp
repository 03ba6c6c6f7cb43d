/*
 * Runs scanFrames over scripted chunks and compares the frames it hands over with those built into
 * the stream. Each test picks where the chunks break and whether the end comes with the last bytes
 * or in a read of its own. Those two choices decide which path through the scanner's buffer is
 * taken.
 */
#include "scanner/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tapcat {
namespace {

// Hands out scripted chunks: each read delivers at most one chunk (or its part that fits), then
// the source ends or fails.
class ScriptedSource : public ByteSource {
  public:
    explicit ScriptedSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

    ReadOutcome read(uint8_t* buffer, size_t size) override {
        ++reads;
        if (next_ == chunks_.size()) return {0, true};
        std::string& chunk = chunks_[next_];
        // What does not fit stays in the chunk, and pos_ marks where the next read goes on.
        size_t n = std::min(size, chunk.size() - pos_);
        std::memcpy(buffer, chunk.data() + pos_, n);
        pos_ += n;
        if (pos_ == chunk.size()) {
            ++next_;
            pos_ = 0;
        }
        // The last chunk comes together with the end, as a failing read may report it.
        return {n, endWithLast && next_ == chunks_.size()};
    }

    int reads = 0;
    bool endWithLast = false;

  private:
    std::vector<std::string> chunks_;
    size_t next_ = 0;
    size_t pos_ = 0;
};

// The prefix has 16 bits, so payloadSize may be at most 65535; 300 gives the prefix bytes 1 and
// 44.
std::string frame(size_t payloadSize, char fill) {
    std::string f;
    f.push_back(char(payloadSize >> 8));
    f.push_back(char(payloadSize & 0xff));
    f.append(payloadSize, fill);
    return f;
}

std::vector<std::string> drain(ScriptedSource& source) {
    struct Collect : FrameSink {
        std::vector<std::string> frames;
        bool take(std::span<const uint8_t> frame) override {
            // Copied, because the span points into the scanner's buffer and is valid only during
            // the call.
            frames.emplace_back(frame.begin(), frame.end());
            return true;
        }
    } collect;
    scanFrames(source, collect);
    return collect.frames;
}

TEST(ScanReader, OneByteAtATimeDeliversEachFrameOnceComplete) {
    std::string stream = frame(3, 'a') + frame(0, 0) + frame(300, 'b');
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    ScriptedSource source(bytes);
    EXPECT_EQ(drain(source), (std::vector<std::string>{frame(3, 'a'), frame(300, 'b')}));
}

TEST(ScanReader, TwoHundredFramesInOneReadNeedNoFurtherRead) {
    std::string chunk;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        // Sizes run from 1 to 7, never 0, so every frame built is also expected back.
        expected.push_back(frame(size_t(i % 7 + 1), char('a' + i % 26)));
        chunk += expected.back();
    }
    ScriptedSource source({chunk});
    source.endWithLast = true;
    EXPECT_EQ(drain(source), expected);
    // The end came with the bytes, so no second read is needed to learn of it.
    EXPECT_EQ(source.reads, 1);
}

TEST(ScanReader, FailureMidFrameDeliversTheFramesBeforeIt) {
    std::string whole = frame(5, 'x');
    // Four of the seven bytes: the prefix and two of the five payload bytes.
    ScriptedSource source({frame(2, 'a') + whole.substr(0, 4)});
    EXPECT_EQ(drain(source), (std::vector<std::string>{frame(2, 'a')}));
}

TEST(ScanReader, LargestFramesBackToBack) {
    std::string stream = frame(65535, 'a') + frame(65535, 'b') + frame(1, 'c') + frame(65535, 'd');
    // Odd chunk sizes make frames straddle reads and force the buffer to compact.
    std::vector<std::string> chunks;
    // The buffer holds 65537 bytes, so the second read takes only 25537 of its chunk; the other
    // 14463 come once the first frame is cut and the buffer is reused from its start.
    for (size_t i = 0; i < stream.size(); i += 40000) chunks.push_back(stream.substr(i, 40000));
    ScriptedSource source(chunks);
    EXPECT_EQ(drain(source), (std::vector<std::string>{frame(65535, 'a'), frame(65535, 'b'),
                                                       frame(1, 'c'), frame(65535, 'd')}));
}

TEST(ScanReader, EmptyFramesAfterTheEndStillYieldTheFramesBehindThem) {
    // An empty frame advances by 2 without a token, which the scanner must not take for the end,
    // even with the source already closed.
    ScriptedSource source({frame(0, 0) + frame(0, 0) + frame(1, 'a') + frame(2, 'b')});
    source.endWithLast = true;
    EXPECT_EQ(drain(source), (std::vector<std::string>{frame(1, 'a'), frame(2, 'b')}));
}

TEST(ScanReader, SingleTrailingByteIsDropped) {
    // Half a prefix: no length can be read from it.
    ScriptedSource source({frame(1, 'a') + "\x01"});
    EXPECT_EQ(drain(source), (std::vector<std::string>{frame(1, 'a')}));
}

}  // namespace
}  // namespace tapcat
