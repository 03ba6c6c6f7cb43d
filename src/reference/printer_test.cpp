/*
 * Builds or reads small documents, prints them, and compares the text byte for byte with what is
 * expected. Handles from root() reach the builders directly, while readDocument goes through the
 * parser first, which stores numbers as doubles where the builders can also store exact integers.
 * Small helpers print a document, or cut out the text of its single value, so that most cases are
 * tables of input and expected text. The failure cases print into a buffer that already holds text
 * and require that text to be left exactly as it was. The last cases check the text form of
 * durations by itself and inside a document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/layout.hpp"
#include "reference/document.hpp"

namespace tapcat::document {
namespace {

using namespace std::string_literals;

// A failed print is reported here and gives empty text, so callers can compare without checking
// again. The streamed error text is evaluated only when the expectation fails, so r.error() is not
// touched on a good result.
std::string oneLine(const Document& doc) {
    Result<std::string> r = print(doc, Layout::OneLine);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : "";
}

std::string indented(const Document& doc) {
    Result<std::string> r = print(doc, Layout::Indented);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : "";
}

// The printed text of one value, taken from {"v":...}.
template <class Add>
std::string valueText(Add add) {
    // The callback must add exactly one member, under the one-character key "v", because the cut
    // below counts on five characters before the value and one brace after it. For {"v":12}, eight
    // characters long, substr(5, 2) gives 12.
    Document doc;
    ObjectRef top = doc.root();
    add(top);
    const std::string s = oneLine(doc);
    // Empty text from a failed print must not reach substr: position 5 lies past its end, which
    // throws.
    if (s.size() < 7) return s;
    return s.substr(5, s.size() - 6);
}

// A time leaf keeps nanos below one second: more carry into the seconds, in any zone.
TEST(Printer, NanosOfASecondOrMoreCarryIntoTheSeconds) {
    // 2500000000 nanoseconds are two seconds and 500000000 over, so 100 becomes 102. Comparing two
    // printed values avoids spelling out the time format here.
    const std::string carried = valueText([](ObjectRef o) { o.setTime("v", 100, 2500000000u); });
    EXPECT_EQ(carried, valueText([](ObjectRef o) { o.setTime("v", 102, 500000000u); }));
}

// Hands the double straight to the builder, so that only printing is under test, not the reader's
// conversion.
std::string numberText(double v) {
    return valueText([&](ObjectRef o) { o.addNumber("v", v); });
}

// Takes the literal through the reader and back out, so a case covers both the conversion to
// double and the printed digits.
std::string readNumberText(const std::string& literal) {
    Result<Document> doc = readDocument("{\"v\":" + literal + "}");
    EXPECT_TRUE(doc.ok()) << literal << ": " << doc.error().text;
    if (!doc.ok()) return "";
    // No length check is needed for the cut: the reader refuses numbers too large for a double, so
    // the value is finite and prints.
    const std::string s = oneLine(*doc);
    return s.substr(5, s.size() - 6);
}

// Positional form holds from 0.000001 up to just below 1e21, and exponent form takes over on
// either side. 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even
// one, ending in 2. For 1e-400 the reader counts a magnitude of 1 - 400 = -399, which is not above
// zero, so the out-of-range result becomes zero with the literal's sign instead of an error.
TEST(PrintNumber, ShortestRoundTripDigitsInPositionalOrExponentForm) {
    struct Case {
        const char* literal;
        const char* text;
    } cases[] = {
        {"0", "0"},
        {"-0", "-0"},
        {"-0.0", "-0"},
        {"1.0", "1"},
        {"5e0", "5"},
        {"100", "100"},
        {"-42", "-42"},
        {"0.1", "0.1"},
        {"1.5", "1.5"},
        {"123.456", "123.456"},
        {"999999999999999", "999999999999999"},  // the most digits read without conversion
        {"-999999999999999", "-999999999999999"},
        {"1000000000000001", "1000000000000001"},
        {"9007199254740993", "9007199254740992"},
        {"18446744073709551615", "18446744073709552000"},
        {"1.5e20", "150000000000000000000"},
        {"123456789012345678901", "123456789012345680000"},
        {"999999999999999900000", "999999999999999900000"},
        {"1e21", "1e+21"},
        {"-1e21", "-1e+21"},
        {"1.5e300", "1.5e+300"},
        {"0.000001", "0.000001"},
        {"0.0000015", "0.0000015"},
        {"0.0000001", "1e-7"},
        {"0.00000015", "1.5e-7"},
        {"-0.00000015", "-1.5e-7"},
        {"1e-10", "1e-10"},
        {"1.25e-99", "1.25e-99"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"1e-400", "0"},  // too small for a double: zero
        {"-1e-400", "-0"},
    };
    for (const auto& c : cases) EXPECT_EQ(readNumberText(c.literal), c.text) << c.literal;
}

TEST(PrintNumber, DoublesSetDirectlyPrintTheSame) {
    EXPECT_EQ(numberText(1), "1");
    EXPECT_EQ(numberText(4294967295.0), "4294967295");
    EXPECT_EQ(numberText(18446744073709551615.0), "18446744073709552000");
    // The smallest positive double is about 4.94e-324, but the single digit 5 is enough to read
    // the same double back.
    EXPECT_EQ(numberText(std::numeric_limits<double>::denorm_min()), "5e-324");
    EXPECT_EQ(numberText(1e-6), "0.000001");
    // The largest double below 1e21 is 999999999999999868928. Sixteen nines already identify it
    // and zeros fill the remaining places, so it stays positional right up to the limit.
    EXPECT_EQ(numberText(std::nextafter(1e21, 0)), "999999999999999900000");
}

TEST(PrintNumber, NonFiniteNumberFailsPrinting) {
    Document doc;
    doc.root().addNumber("v", std::nan(""));
    EXPECT_FALSE(print(doc, Layout::OneLine).ok());
    // Set, not add: it replaces the NaN under the same key, so the second print has the infinity
    // as its only reason to fail.
    doc.root().setNumber("v", std::numeric_limits<double>::infinity());
    EXPECT_FALSE(print(doc, Layout::OneLine).ok());
}

// Integers must not pass through a double on the way out: 9007199254740993 keeps its last digit
// here, while the same literal read as a double prints with a final 2. The minimum is included
// because its magnitude does not fit in a signed 64-bit integer, so plain negation would overflow.
TEST(PrintInteger, ExactOverTheWhole64BitRange) {
    for (std::int64_t v :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{9007199254740993},
          std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_EQ(valueText([&](ObjectRef o) { o.addInteger("v", v); }), std::to_string(v));
    }
}

TEST(PrintString, EscapesByteByByte) {
    struct Case {
        // A std::string rather than a character pointer, because one case contains a zero byte
        // that would end a C string early.
        std::string content, text;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},                                 // DEL is copied
        {"\xC3\xA9", "\"\xC3\xA9\""},                         // é copied as its two bytes
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},  // line terminators
        {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},                 // their neighbour is copied
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays raw
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\xC3", R"("\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xC2\xB5s", "\"\xC2\xB5s\""},  // the micro sign of a duration
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valueText([&](ObjectRef o) { o.addString("v", c.content); }), c.text)
            << testing::PrintToString(c.content);
    }
}

TEST(PrintString, EscapesAtEveryOffsetOfLongStringsAndKeys) {
    // Strings are scanned in chunks: each escape and multi-byte sequence is tried at every offset
    // across several chunk boundaries, with and without bytes after it.
    struct Piece {
        std::string raw, text;
    } pieces[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {"\n", R"(\n)"},
        {"\x1f", R"(\u001f)"},
        {"\0"s, R"(\u0000)"},
        {"\x7f", "\x7f"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xE2\x80\xA9", R"(\u2029)"},
        {"\xFF", R"(\ufffd)"},
        {"\xE2\x82", R"(\ufffd\ufffd)"},
    };
    // A tail of 0 puts the piece at the very end of the string, where a multi-byte sequence has
    // nothing after it; the other tails let scanning resume behind it.
    for (const Piece& piece : pieces) {
        for (std::size_t offset = 0; offset < 40; ++offset) {
            for (std::size_t tail : {0, 1, 7, 20}) {
                const std::string head(offset, 'a'), rest(tail, 'b');
                const std::string raw = head + piece.raw + rest;
                const std::string text = '"' + head + piece.text + rest + '"';
                EXPECT_EQ(valueText([&](ObjectRef o) { o.addString("v", raw); }), text)
                    << testing::PrintToString(raw);
                // Keys go through the writer's key entry point rather than its string one, so the
                // same bytes are tried there too. valueText cannot serve, as it expects the key
                // "v".
                Document doc;
                doc.root().addBool(raw, true);
                EXPECT_EQ(oneLine(doc), '{' + text + ":true}") << testing::PrintToString(raw);
            }
        }
    }
}

TEST(PrintString, TheLongestEscapesFitAtEveryLength) {
    // Every byte of these keys and values takes six characters; the text grows well past what
    // the printer first makes room for (the sanitizer build checks every write).
    Document doc;
    ObjectRef top = doc.root();
    std::string text = "{";
    for (int n = 0; n < 200; ++n) {
        // Three digits with leading zeros make the sorted order equal to the building order, so
        // the expected text can simply be appended. For n = 45 the key is 045 followed by 45 % 7 =
        // 3 control bytes.
        const std::string key = std::string(1, static_cast<char>('0' + n / 100)) +
                                static_cast<char>('0' + n / 10 % 10) +
                                static_cast<char>('0' + n % 10) + std::string(n % 7, '\x02');
        top.addString(key, std::string(static_cast<std::size_t>(n), '\x01'));
        std::string escapedKey = key.substr(0, 3);
        for (int i = 0; i < n % 7; ++i) escapedKey += R"(\u0002)";
        std::string escaped;
        for (int i = 0; i < n; ++i) escaped += R"(\u0001)";
        text += '"' + escapedKey + "\":\"" + escaped + "\",";
    }
    // Every member was written with a comma after it; the last comma gives way to the closing
    // brace.
    text.back() = '}';
    EXPECT_EQ(oneLine(doc), text);
}

TEST(PrintString, KeysAreEscapedByTheSameRule) {
    Document doc;
    doc.root().addNumber("<k\xFF\n>", 1);
    EXPECT_EQ(oneLine(doc), R"({"\u003ck\ufffd\n\u003e":1})");
}

TEST(PrintString, TextAndBase64BuildersStoreTheirForms) {
    Document doc;
    doc.root().addText("t",
                       "a\xFF"
                       "b");
    doc.root().addBase64("b", "foob");
    doc.root().addBase64("e", "");
    EXPECT_EQ(oneLine(doc),
              "{\"b\":\"Zm9vYg==\",\"e\":\"\",\"t\":\"a\xEF\xBF\xBD"
              "b\"}");
}

TEST(PrintAddress, FourSixteenAndNoBytes) {
    struct Case {
        // The s suffix on literals keeps the zero bytes inside an address, which would otherwise
        // cut it short. Sixteen bytes that carry a mapped four-byte address print in the dotted
        // form, and no bytes at all print as an empty string.
        std::string bytes, text;
    } cases[] = {
        {"", R"("")"},
        {"\xC0\x00\x02\x01"s, R"("192.0.2.1")"},
        {std::string(10, '\0') + "\xFF\xFF\xC0\x00\x02\x01"s, R"("192.0.2.1")"},
        {std::string(16, '\0'), R"("::")"},
        {"\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01", R"("2001:db8::1")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valueText([&](ObjectRef o) { o.addAddress("v", c.bytes); }), c.text);
    }
}

TEST(PrintAddress, OtherLengthFailsWithTheReasonAndWritesNothing) {
    Document doc;
    // This key sorts before "to", so a member has already been written when the address fails, and
    // there is something to take back.
    doc.root().addNumber("a", 1);
    doc.root().addAddress("to", "\x0a\x0b\x0c");
    ByteBuffer out;
    out.append("kept");
    Status s = printTo(out, doc, Layout::Indented);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(out.view(), "kept");
    const std::string reason = "address 0a0b0c: invalid IP address";
    // Guards the subtraction below, which would wrap around for a shorter text. Just the end of
    // the message is compared, so what comes before the reason is left open.
    ASSERT_GT(s.text().size(), reason.size() + 2);
    EXPECT_EQ(s.text().substr(s.text().size() - reason.size() - 2), ": " + reason);

    Document nested;
    // Seventeen bytes is one more than the longest valid address, and it sits two containers below
    // the top.
    nested.root().addArray("list").addObject().addAddress("x", std::string(17, '\x01'));
    Result<std::string> r = print(nested, Layout::OneLine);
    ASSERT_FALSE(r.ok());
    std::string hex;
    for (int i = 0; i < 17; ++i) hex += "01";
    EXPECT_NE(r.error().text.find("address " + hex + ": invalid IP address"), std::string::npos);
}

TEST(PrintFailure, AnyUnprintableLeafLeavesTheOutputAsItWasAndSaysWhy) {
    // Each after printable members, deeper than the writer once allowed, in both layouts.
    struct Case {
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // needs no wrapper type.
        void (*add)(ArrayRef);
        const char* reason;
    } cases[] = {
        {[](ArrayRef a) { a.addNumber(std::nan("")); },
         "printing a number failed: unsupported value: not finite"},
        {[](ArrayRef a) { a.addNumber(-std::numeric_limits<double>::infinity()); },
         "printing a number failed: unsupported value: not finite"},
        {[](ArrayRef a) { a.addTime(1000000000000, 0); },
         "printing a time value failed: year outside of range [0,9999]"},
        {[](ArrayRef a) { a.addTime(-1000000000000, 0); },
         "printing a time value failed: year outside of range [0,9999]"},
        {[](ArrayRef a) { a.addAddress("\x01\x02\x03\x04\x05"); },
         "printing an address value failed: address 0102030405: invalid IP address"},
    };
    for (const Case& c : cases) {
        for (Layout layout : {Layout::OneLine, Layout::Indented}) {
            Document doc;
            doc.root().addString("a", "before");
            ArrayRef deep = doc.root().addArray("b");
            for (int i = 0; i < 40; ++i) {
                deep.addInteger(i);
                // addArray returns the new inner array, so each pass steps one level down. After
                // the loop 42 containers are open along the path: the top object, "b" and the
                // forty arrays.
                deep = deep.addArray();
            }
            // This object opens and closes before the bad leaf is reached, so the failure comes
            // after a container has already been popped from the walk's stack.
            deep.addObject().addBool("x", true);
            c.add(deep);
            ByteBuffer out;
            out.append("kept");
            const Status s = printTo(out, doc, layout);
            ASSERT_FALSE(s.ok()) << c.reason;
            EXPECT_EQ(s.text(), c.reason);
            EXPECT_EQ(out.view(), "kept");
        }
    }
}

// Capitals come before the underscore and the underscore before small letters, as their byte
// values do. "a" precedes "ab" because the shorter key is padded with zeros when the first eight
// bytes are compared. A signed comparison would wrongly put the \xC3 key first.
TEST(PrintObject, KeysSortedByUnsignedBytesAtEveryLevel) {
    Document doc;
    ObjectRef top = doc.root();
    top.addNumber("b", 1);
    top.addNumber("_pblen", 2);
    top.addNumber("a", 3);
    top.addNumber("_offset", 4);
    top.addNumber("B", 5);
    top.addNumber("\xC3\xA9", 6);  // bytes from 0x80 sort after ASCII
    top.addNumber("ab", 7);
    ObjectRef inner = top.addArray("z").addObject();
    inner.addBool("y", true);
    inner.addBool("x", false);
    EXPECT_EQ(oneLine(doc),
              "{\"B\":5,\"_offset\":4,\"_pblen\":2,\"a\":3,\"ab\":7,\"b\":1,"
              "\"z\":[{\"x\":false,\"y\":true}],\"\xC3\xA9\":6}");
}

TEST(PrintObject, LargeObjectsInAnyOrderPrintSortedWithTheLastOfEachKey) {
    // Keys that share their first eight bytes or are prefixes of each other, some twice, added
    // in a scrambled order: the text must list them as an ordered map that keeps the last value.
    std::vector<std::string> keys;
    // 7 and 60 share no factor, so i * 7 % 60 takes each value from 0 to 59 once, out of order,
    // which makes 300 distinct keys. "shared_p" is exactly eight bytes, so both shared families
    // tie on the integer prefix and must be compared in full.
    for (int i = 0; i < 60; ++i) {
        const std::string n = std::to_string(i * 7 % 60);
        keys.push_back("shared_prefix_" + n);
        keys.push_back("shared_p" + n);
        keys.push_back(n);
        keys.push_back("s\x80" + n);
        keys.push_back(std::string(1, '\0') + n);
    }
    for (int seed : {1, 2, 3}) {
        Document doc;
        ObjectRef top = doc.root();
        // std::string compares its characters as unsigned bytes, so the map's order is the one the
        // printer must produce, and assignment keeps the last value just as printing keeps the
        // last equal key.
        std::map<std::string, int> expected;
        unsigned x = static_cast<unsigned>(seed);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // Unsigned arithmetic wraps by definition, so each seed gives the same sequence on
                // every run. The step comes before the skip below, so skipped keys also advance
                // it.
                x = x * 1103515245 + 12345;
                if (round == 1 && x % 3 != 0) continue;  // a third of the keys come twice
                // Stepping by 37 alone would visit each of the 300 keys once; the shift of up to
                // four places can repeat some and miss others even in the first round. The map
                // therefore records what was really added.
                const std::string& key = keys[(i * 37 + x % 5) % keys.size()];
                // i stays below 300, so adding 1000 in the second round makes every value unique
                // and a wrong survivor shows in the text.
                top.addInteger(key, static_cast<int>(i) + 1000 * round);
                expected[key] = static_cast<int>(i) + 1000 * round;
            }
        }
        std::string text = "{";
        for (const auto& [key, value] : expected) {
            std::string quoted;
            for (char c : key) {
                if (c == '\0') {
                    quoted += R"(\u0000)";
                } else if (static_cast<unsigned char>(c) >= 0x80) {
                    // The cast above matters where char is signed, since such a byte would then
                    // compare as negative. Zero and 0x80 are the only bytes in these keys that
                    // need escaping.
                    quoted += R"(\ufffd)";
                } else {
                    quoted += c;
                }
            }
            text += '"' + quoted + "\":" + std::to_string(value) + ',';
        }
        text.back() = '}';
        EXPECT_EQ(oneLine(doc), text) << seed;
    }
}

TEST(PrintObject, SetReplacesOrAddsAndTheLastDuplicateWins) {
    Document doc;
    ObjectRef top = doc.root();
    top.addString("k", "first");
    top.setString("k", "replaced");
    top.setInteger("n", 1);
    EXPECT_EQ(top.size(), 2u);
    top.addString("k", "added again");  // a misuse of add: still one member printed
    EXPECT_EQ(oneLine(doc), R"({"k":"added again","n":1})");
    EXPECT_EQ(doc.top().find("k")->asString(), "added again");
}

TEST(PrintObject, SetFindsTheLastMemberAmongManyKeys) {
    // Hundreds of keys share the 64 bits set() looks at first, and indices pass 255.
    const auto key = [](int i) { return "key" + std::to_string(i); };
    Document built;
    ObjectRef top = built.root();
    for (int i = 0; i < 300; ++i) top.addInteger(key(i), i);
    top.addInteger(key(7), -7);    // a second k7 and a second k290: set() must replace these
    top.addInteger(key(290), -1);  // later ones
    std::string text = "{";
    // The members are listed in the order they were built, so the indices checked below mean the
    // same member in both documents.
    for (int i = 0; i < 300; ++i) text += '"' + key(i) + "\":" + std::to_string(i) + ',';
    text += R"("key7":-7,"key290":-1})";
    Result<Document> read = readDocument(text);
    ASSERT_TRUE(read.ok());

    // The read document gets its key filter and its spare room when the reader closes the top
    // level, not from the builders, so set() is tried on both.
    for (Document* doc : {&built, &*read}) {
        ObjectRef o = doc->root();
        for (int i = 0; i < 300; ++i) o.setInteger(key(i), 1000 + i);
        o.setInteger("new", 1);
        // 300 keys, the two repeated ones and "new" make 303: size() counts shadowed members, and
        // replacing adds none.
        EXPECT_EQ(o.size(), 303u);
        // The shadowed first ones are left alone (read as doubles, built as integers).
        const auto number = [](const Value& v) {
            return v.kind() == Kind::Integer ? static_cast<double>(v.asInteger()) : v.asNumber();
        };
        const auto members = doc->top().members();
        EXPECT_EQ(number(members[7].value), 7);
        EXPECT_EQ(number(members[290].value), 290);
        for (int i = 0; i < 300; ++i) EXPECT_EQ(o.find(key(i))->asInteger(), 1000 + i) << i;
    }
}

TEST(PrintLayout, OneLineAndIndentedForms) {
    Result<Document> doc = readDocument(
        R"({"b":{},"a":[1,2],"_pblen":10,"_offset":0,"c":[],"d":{"y":[{}],"x":null}})");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(oneLine(*doc),
              R"({"_offset":0,"_pblen":10,"a":[1,2],"b":{},"c":[],"d":{"x":null,"y":[{}]}})");
    // Each level indents by four spaces, an empty container stays on one line as a closed pair,
    // and no line break follows the final brace.
    EXPECT_EQ(indented(*doc),
              "{\n"
              "    \"_offset\": 0,\n"
              "    \"_pblen\": 10,\n"
              "    \"a\": [\n"
              "        1,\n"
              "        2\n"
              "    ],\n"
              "    \"b\": {},\n"
              "    \"c\": [],\n"
              "    \"d\": {\n"
              "        \"x\": null,\n"
              "        \"y\": [\n"
              "            {}\n"
              "        ]\n"
              "    }\n"
              "}");
}

TEST(PrintLayout, EmptyDocumentIsBracesInBothForms) {
    Document doc;
    // An empty object skips the sorting step, which requires at least one member.
    EXPECT_EQ(oneLine(doc), "{}");
    EXPECT_EQ(indented(doc), "{}");
}

TEST(PrintLayout, StringContentIsNeverReindented) {
    Document doc;
    doc.root().addString("s", "{\"a\":[1,2]}");
    EXPECT_EQ(indented(doc), "{\n    \"s\": \"{\\\"a\\\":[1,2]}\"\n}");
}

TEST(PrintLayout, PrintToAppendsToTheCallersText) {
    Document doc;
    doc.root().addBool("t", true);
    ByteBuffer out;
    out.append("x");
    ASSERT_TRUE(printTo(out, doc, Layout::OneLine).ok());
    EXPECT_EQ(out.view(), R"(x{"t":true})");
}

TEST(PrintLayout, DeepNestingPrintsWithoutRecursion) {
    const int depth = 200000;
    // The text is already in one-line form, so it serves as both input and expected output.
    // Reading or printing with one call per level would need 200000 nested calls.
    std::string text = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    Result<Document> doc = readDocument(text);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(oneLine(*doc), text);
}

TEST(PrintLayout, DeepNestingIsIndentedLevelByLevel) {
    // Far deeper than the 32 levels the writer once stopped at: each array holds the next one and
    // then a number, which needs its comma after the deeper levels have closed; a key and an
    // empty container at the bottom.
    const int n = 100;
    std::string text = "{\"a\":" + std::string(n, '[') + R"({"x":[]})";
    for (int i = 0; i < n; ++i) text += ",1]";
    text += "}";
    Result<Document> doc = readDocument(text);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(oneLine(*doc), text);
    const auto line = [](int level) { return '\n' + std::string(4 * level, ' '); };
    std::string want = "{" + line(1) + "\"a\": [";
    // The first bracket shares the line of its key at level 1, so the loop starts with the second
    // array, at level 2.
    for (int i = 2; i <= n; ++i) want += line(i) + "[";
    want += line(n + 1) + "{" + line(n + 2) + "\"x\": []" + line(n + 1) + "}";
    // Closes from the innermost array outwards: for i = 100 the number stands at level 101 with
    // the elements, and the bracket at level 100.
    for (int i = n; i >= 1; --i) want += "," + line(i + 1) + "1" + line(i) + "]";
    want += "\n}";
    EXPECT_EQ(indented(*doc), want);
}

// The unit follows the size: below a second the largest of ns, µs and ms that fits, and from a
// second on hours, minutes and seconds. Hours do not roll over into days: 90061.5 seconds are 25
// hours, 1 minute and 1.5 seconds. Lower units are kept even when zero, as in 1h0m0s. The most
// negative count ends in 808 where the largest ends in 807, so it cannot be handled by negating it
// as a signed number.
TEST(DurationText, ExamplesIncludingTheMostNegativeCount) {
    struct Case {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1\xC2\xB5s"},
        {1500, "1.5\xC2\xB5s"},
        {1001, "1.001\xC2\xB5s"},
        {999999, "999.999\xC2\xB5s"},
        {2000000, "2ms"},
        {1234567, "1.234567ms"},
        {1000001, "1.000001ms"},
        {999999999, "999.999999ms"},
        {1000000000, "1s"},
        {1500000000, "1.5s"},
        {1000000001, "1.000000001s"},
        {59000000000, "59s"},
        {60000000000, "1m0s"},
        {61000000000, "1m1s"},
        {3600000000000, "1h0m0s"},
        {3661000000000, "1h1m1s"},
        {90061500000000, "25h1m1.5s"},
        {-1, "-1ns"},
        {-1500000, "-1.5ms"},
        {-3600000000000, "-1h0m0s"},
        {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
        {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.ns), c.text) << c.ns;
}

TEST(DurationText, PrintsUnescapedAsADocumentString) {
    Document doc;
    // The micro sign is valid UTF-8 in two bytes, so it is copied as it stands rather than written
    // as an escape.
    doc.root().setString("_latency", durationText(1500));
    EXPECT_EQ(oneLine(doc), "{\"_latency\":\"1.5\xC2\xB5s\"}");
}

}  // namespace
}  // namespace tapcat::document
