/*
 * Checks the frame cutter on single calls: a table covers whole, empty and incomplete input before
 * and at the end, and a separate test covers the largest length.
 */
#include "scanner/split.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tapcat::scanner {
namespace {

struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool atEOF;
    size_t advance;
    size_t tokenSize;  // 0: no token
    bool remaining;
};

TEST(SplitFunc, CutsSkipsWaitsAndReportsRemainingData) {
    // In the last case the prefix 1 0 means 256, so 258 bytes are needed and the call waits; read
    // the other way round it would be 1 and cut a three-byte frame.
    const Case cases[] = {
        {"clean end", {}, true, 0, 0, false},
        {"nothing yet", {}, false, 0, 0, false},
        {"whole frame", {0, 3, 0xa, 0xb, 0xc}, false, 5, 5, false},
        {"whole frame at end", {0, 3, 0xa, 0xb, 0xc}, true, 5, 5, false},
        {"frame followed by more", {0, 1, 0xa, 0, 2}, false, 3, 3, false},
        {"empty frame skipped", {0, 0, 0, 3, 0xa, 0xb, 0xc}, false, 2, 0, false},
        {"empty frame skipped at end", {0, 0}, true, 2, 0, false},
        {"one byte waits", {0}, false, 0, 0, false},
        {"one byte at end", {0}, true, 0, 0, true},
        {"short payload waits", {0, 5, 0xa, 0xb}, false, 0, 0, false},
        {"short payload at end", {0, 5, 0xa, 0xb}, true, 0, 0, true},
        {"length is big-endian", {1, 0, 1}, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Split s = splitFunc(c.data, c.atEOF);
        EXPECT_EQ(s.advance, c.advance);
        // An empty frame must give no token at all, not a token of size zero.
        ASSERT_EQ(s.token.has_value(), c.tokenSize != 0);
        if (s.token) {
            EXPECT_EQ(s.token->size(), c.tokenSize);
            // The token is a view that starts at the prefix in the caller's own bytes, not a copy.
            EXPECT_EQ(s.token->data(), c.data.data());
        }
        ASSERT_EQ(s.error.has_value(), c.remaining);
        if (s.error) {
            // The rest includes the prefix bytes, so in these cases it is the whole input.
            EXPECT_EQ(s.error->data.size(), c.data.size());
            EXPECT_EQ(s.error->text(), "has remaining data");
        }
    }
}

TEST(SplitFunc, LargestFrameIsCutWhole) {
    // One byte more than the largest frame: the length 65535 plus 2 gives 65537, and the extra
    // byte must stay out of the token.
    std::vector<uint8_t> data(kMaxFrameSize + 1, 0x55);
    data[0] = 0xff;
    data[1] = 0xff;
    Split s = splitFunc(data, false);
    EXPECT_EQ(s.advance, kMaxFrameSize);
    ASSERT_TRUE(s.token);
    EXPECT_EQ(s.token->size(), kMaxFrameSize);
}

}  // namespace
}  // namespace tapcat::scanner
