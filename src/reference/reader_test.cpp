#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "document/layout.hpp"
#include "reference/document.hpp"

namespace tapcat::document {
namespace {

using namespace std::string_literals;

// Failures come back as text beginning with "error: " or "print error: ". No printed object begins
// that way, so a failed read can't match an expected output, and its message shows up in the test
// log.
std::string roundTrip(const std::string& text) {
    Result<Document> doc = readDocument(text);
    if (!doc.ok()) return "error: " + doc.error().text;
    Result<std::string> out = print(*doc, Layout::OneLine);
    return out.ok() ? *out : "print error: " + out.error().text;
}

// For a repeated key the last value wins: b is 1, then 3, and prints as 3. In the number cases,
// 1e-99999999999999999999 leaves readNumber with a negative magnitude, so an out-of-range
// conversion becomes 0 and not an error. The value with 32 zeros after the point and exponent 340
// is 1e307, which fits although its written exponent alone would not.
TEST(ReadDocument, AcceptedTextsAndWhatTheyPrint) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"{}", "{}"},
        {" \t\r\n{ \t\r\n} \t\r\n", "{}"},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"o":{"k":1,"k":{"x":true}}})", R"({"o":{"k":{"x":true}}})"},
        {R"({"a":[1,"x",true,false,null,{},[]]})", R"({"a":[1,"x",true,false,null,{},[]]})"},
        {R"({"":0})", R"({"":0})"},
        {R"({ "a" : [ 1 , 2 ] , "b" : { } })", R"({"a":[1,2],"b":{}})"},
        // Escapes, with hexadecimal digits of either case.
        {R"({"s":"\"\\\/\b\f\n\r\t"})", R"({"s":"\"\\/\b\f\n\r\t"})"},
        {R"({"s":"\u0041\u00e9\u00E9"})", "{\"s\":\"A\xC3\xA9\xC3\xA9\"}"},
        {R"({"s":"\u003c\u0000"})", R"({"s":"\u003c\u0000"})"},
        {R"({"s":"\u2028"})", R"({"s":"\u2028"})"},
        // Surrogates: a pair is one character; anything else is U+FFFD per escape.
        {R"({"s":"\ud83d\ude00"})", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
        {R"({"s":"\uD83D\uDE00"})", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
        {R"({"s":"\ud83d"})", "{\"s\":\"\xEF\xBF\xBD\"}"},
        {R"({"s":"\ude00"})", "{\"s\":\"\xEF\xBF\xBD\"}"},
        {R"({"s":"\ud83dx"})", "{\"s\":\"\xEF\xBF\xBDx\"}"},
        {R"({"s":"\ud83d\ud83d\ude00"})", "{\"s\":\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"}"},
        {R"({"s":"\ud83d\u0041"})",
         "{\"s\":\"\xEF\xBF\xBD"
         "A\"}"},
        {R"({"s":"\ud83d\n"})", "{\"s\":\"\xEF\xBF\xBD\\n\"}"},
        // Raw bytes: valid sequences stay, each invalid byte becomes U+FFFD; DEL is allowed.
        {"{\"s\":\"\xC3\xA9\x7f\"}", "{\"s\":\"\xC3\xA9\x7f\"}"},
        {"{\"s\":\"a\xFF\xC0\xAF\"}", "{\"s\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        {"{\"\xFF\":1}", "{\"\xEF\xBF\xBD\":1}"},
        // Numbers: every form of the same value is the same double.
        {R"({"a":5,"b":5.0,"c":5e0,"d":50E-1,"e":0.5e+1})", R"({"a":5,"b":5,"c":5,"d":5,"e":5})"},
        {R"({"n":-0})", R"({"n":-0})"},
        {R"({"n":1e-99999999999999999999})", R"({"n":0})"},
        {R"({"n":0e99999999999})", R"({"n":0})"},
        {R"({"n":0.000000000000000000000000000000001e340})", R"({"n":1e+307})"},
    };
    for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

// Some texts fail only after a valid value: in 01 the number ends after 0, and in nulls the
// literal ends after null, so the next character is neither a comma nor a closing brace. The text
// ending in \x00 needs the s suffix, since a plain literal would be cut at that byte and leave a
// valid object.
TEST(ReadDocument, RejectsTextThatIsNotOneJsonObject) {
    const std::string bad[] = {
        "",
        " ",
        "[]",
        "1",
        "\"s\"",
        "null",
        "{",
        "}",
        "{}}",
        "{} {}",
        "{}x",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\" 1}",
        "{a:1}",
        "{'a':1}",
        "{\"a\":1,}",
        "{,\"a\":1}",
        "{\"a\":1 \"b\":2}",
        "{\"a\":[1,]}",
        "{\"a\":[,1]}",
        "{\"a\":[1 2]}",
        "{\"a\":[1}",
        "{\"a\":{]}",
        "{\"a\":tru}",
        "{\"a\":True}",
        "{\"a\":nul}",
        "{\"a\":nulls}",
        "{\"a\":01}",
        "{\"a\":-}",
        "{\"a\":+1}",
        "{\"a\":.5}",
        "{\"a\":1.}",
        "{\"a\":1.e5}",
        "{\"a\":1e}",
        "{\"a\":1e+}",
        "{\"a\":0x10}",
        "{\"a\":NaN}",
        "{\"a\":Infinity}",
        "{\"a\":-Infinity}",
        "{\"a\":1e309}",
        "{\"a\":-1e309}",
        "{\"a\":1" + std::string(400, '0') + "}",
        "{\"a\":\"unterminated}",
        "{\"a\":\"tab\tinside\"}",
        "{\"a\":\"nl\ninside\"}",
        "{\"a\":\"\\x41\"}",
        "{\"a\":\"\\u12\"}",
        "{\"a\":\"\\u12G4\"}",
        "{\"a\":\"\\\"}",
        "{\"a\":\"\\",
        "{\"a\":1}\x00"s,
        "\xEF\xBB\xBF{}",  // a byte order mark is not white space
        "{\"a\":1}\f",
    };
    for (const auto& text : bad) {
        Result<Document> doc = readDocument(text);
        EXPECT_FALSE(doc.ok()) << testing::PrintToString(text);
        // EXPECT_FALSE does not stop the test, so the error is read only if there is one.
        if (!doc.ok()) {
            EXPECT_FALSE(doc.error().text.empty());
        }
    }
}

TEST(ReadDocument, StringPiecesAtEveryOffsetOfLongStrings) {
    // Strings are scanned in chunks: each piece is tried at every offset across several chunk
    // boundaries, with and without text after it, in keys and values alike.
    struct Piece {
        std::string in, out;  // out: the printed form, or empty when the text must be rejected
    } pieces[] = {
        {R"(\n)", R"(\n)"},        {R"(\"x)", R"(\"x)"},
        {R"(\u00e9)", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},               // read as U+FFFD
        {"<", R"(\u003c)"},        {"\t", ""},  // a raw control byte
        {"\x7f", "\x7f"},
    };
    for (const Piece& piece : pieces) {
        // Offsets 0 to 39 slide the piece through the string. The run of plain letters before it
        // thus ends at a different place each time, which moves the point where readString hands
        // over from its one-go copy to the slower path.
        for (std::size_t offset = 0; offset < 40; ++offset) {
            // With a tail of 0 the closing quote directly follows the piece.
            for (std::size_t tail : {0, 1, 20}) {
                const std::string head(offset, 'a'), rest(tail, 'b');
                const std::string in = '"' + head + piece.in + rest + '"';
                const std::string out = '"' + head + piece.out + rest + '"';
                const std::string text = "{" + in + ":" + in + "}";
                if (piece.out.empty()) {
                    EXPECT_FALSE(readDocument(text).ok()) << text;
                } else {
                    EXPECT_EQ(roundTrip(text), "{" + out + ":" + out + "}");
                }
            }
        }
    }
}

// The second text has 309 digits, too many for the plain integer path, so from_chars converts it.
// Its magnitude is 309, yet it is accepted, because magnitude counts only once the conversion
// reports a value out of range.
TEST(ReadDocument, LargestFiniteMagnitudesAreAccepted) {
    EXPECT_EQ(roundTrip(R"({"a":1.7976931348623157e308,"b":-1.7976931348623157e308})"),
              R"({"a":1.7976931348623157e+308,"b":-1.7976931348623157e+308})");
    EXPECT_EQ(roundTrip(R"({"a":1)" + std::string(308, '0') + "}"), R"({"a":1e+308})");
}

TEST(ReadDocument, ValuesAreReachableThroughTheTree) {
    Result<Document> doc = readDocument(R"({"a":[1.5,"x",false,null],"o":{"k":"v"}})");
    ASSERT_TRUE(doc.ok());
    const Value& top = doc->top();
    ASSERT_EQ(top.kind(), Kind::Object);
    const Value* a = top.find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->kind(), Kind::Array);
    // Must be an ASSERT: the lines below index items 0 to 3.
    ASSERT_EQ(a->items().size(), 4u);
    EXPECT_EQ(a->items()[0].asNumber(), 1.5);
    EXPECT_EQ(a->items()[1].asString(), "x");
    EXPECT_FALSE(a->items()[2].asBool());
    EXPECT_EQ(a->items()[3].kind(), Kind::Null);
    EXPECT_EQ(top.find("o")->find("k")->asString(), "v");
    EXPECT_EQ(top.find("missing"), nullptr);
}

// The top level is read with room for its 2 members plus 8 more. Adding _pblen and 40 further keys
// makes 43, well past those 10, while _offset replaces the value that came from the text.
TEST(ReadDocument, ReadDocumentCanBePatchedAtTheTopLevel) {
    Result<Document> doc = readDocument(R"({"type":1,"_offset":"from the text"})");
    ASSERT_TRUE(doc.ok());
    ObjectRef top = doc->root();
    top.setInteger("_offset", 12);
    top.setInteger("_pblen", 10);
    for (int i = 0; i < 40; ++i) top.setNumber("k" + std::to_string(i), i);  // forces regrowth
    Result<std::string> out = print(*doc, Layout::OneLine);
    ASSERT_TRUE(out.ok());
    // The first 30 characters end right after "k0", which shows that _offset occurs once, with its
    // new value, and that the underscore keys sort first.
    EXPECT_EQ(out->substr(0, 30), R"({"_offset":12,"_pblen":10,"k0")");
    // Keys sort as strings, not by number, so k39 comes before k4. The closing brace in the
    // pattern pins type as the last member.
    EXPECT_NE(out->find(R"("k39":39,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"type":1})"),
              std::string::npos);
}

}  // namespace
}  // namespace tapcat::document
