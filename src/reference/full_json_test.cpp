/*
 * Pins the exact bytes that the JSON appenders write. A field writer adds a quoted key, a colon, a
 * value and a comma to the caller's string, so calls follow one another on one buffer and the text
 * ends in a comma until JSONTrimComma takes it off. JSONWriteKey and JSONWriteBareInt64 are the
 * pieces without a comma. The tests check whole buffers, so a change in escaping, digit case or
 * punctuation shows up as a failure.
 */
#include "reference/full_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "text/testing.hpp"

namespace tapcat::fulldnsmessage {
namespace {

using namespace std::string_literals;
using text::testing::Repeat;

TEST(JSONFieldWriters, AppendKeyValueAndComma) {
    std::string buf = "{";
    JSONWriteUint32(buf, "id", 4294967295u);
    JSONWriteUint32(buf, "zero", 0);
    // The ends of the 64-bit ranges must keep their digits: by way of a double,
    // 18446744073709551615 would come out as 18446744073709551616.
    JSONWriteUint64(buf, "in_bytes", std::numeric_limits<std::uint64_t>::max());
    JSONWriteInt64(buf, "ts", std::numeric_limits<std::int64_t>::min());
    JSONWriteInt64(buf, "max", std::numeric_limits<std::int64_t>::max());
    JSONWriteBool(buf, "udr", false);
    JSONWriteBool(buf, "start", true);
    JSONWriteBytes(buf, "name", "");
    JSONWriteBytes(buf, "qname", "a\"b");
    JSONWriteHex(buf, "rdata", "");
    // The s suffix keeps the length: without it the string would end at the leading zero byte and
    // the hex would be empty.
    JSONWriteHex(buf, "initial_request_id", "\x00\x0f\xa5\xff"s);
    EXPECT_EQ(buf,
              R"({"id":4294967295,"zero":0,"in_bytes":18446744073709551615,)"
              R"("ts":-9223372036854775808,"max":9223372036854775807,"udr":false,"start":true,)"
              R"("name":"","qname":"a\"b","rdata":"","initial_request_id":"000fa5ff",)");
}

TEST(JSONFieldWriters, KeyAndBareNumberHaveNoComma) {
    std::string buf;
    JSONWriteKey(buf, "k");
    JSONWriteBareInt64(buf, -1);
    // Neither call above adds a comma, so the caller puts it between the numbers.
    buf += ',';
    JSONWriteBareInt64(buf, 0);
    EXPECT_EQ(buf, R"("k":-1,0)");
}

std::string escaped(const std::string& in) {
    std::string buf = "<";
    JSONWriteEscapedBytes(buf, in);
    // Drops the "<" again. Starting from a buffer that isn't empty shows that the writer appends
    // and leaves earlier text alone.
    return buf.substr(1);
}

TEST(JSONWriteEscapedBytes, EscapesCharacterByCharacter) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain <&> text/", "plain <&> text/"},
        {"a\"b", R"(a\"b)"},
        {"\\", R"(\\)"},
        {"a\tb", R"(a\tb)"},
        {"\n\r", R"(\n\r)"},
        {"\x01", R"(\u0001)"},
        {"\x08\x0c", R"(\u0008\u000C)"},
        {"\x1f"s + '\0', R"(\u001F\u0000)"},
        {"\x7f", "\x7f"},
        {"\xc3\xa9", R"(\u00E9)"},
        {"\xc3\xa9x", R"(\u00E9x)"},
        {"x\xc3\xa9", R"(x\u00E9)"},
        {"\xe2\x80\xa8", R"(\u2028)"},
        {"\xef\xbf\xbd", R"(\uFFFD)"},
        {"\xf0\x9f\x98\x80", R"(\uD83D\uDE00)"},
        {"\xf4\x8f\xbf\xbf", R"(\uDBFF\uDFFF)"},
        {"\xff", R"(\uFFFD)"},
        {"\xc3", R"(\uFFFD)"},
        {"\xed\xa0\x80", R"(\uFFFD\uFFFD\uFFFD)"},
        {"\xc0\xaf", R"(\uFFFD\uFFFD)"},
        {"\xf0\x9f\x98", R"(\uFFFD\uFFFD\uFFFD)"},
        {"a\xffz\x80", R"(a\uFFFDz\uFFFD)"},
        {"\"\xff\"", R"(\"\uFFFD\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(JSONWriteEscapedBytes, OnlyBytesFrom0x20To0x7FReachTheBuffer) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // In rising order the high bytes never form a valid sequence, so the third input puts one in
    // front.
    for (const std::string& in : {all, all + all.substr(0x80), "\xf0\x9f\x98\x80"s + all}) {
        const std::string out = escaped(in);
        for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c <= 0x7F) << int{c};
    }
}

TEST(WriteUTF16Single, UpperCaseDigitsMostSignificantFirst) {
    std::string buf;
    writeUTF16Single(buf, 0);
    writeUTF16Single(buf, 0xabcd);
    writeUTF16Single(buf, 0xFFFF);
    EXPECT_EQ(buf, R"(\u0000\uABCD\uFFFF)");
}

TEST(JSONWriteID, DashesOnlyForSixteenBytes) {
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>(i));
    // One byte more than an ID of the dashed form, which must fall back to plain hex.
    std::string seventeen = sixteen + "\x10";
    std::string buf;
    JSONWriteID(buf, "message_id", sixteen);
    JSONWriteID(buf, "a", "\xde\xad\xbe\xef");
    JSONWriteID(buf, "b", "");
    JSONWriteID(buf, "c", seventeen);
    EXPECT_EQ(buf, R"("message_id":"00010203-0405-0607-0809-0a0b0c0d0e0f","a":"deadbeef","b":"",)"
                   R"("c":"000102030405060708090a0b0c0d0e0f10",)");

    buf.clear();
    JSONWriteID(buf, "x", std::string(300, '\xab'));
    EXPECT_EQ(buf, "\"x\":\"" + Repeat("ab", 300) + "\",");
}

TEST(JSONWriteIP, AddressTextAsEscapedBytes) {
    std::string buf;
    JSONWriteIP(buf, "from", "\xc0\x00\x02\x01"s);
    JSONWriteIP(buf, "to", "\x01\x02\x03\x04\x05");
    // No bytes print as <nil>, with the angle brackets unescaped, and a length that is no address
    // prints as ? and hex.
    JSONWriteIP(buf, "x", "");
    JSONWriteIP(buf, "y", std::string(16, '\xff'));
    EXPECT_EQ(buf, R"("from":"192.0.2.1","to":"?0102030405","x":"<nil>",)"
                   R"("y":"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",)");

    buf.clear();
    JSONWriteIP(buf, "long", std::string(40, '\x01'));
    EXPECT_EQ(buf, "\"long\":\"?" + Repeat("01", 40) + "\",");
}

TEST(JSONTrimComma, RemovesOnlyOneTrailingComma) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"[1,", "[1"}, {"{", "{"}, {"[", "["}, {"a,,", "a,"}, {",", ""}, {"", ""}, {"1", "1"},
    };
    for (const auto& c : cases) {
        // The trim works in place, so it gets a copy of the constant case.
        std::string buf = c.in;
        JSONTrimComma(buf);
        EXPECT_EQ(buf, c.out) << c.in;
    }
}

}  // namespace
}  // namespace tapcat::fulldnsmessage
