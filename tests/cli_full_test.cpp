// The full JSON form (-d) through the real binary: one document per frame, read through the
// wider full schema and written with keys of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fulldnsmessage/fulldnsmessage.hpp"
#include "process.hpp"
#include "wire/fields.hpp"

using namespace tapcat::testing;
using tapcat::fulldnsmessage::FullPBDNSMessage;
using M = FullPBDNSMessage;

namespace {

// The full model's Marshal returns the bytes directly, so there is no error to check as in the
// classic tests.
std::string encode(const M& msg) {
    std::vector<uint8_t> bytes = msg.Marshal();
    return std::string(bytes.begin(), bytes.end());
}

// Passes on just a pointer and a length. Callers therefore keep the string in a named variable for
// as long as they use the message; a temporary would be gone by the end of the statement.
tapcat::wire::ByteView view(const std::string& held) {
    return tapcat::wire::ByteView(reinterpret_cast<const uint8_t*>(held.data()), held.size());
}

// The one-line full document of one message.
std::string line(const M& msg, std::vector<std::string> env = {"TZ=UTC"}) {
    // Runs the binary on a single frame, so the documents compared here start with offset 0 unless
    // latency keys come before it.
    RunOptions o;
    o.env = std::move(env);
    Outcome out = run({"-d", "-L"}, frame(encode(msg)), o);
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
}

// For the tests that call run() themselves, to give them the zone that line() uses by default.
RunOptions utc() {
    RunOptions o;
    o.env = {"TZ=UTC"};
    return o;
}

// The remaining members keep their defaults, which this form writes out as zeros instead of
// leaving them out.
M query() {
    return M{.type = M::DNSQueryType};
}

// The members every message has, in key order, as the printer writes them on one line.
const std::string kMinimalTail =
    R"("from_port":0,"id":0,"in_bytes":0,"newly_observed_domain":false,)"
    R"("question":{"qclass":0,"qtype":0},"response":{"applied_policy_kind":0,)"
    R"("applied_policy_type":0,"query_time_sec":0,"query_time_usec":0,"rcode":0,)"
    R"("validation_state":0},"socket_family":0,"socket_protocol":0,"time_sec":0,"time_usec":0,)"
    R"("to_port":0,"type":1})";

// Numbers and booleans have their key even when the message lacks them, and so do `question` and
// `response` with their own numbers. Absent texts and byte strings, such as `from` or
// `message_id`, have none.
TEST(Full, MinimalMessageInBothLayouts) {
    Outcome o = run({"-d"}, frame(hex("08 01")), utc());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "{\n"
              "    \"_offset\": 0,\n"
              "    \"_pblen\": 2,\n"
              "    \"from_port\": 0,\n"
              "    \"id\": 0,\n"
              "    \"in_bytes\": 0,\n"
              "    \"newly_observed_domain\": false,\n"
              "    \"question\": {\n"
              "        \"qclass\": 0,\n"
              "        \"qtype\": 0\n"
              "    },\n"
              "    \"response\": {\n"
              "        \"applied_policy_kind\": 0,\n"
              "        \"applied_policy_type\": 0,\n"
              "        \"query_time_sec\": 0,\n"
              "        \"query_time_usec\": 0,\n"
              "        \"rcode\": 0,\n"
              "        \"validation_state\": 0\n"
              "    },\n"
              "    \"socket_family\": 0,\n"
              "    \"socket_protocol\": 0,\n"
              "    \"time_sec\": 0,\n"
              "    \"time_usec\": 0,\n"
              "    \"to_port\": 0,\n"
              "    \"type\": 1\n"
              "}\n");

    // Two frames: the second document counts the first frame in its offset.
    o = run({"-d", "-L"}, frame(hex("08 01")) + frame(hex("08 01 48 00")), utc());
    EXPECT_EQ(o.status, 0) << o.err;
    // The second payload sets field 9 to an explicit 0. That changes `_pblen` to 4 and nothing
    // else, since this form does not tell an absent number from a zero one.
    EXPECT_EQ(o.out, R"({"_offset":0,"_pblen":2,)" + kMinimalTail + "\n" +
                         R"({"_offset":4,"_pblen":4,)" + kMinimalTail + "\n");
}

