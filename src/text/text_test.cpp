/*
 * Checks the text writers and the UTF-8 codec against tables of input bytes and expected text. The
 * appending functions are given a string that already holds something, so a function that
 * overwrote its output instead of extending it would fail. Small wrappers turn the append and
 * buffer interfaces into plain functions from string to string, which keeps each case to one line.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "text/address.hpp"
#include "text/base64.hpp"
#include "text/hex.hpp"
#include "text/testing.hpp"
#include "text/utf8.hpp"

namespace tapcat::text {
namespace {

using namespace std::string_literals;
using testing::Groups;

std::string fixUtf8(std::string_view in) {
    // The prefix is 7 characters long and is cut off again below; if appendValidUtf8 replaced out,
    // the cut would remove real output or throw.
    std::string out = "prefix:";
    appendValidUtf8(out, in);
    return out.substr(7);
}

TEST(Utf8, EachInvalidByteIsReplacedOnceAndDecodingGoesOnAtTheNextByte) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Some literals are split after a hexadecimal escape, because the escape takes in every
    // hexadecimal digit that follows: "\xFF12345678" would be a single escape too large for a
    // char. In the last case é starts at byte 7, so its two bytes lie across the edge of the first
    // eight-byte word.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain ascii \x7f", "plain ascii \x7f"},
        {"\xC3\xA9", "\xC3\xA9"},                         // é, two bytes
        {"\xE2\x80\xA8", "\xE2\x80\xA8"},                 // U+2028
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                 // a real U+FFFD stays
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},         // U+10FFFF, the last code point
        {"\xFF", fffd},                                   // never a lead byte
        {"a\xC3", "a" + fffd},                            // cut short by the end
        {"\xC3x", fffd + "x"},                            // cut short by a non-continuation
        {"\x80\xBF", fffd + fffd},                        // stray continuation bytes
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},             // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98", fffd + fffd + fffd},             // four-byte form cut short
        {"\xF5\x80", fffd + fffd},                        // lead byte beyond the range
        {"x\xE2\x82\xACy\xFEz", "x\xE2\x82\xACy" + fffd + "z"},
        // long ASCII runs around the sequences, checked a word at a time
        {"12345678\xFF"
         "12345678",
         "12345678" + fffd + "12345678"},
        {"1234567\xC3\xA9"
         "12345678\xE2\x82",
         "1234567\xC3\xA9"
         "12345678" +
             fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixUtf8(c.in), c.out) << ::testing::PrintToString(c.in);
        // Text is valid exactly when repair leaves it unchanged. This also holds for a real U+FFFD
        // in the input, which must not be taken for a replacement.
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(Utf8, DecodeNeverReadsPastTheEnd) {
    // Each lead byte alone at the very end of a buffer must decode as invalid.
    for (int b = 0x80; b <= 0xFF; ++b) {
        // The array is exactly one byte long, so a read of a second byte would be outside the
        // object. Bytes 80 to C1 and F5 to FF are refused by value, C2 to F4 because the rest of
        // their sequence is absent.
        const unsigned char one[1] = {static_cast<unsigned char>(b)};
        char32_t cp;
        EXPECT_EQ(decodeUtf8(one, one + 1, cp), 0u) << b;
    }
}

TEST(Utf8, EncodeRoundTripsThroughDecode) {
    // Values at or near the edges of the four encoded lengths: U+07FF is the last to take two
    // bytes, U+0800 the first to take three, U+10000 the first to take four. Surrogates are left
    // out because encodeUtf8 does not accept them.
    for (char32_t cp :
         {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
        char buf[4];
        const std::size_t n = encodeUtf8(buf, cp);
        char32_t back = 0;
        // The end passed is buf + n, so the decoder sees just the bytes the encoder reported and
        // must use all of them.
        EXPECT_EQ(decodeUtf8(reinterpret_cast<unsigned char*>(buf),
                             reinterpret_cast<unsigned char*>(buf) + n, back),
                  n);
        EXPECT_EQ(back, cp);
    }
}

TEST(Hex, TwoLowerCaseDigitsPerByteHighHalfFirst) {
    std::string out = ">";
    // The s suffix matters: without it the text would end at the leading zero byte and be empty.
    appendHex(out, "\x00\x0f\xa5\xff"s);
    EXPECT_EQ(out, ">000fa5ff");
    out.clear();
    appendHex(out, "");
    EXPECT_EQ(out, "");
}

// Input lengths 0 to 6 cover each remainder of division by 3: one byte left over gives "==", two
// give "=", none gives no padding. The bytes FB FF BF split into the six-bit values 62, 63, 62,
// 63, which reach the last two characters of the alphabet, '+' and '/'.
TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
        {"\x00\x00\x00\x00"s, "AAAAAA=="},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        appendBase64(out, c.in);
        EXPECT_EQ(out, "x" + c.out);
        // The size computed in advance must match the text actually written, padding included and
        // the leading "x" left out.
        EXPECT_EQ(base64Size(c.in.size()), c.out.size());
    }
}

std::string address(std::string_view bytes) {
    char buf[kMaxAddressText];
    // The string is built from the start of buf to the returned end, so no terminating zero is
    // needed; an end equal to buf gives the empty text.
    return std::string(buf, writeAddressText(buf, bytes));
}

// The cases fix how zero groups are shortened: the longest run becomes "::", the first one wins a
// tie, and a single zero group stays "0". So 1,0,0,2,0,0,0,3 gives 1:0:0:2::3, while
// 1,0,0,2,3,0,0,4 gives 1::2:3:0:0:4. Inputs that are neither 4 nor 16 bytes long give the empty
// text.
TEST(Address, Ipv4MappedAndIpv6Texts) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\xC0\x00\x02\x01"s, "192.0.2.1"},
        {"\x00\x00\x00\x00"s, "0.0.0.0"},
        {"\xFF\xFF\xFF\xFF"s, "255.255.255.255"},
        {"\x0A\x63\x64\x09"s, "10.99.100.9"},
        {std::string(10, '\0') + "\xFF\xFF\xC0\x00\x02\x01"s, "192.0.2.1"},
        {std::string(12, '\0') + "\xC0\x00\x02\x01"s, "::c000:201"},
        {std::string(16, '\0'), "::"},
        {std::string(15, '\0') + "\x01", "::1"},
        {Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        {Groups({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
        {Groups({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
        {Groups({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
        {Groups({1, 0, 0, 2, 3, 0, 0, 4}), "1::2:3:0:0:4"},
        {Groups({0x2001, 0xdb8, 0, 1, 0, 0, 1, 1}), "2001:db8:0:1::1:1"},
        {Groups({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},
        {Groups({0, 1, 2, 3, 4, 5, 6, 0}), "0:1:2:3:4:5:6:0"},
        {Groups({0xabcd, 0x0ef0, 0x00f0, 0x000f, 0, 0, 0x10, 0x100}), "abcd:ef0:f0:f::10:100"},
        {std::string(16, '\xFF'), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // Not mapped: only ten zeros followed by FF FF are.
        {std::string(10, '\0') + "\xFF\xFE\xC0\x00\x02\x01"s, "::fffe:c000:201"},
        {"", ""},
        {"\x01\x02\x03"s, ""},
    };
    // The input is printed on failure because different inputs share an expected text, such as the
    // two that give 192.0.2.1.
    for (const auto& c : cases) EXPECT_EQ(address(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tapcat::text
