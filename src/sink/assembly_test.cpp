// A connection's frame assembly: whole frames out in order whatever the reads cut, the room
// respected, and memory that follows what is held rather than what a prefix declares.
#include "sink/assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "scanner/split.hpp"

namespace tapcat::sink {
namespace {

std::string frame(size_t payload, char fill) {
    std::string f(2 + payload, fill);
    f[0] = char(payload >> 8);
    f[1] = char(payload & 0xff);
    return f;
}

std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Collected {
    std::vector<std::string> frames;
    auto emit() {
        return [this](std::span<const uint8_t> f) { frames.emplace_back(f.begin(), f.end()); };
    }
};

// What the memory of an assembly may be, whatever it was given: nothing when it holds nothing,
// never more than twice what it holds, and, while it holds the start of a frame only, never
// more than that frame.
void expectMemoryBound(const FrameAssembly& a) {
    if (a.held() == 0) {
        EXPECT_EQ(a.capacity(), 0u);
        return;
    }
    EXPECT_GE(a.capacity(), a.held());
    EXPECT_LE(a.capacity(), 2 * a.held()) << a.held() << " bytes held";
    if (a.onlyPartial() && a.held() >= 2) {
        EXPECT_LE(a.capacity(), a.held() + a.missing()) << "beyond the frame it holds";
    }
}

TEST(FrameAssembly, WholeFramesComeOutInOrderWhereverTheReadsCut) {
    std::mt19937 rng(7);
    std::string stream;
    std::vector<std::string> expected;
    size_t empties = 0;
    for (int i = 0; i < 400; ++i) {
        if (i % 17 == 0) {
            stream += std::string(2, '\0');
            ++empties;
            continue;
        }
        const size_t sizes[] = {1, 2, 300, 4000, 65535};
        expected.push_back(frame(sizes[rng() % 5], char('a' + i % 26)));
        stream += expected.back();
    }
    for (size_t most : {size_t(1), size_t(3), size_t(1500), size_t(70000)}) {
        FrameAssembly a;
        Collected got;
        uint64_t empty = 0;
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(1 + rng() % most, stream.size() - at);
            // Little room now and then: what does not fit waits in the assembly.
            const size_t room = rng() % 4;
            a.take(bytes(stream).subspan(at, n), room, got.emit());
            expectMemoryBound(a);
            a.cutHeld(100, got.emit());
            expectMemoryBound(a);
            empty += a.takeEmptyFrames();
            at += n;
        }
        while (!a.onlyPartial()) a.cutHeld(1, got.emit());
        EXPECT_EQ(got.frames, expected) << "reads of at most " << most;
        EXPECT_EQ(empty, empties);
        EXPECT_EQ(a.held(), 0u);
        EXPECT_EQ(a.capacity(), 0u);
    }
}

TEST(FrameAssembly, MemoryFollowsTheBytesHeldNotTheLengthDeclared) {
    struct Case {
        std::string input;
        size_t held;
        size_t missing;
    } cases[] = {
        {"\xff", 1, 1},                          // the length not yet known
        {"\xff\xff", 2, 65535},                  // the largest frame declared, two bytes held
        {"GET / HTTP/1.1\r\n", 16, 18245 - 14},  // what a stray web client sends
        {frame(10, 'x').substr(0, 5), 5, 7},
    };
    for (const Case& c : cases) {
        FrameAssembly a;
        Collected got;
        a.take(bytes(c.input), 100, got.emit());
        EXPECT_TRUE(got.frames.empty());
        EXPECT_TRUE(a.onlyPartial());
        EXPECT_EQ(a.held(), c.held);
        EXPECT_EQ(a.missing(), c.missing);
        EXPECT_LE(a.capacity(), 2 * c.held) << "for " << c.held << " bytes held";
    }
    // Trickled in, the largest frame never costs more than itself.
    FrameAssembly a;
    Collected got;
    const std::string big = frame(65535, 'b');
    for (size_t at = 0; at < big.size(); at += 1000) {
        a.take(bytes(big).subspan(at, std::min<size_t>(1000, big.size() - at)), 1, got.emit());
        EXPECT_LE(a.capacity(), big.size());
    }
    ASSERT_EQ(got.frames, std::vector<std::string>{big});
    EXPECT_EQ(a.capacity(), 0u);
}

// The largest frame, 65,537 bytes with its prefix, held whole for want of room, comes out
// whole; a frame of a few bytes costs a few bytes.
TEST(FrameAssembly, TheLargestAndTheSmallestFrameEachCostThemselves) {
    for (size_t payload : {scanner::kMaxFrameSize - 2, size_t(1)}) {
        const std::string f = frame(payload, 'z');
        SCOPED_TRACE(f.size());
        for (size_t piece : {f.size(), size_t(1), f.size() - 1}) {
            FrameAssembly a;
            Collected got;
            for (size_t at = 0; at < f.size(); at += piece) {
                a.take(bytes(f).subspan(at, std::min(piece, f.size() - at)), 0, got.emit());
                expectMemoryBound(a);
            }
            EXPECT_TRUE(got.frames.empty());
            EXPECT_EQ(a.held(), f.size());
            EXPECT_EQ(a.capacity(), f.size());
            EXPECT_FALSE(a.onlyPartial());
            EXPECT_EQ(a.missing(), 0u);
            EXPECT_EQ(a.cutHeld(1, got.emit()), 1u);
            EXPECT_EQ(got.frames, std::vector<std::string>{f});
            EXPECT_EQ(a.capacity(), 0u);
        }
    }
}

// Frames held for want of room, then given up: what is left moves into memory of its own size,
// so that a connection that sent a burst once does not keep its room for good.
TEST(FrameAssembly, MemoryShrinksWithWhatIsLeft) {
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += frame(9998, char('a' + i));
    const std::string next = frame(500, 'n');
    struct Case {
        size_t room;        // frames given up
        std::string extra;  // after the burst
        size_t left;        // bytes held after
    } cases[] = {
        {10, next.substr(0, 100), 100},   // the start of a frame only
        {9, "", 10000},                   // one whole frame
        {10, "", 0},                      // nothing
        {3, next.substr(0, 100), 70100},  // most of it: kept where it is
    };
    for (const Case& c : cases) {
        FrameAssembly a;
        Collected got;
        a.take(bytes(burst + c.extra), 0, got.emit());
        ASSERT_EQ(a.held(), burst.size() + c.extra.size());
        EXPECT_EQ(a.cutHeld(c.room, got.emit()), c.room);
        EXPECT_EQ(a.held(), c.left);
        expectMemoryBound(a);
    }
}

TEST(FrameAssembly, WholeFramesStopAtTheRoomAndAtAPartialFrame) {
    const std::string two = frame(3, 'a') + std::string(2, '\0') + frame(1, 'b');
    struct Case {
        std::string data;
        size_t room;
        WholeFrames want;
    } cases[] = {
        {two, 5, {2 + 3 + 2 + 3, 2, 1, false}},
        {two, 1, {5 + 2, 1, 1, true}},
        {two + "\x00", 5, {10, 2, 1, false}},
        {two + frame(9, 'c').substr(0, 4), 5, {10, 2, 1, false}},
        {"", 5, {0, 0, 0, false}},
    };
    for (const Case& c : cases) {
        const WholeFrames w = wholeFrames(bytes(c.data), c.room);
        EXPECT_EQ(w.bytes, c.want.bytes);
        EXPECT_EQ(w.frames, c.want.frames);
        EXPECT_EQ(w.empty, c.want.empty);
        EXPECT_EQ(w.roomOut, c.want.roomOut);
    }
}

}  // namespace
}  // namespace tapcat::sink