// A time counts as present when its seconds are not 0, whatever its microseconds say. The first
// case has 5 µs but no seconds and so gets none of the keys, even with a full query time; the
// third has a query time of 7 µs alone and gets no latency.
TEST(Full, TimeAndLatencyKeysFollowTheSecondsAlone) {
    struct Case {
        uint32_t sec, usec, querySec, queryUsec;
        std::string latency;  // the keys that sort before "_offset"
        std::string time;     // the key that sorts after "_pblen"
    } cases[] = {
        {0, 5, 7, 7, "", ""},
        {1, 0, 0, 0, "", R"("_time":"1970-01-01T00:00:01Z",)"},
        {100, 2500000, 0, 7, "", R"("_time":"1970-01-01T00:01:42.5Z",)"},
        {100, 0, 99, 500000, R"("_latency":"500ms","_latencyUsec":500000,)",
         R"("_time":"1970-01-01T00:01:40Z",)"},
        {100, 0, 100, 0, R"("_latency":"0s","_latencyUsec":0,)",
         R"("_time":"1970-01-01T00:01:40Z",)"},
        {100, 1, 100, 2, R"("_latency":"-1µs","_latencyUsec":-1,)",
         R"("_time":"1970-01-01T00:01:40.000001Z",)"},
        {100, 0, 38, 1500000, R"("_latency":"1m0.5s","_latencyUsec":60500000,)",
         R"("_time":"1970-01-01T00:01:40Z",)"},
    };
    // The last case works out as 100 s - (38 s + 1.5 s) = 60.5 s, written as 1m0.5s and 60500000.
    for (const Case& c : cases) {
        M m = query();
        m.timeSec = c.sec;
        m.timeUsec = c.usec;
        m.response.queryTimeSec = c.querySec;
        m.response.queryTimeUsec = c.queryUsec;
        const std::string out = line(m);
        // Runs up to `from_port`, the first key after the times in sorted order. An unexpected
        // `_latency` or `_time` would therefore break the match, which is how the empty strings in
        // the cases check for absence.
        const std::string head = "{" + c.latency + R"("_offset":0,"_pblen":)" +
                                 std::to_string(encode(m).size()) + "," + c.time +
                                 R"("from_port":0,)";
        EXPECT_EQ(out.rfind(head, 0), 0u) << c.sec << " " << c.usec << "\n" << out;
    }

    M m = query();
    m.timeSec = 1;
    // The fraction loses its trailing zeros: 120000 µs is written as .12.
    m.timeUsec = 120000;
    EXPECT_NE(line(m, {"TZ=America/New_York"}).find(R"("_time":"1969-12-31T19:00:01.12-05:00")"),
              std::string::npos);
}

TEST(Full, MetaWithDuplicateKeysKeepsTheLaterElement) {
    // Named variables, because the views made from them are read later, when line() encodes the
    // message.
    const std::string a = "a", b = "b";
    M m = query();
    m.meta = {
        {.key = "z", .value = {.stringVal = {view(a)}}},
        {.key = "k", .value = {.stringVal = {view(a), view(b)}, .intVal = {1}}},
        {.key = "empty", .value = {}},
        {.key = "k", .value = {.intVal = {-2, std::numeric_limits<int64_t>::max()}}},
    };
    // The second "k" replaces the first as a whole: the texts "a" and "b" and the number 1 are
    // gone, not merged. Keys come out sorted whatever the order in the message, and an element
    // without values stays as an empty object. The largest int64 is rounded to a double, 2^63, and
    // printed with its shortest digits.
    EXPECT_NE(line(m).find(R"("meta":{"empty":{},"k":{"int_val":[-2,9223372036854776000]},)"
                           R"("z":{"string_val":["a"]}},)"),
              std::string::npos)
        << line(m);
}

// The second event sets three members, yet its document also has the unset ones with zero, false
// or empty text. Event types are written as numbers, so 110, cast in, needs no name.
TEST(Full, TraceEventsAreWrittenWithoutTheirBytes) {
    M m = query();
    m.trace = {
        {.ts = -5,
         .event = M::AnswerSent,
         .start = true,
         .boolVal = true,
         .intVal = 3,
         .stringVal = "s",
         .bytesVal = "never",
         .custom = "c"},
        {.ts = 1, .event = static_cast<M::EventType>(110), .start = false},
    };
    const std::string out = line(m);
    EXPECT_NE(out.find(R"("trace":[{"bool_val":true,"custom":"c","event":3,"int_val":3,)"
                       R"("start":true,"string_val":"s","ts":-5},{"bool_val":false,"custom":"",)"
                       R"("event":110,"int_val":0,"start":false,"string_val":"","ts":1}],)"
                       R"("type":1})"),
              std::string::npos)
        << out;
    // The text occurs in `bytesVal` alone, so finding it anywhere would mean that the bytes had
    // been written.
    EXPECT_EQ(out.find("never"), std::string::npos);
}

