/*
 * Checks the address text for each kind of length, and then where that text is put. A result that
 * fits must start at the first byte of the scratch area and leave spill empty; a longer one must
 * come back whole without touching what lies behind the area.
 */
#include "fulldnsmessage/net.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "text/testing.hpp"

namespace tapcat::fulldnsmessage {
namespace {

using namespace std::string_literals;
using text::testing::Groups;
using text::testing::Repeat;

TEST(IPToString, TextForEveryLength) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "<nil>"},
        {"\xc0\x00\x02\x01"s, "192.0.2.1"},
        {std::string(10, '\0') + "\xff\xff\xc0\x00\x02\x01"s, "192.0.2.1"},
        {"\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01", "2001:db8::1"},
        {std::string(15, '\0') + "\x01", "::1"},
        {std::string(16, '\0'), "::"},
        {Groups({0x2001, 0xdb8, 0, 1, 0, 0, 1, 1}), "2001:db8:0:1::1:1"},
        {Groups({1, 0, 0, 2, 3, 0, 0, 4}), "1::2:3:0:0:4"},
        {Groups({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},
        {std::string(12, '\0') + "\xc0\x00\x02\x01"s, "::c000:201"},
        {std::string(16, '\xff'), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"\x01\x02\x03\x04\x05", "?0102030405"},
        {"\x0a", "?0a"},
        {std::string(15, '\xab'), "?" + Repeat("ab", 15)},
    };
    for (const auto& c : cases) EXPECT_EQ(IPToString(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(IPToString, WritesFromTheStartOfTheScratchArea) {
    std::array<char, kIPScratchSize> scratch;
    scratch.fill('#');
    std::string spill;
    const std::string_view text = IPToString("\xc0\x00\x02\x01"s, scratch, spill);
    EXPECT_EQ(text, "192.0.2.1");
    EXPECT_EQ(text.data(), scratch.data());
    EXPECT_TRUE(spill.empty());
}

TEST(IPToString, LongTextNeverWritesPastTheScratchArea) {
    // 19 bytes still fit (39 characters); 20 and more are built elsewhere.
    for (std::size_t n : {19u, 20u, 100u, 4096u}) {
        // The call is told of 39 characters only; the eight behind them keep their '#' unless
        // something writes too far.
        std::array<char, kIPScratchSize + 8> area;
        area.fill('#');
        std::string spill;
        const std::string in(n, '\x5a');
        const std::string_view text =
            IPToString(in, std::span<char>(area.data(), kIPScratchSize), spill);
        EXPECT_EQ(text.size(), 2 * n + 1);
        EXPECT_EQ(text, "?" + Repeat("5a", n));
        for (std::size_t i = kIPScratchSize; i < area.size(); ++i) EXPECT_EQ(area[i], '#') << n;
    }
}

}  // namespace
}  // namespace tapcat::fulldnsmessage