TEST(Full, BytesFieldTexts) {
    M m = query();
    // Sixteen bytes take the dashed UUID form here too, while the two bytes of the initial request
    // id stay plain hex.
    m.messageId = hex("000102030405060708090a0b0c0d0e0f");
    m.from = hex("c0000201");
    // The text is a question mark followed by the hex digits, where the classic form ends the
    // program with an error.
    m.to = hex("0102030405");  // any length has a text here; no failure
    m.originalRequestorSubnet = hex("20010db8000000000000000000000001");
    m.initialRequestId = hex("dead");
    m.serverIdentity = "";  // empty counts as absent
    m.inBytes = std::numeric_limits<uint64_t>::max();
    // Written as an unsigned 32-bit number, so -1 becomes 2^32 - 1 = 4294967295.
    m.socketFamily = static_cast<M::SocketFamily>(-1);
    // One record with nothing set. It still shows all six of its keys, with zeros, false and empty
    // texts.
    m.response.rrs = {{}};
    EXPECT_EQ(line(m), R"({"_offset":0,"_pblen":)" + std::to_string(encode(m).size()) +
                           R"(,"from":"192.0.2.1","from_port":0,"id":0,)"
                           R"("in_bytes":18446744073709552000,"initial_request_id":"dead",)"
                           R"("message_id":"00010203-0405-0607-0809-0a0b0c0d0e0f",)"
                           R"("newly_observed_domain":false,)"
                           R"("original_requestor_subnet":"2001:db8::1",)"
                           R"("question":{"qclass":0,"qtype":0},"response":{)"
                           R"("applied_policy_kind":0,"applied_policy_type":0,)"
                           R"("query_time_sec":0,"query_time_usec":0,"rcode":0,)"
                           R"("rrs":[{"class":0,"name":"","rdata":"","ttl":0,"type":0,)"
                           R"("udr":false}],"validation_state":0},"socket_family":4294967295,)"
                           R"("socket_protocol":0,"time_sec":0,"time_usec":0,)"
                           R"("to":"?0102030405","to_port":0,"type":1})"
                           "\n");
}

// Both bytes must be there and in this order. A lone 0x40, a different second byte or the pair
// swapped is written as text, in which 0x40 is "@" and control characters are escaped.
TEST(Full, DeviceIdIsHexOnlyAfter0x40And0x05) {
    struct Case {
        std::string id, member;
    } cases[] = {
        {"40050a", R"("device_id":"40050a",)"},
        {"40", R"("device_id":"@",)"},
        {"4006", R"("device_id":"@\u0006",)"},
        {"0540", R"("device_id":"\u0005@",)"},
    };
    // The ids are given as hex digits, and hex() turns them into the raw bytes that go into the
    // message.
    for (const Case& c : cases) {
        M m = query();
        m.deviceId = hex(c.id);
        EXPECT_NE(line(m).find(c.member), std::string::npos) << c.id << "\n" << line(m);
    }
}

TEST(Full, ControlCharactersAndInvalidUtf8ReachTheDocumentAsText) {
    // In order: a quote, a backslash, the control character 0x01, DEL, a byte that is not valid
    // UTF-8, "<", U+2028 and U+1F600. DEL is the one among the special ones that passes through as
    // it is.
    const std::string tag = "a\"\\\x01\x7f\xff<\xe2\x80\xa8\xf0\x9f\x98\x80";
    M m = query();
    m.response.tags = {view(tag)};
    m.question.qName = "w\tw\n\xc3\xa9";
    m.meta = {{.key = "k\xff", .value = {.stringVal = {view(tag)}}}};
    const std::string out = line(m);
    // The printer's own escapes: U+FFFD and U+1F600 as their bytes, < and U+2028 escaped.
    const std::string printed = "a\\\"\\\\\\u0001\x7f\xef\xbf\xbd\\u003c\\u2028\xf0\x9f\x98\x80";
    EXPECT_NE(out.find(R"("tags":[")" + printed + R"("])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("qname":"w\tw\n)"
                       "\xc3\xa9\""),
              std::string::npos)
        << out;
    // Map keys go through the same repair as values: the bad byte after "k" becomes U+FFFD.
    EXPECT_NE(out.find("\"meta\":{\"k\xef\xbf\xbd\":{\"string_val\":[\"" + printed + "\"]}}"),
              std::string::npos)
        << out;
}

TEST(Full, DecodingErrorIsFatalWithTheClassicFormsText) {
    // The good frame's document must be written before the error ends the program. The bad frame
    // begins at 4, after two length bytes and two of payload.
    Outcome o = run({"-d", "-L"}, frame(hex("08 01")) + frame(hex("08 01 12")), utc());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, R"({"_offset":0,"_pblen":2,)" + kMinimalTail + "\n");
    EXPECT_NE(stripLogDates(o.err).find("\noffset 4: unexpected EOF: 5 bytes: pb data: 08 01 12\n"),
              std::string::npos)
        << o.err;

    // Without input there is still one message to decode, an empty one, and it fails for lack of a
    // type before any output.
    o = run({"-d", "-raw-pb"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(stripLogDates(o.err),
              "offset 0: proto: required field \"type\" not set: 2 bytes: pb data: \n");
    // Errors that name the top-level message say FullPBDNSMessage in this form. The agreement test
    // maps that name to the classic one before it compares texts. The 3 bytes are the length
    // prefix and the single zero.
    o = run({"-d"}, frame(hex("00")));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(stripLogDates(o.err).find("\noffset 0: proto: FullPBDNSMessage: illegal tag 0 "
                                        "(wire type 0): 3 bytes: pb data: 00\n"),
              std::string::npos)
        << o.err;
}

}  // namespace
