// The full JSON form of whole messages, compared as the exact text SerializeToJSON writes, and
// read back through the document reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "document/layout.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "reference/document.hpp"
#include "reference/full_json.hpp"
#include "wire/fields.hpp"
#include "wire/testing.hpp"

namespace tapcat::fulldnsmessage {
namespace {

using namespace std::string_literals;
using M = FullPBDNSMessage;

// A list element that refers to bytes the test holds, as a decoded one refers into its payload.
ByteView view(const std::string& held) {
    // The result points at the characters of held instead of copying them, so pass a named string
    // that outlives every message using the view. A temporary would also bind to the reference and
    // be gone after the full expression.
    return ByteView(reinterpret_cast<const uint8_t*>(held.data()), held.size());
}

// Starts from an empty buffer, so the result is the form alone. The trace flag is on by default: a
// message without events compares equal to text with no "trace" member, and a test that wants
// events hidden passes false.
std::string form(const M& msg, bool trace = true) {
    return SerializeToJSON(msg, std::string(), trace);
}

// The text of a message whose type is 1 and whose other members are at their defaults. Several
// tests build on it, and one cuts off its final brace to append a member, so it must end with
// exactly one closing brace of the outer object.
const std::string kMinimal =
    R"({"type":1,"socket_family":0,"socket_protocol":0,"in_bytes":0,"time_sec":0,"time_usec":0,)"
    R"("id":0,"question":{"qtype":0,"qclass":0},"response":{"rcode":0,"query_time_sec":0,)"
    R"("query_time_usec":0,"applied_policy_type":0,"applied_policy_kind":0,"validation_state":0},)"
    R"("newly_observed_domain":false,"from_port":0,"to_port":0})";

TEST(FullJSONForm, MinimalMessageWritesEveryNumberAndBothNestedObjects) {
    // In protobuf encoding 0x08 is field number 1 with wire type varint (1 << 3 | 0), and 0x01 is
    // its value, so the payload sets the type and nothing else. The payload stays in scope until
    // the message has been written, since decoded parts may refer into it.
    const auto payload = wire::testing::Hex("08 01");
    M msg;
    ASSERT_TRUE(msg.Unmarshal(payload).ok());
    EXPECT_EQ(form(msg), kMinimal);
}

TEST(FullJSONForm, EmptyByteStringsAreLeftOutLikeAbsentOnes) {
    M msg{.type = M::DNSQueryType};
    // The braced list of pointers compiles only while all these members share one type. Each is
    // assigned an empty string, which makes it present but without bytes, and the expected text is
    // the same as for a message that never set them.
    for (auto* field :
         {&msg.messageId, &msg.serverIdentity, &msg.from, &msg.to, &msg.originalRequestorSubnet,
          &msg.requestorId, &msg.initialRequestId, &msg.deviceId, &msg.deviceName,
          &msg.question.qName, &msg.response.appliedPolicy, &msg.response.appliedPolicyTrigger,
          &msg.response.appliedPolicyHit}) {
        *field = "";
    }
    EXPECT_EQ(form(msg), kMinimal);
}

TEST(FullJSONForm, TextIsAppendedToWhatTheBufferHolds) {
    // The opening bracket stays in front and nothing is put between it and the object: separators
    // between several messages are up to the caller.
    EXPECT_EQ(SerializeToJSON(M{.type = M::DNSQueryType}, "[", true), "[" + kMinimal);
}

// Every member of every table, in writing order.
struct Everything {
    std::string tag1 = "t1", tag2 = "\xc3\xa9", x = "x", y = "y";
    M msg;

    Everything() {
        std::string sixteen;
        // Bytes 0x00 to 0x0F make exactly 16, the length that gets dashes: 4, 2, 2, 2 and 6 bytes
        // give 00010203-0405-0607-0809-0a0b0c0d0e0f.
        for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>(i));
        msg.type = M::DNSResponseType;
        msg.messageId = sixteen;
        msg.serverIdentity = "srv";
        msg.socketFamily = M::INET;
        msg.socketProtocol = M::UDP;
        // The s suffix is needed because the second byte is zero: a plain literal converted to a
        // string would stop after 0xC0. The four bytes read as 192.0.2.1.
        msg.from = "\xc0\x00\x02\x01"s;
        // Four bytes, eleven zeros and a final 1 make the 16 bytes of an IPv6 address, whose run
        // of zeros is shortened to give 2001:db8::1.
        msg.to = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01";
        msg.inBytes = std::numeric_limits<std::uint64_t>::max();
        msg.timeSec = 100;
        // More than a second's worth of microseconds: the number is expected unchanged, with
        // nothing carried over into time_sec.
        msg.timeUsec = 2500000;
        msg.id = 7;
        msg.question = {.qName = "example.com", .qType = 1, .qClass = 1};
        msg.response.rcode = 3;
        // The first record has a quotation mark to escape and rdata that comes out as hexadecimal,
        // c0000201, not as an address. The second is all defaults and shows that a record writes
        // its name and rdata even when they are empty, unlike the byte strings of the message
        // itself.
        msg.response.rrs = {
            {.name = "a\"",
             .type = 1,
             .class_ = 1,
             .ttl = 60,
             .rdata = "\xc0\x00\x02\x01"s,
             .udr = true},
            {},
        };
        msg.response.appliedPolicy = "p";
        msg.response.tags = {view(tag1), view(tag2)};
        msg.response.queryTimeSec = 99;
        msg.response.queryTimeUsec = 500000;
        msg.response.appliedPolicyType = M::QNAME;
        msg.response.appliedPolicyTrigger = "trig";
        msg.response.appliedPolicyHit = "hit";
        msg.response.appliedPolicyKind = M::NXDOMAIN;
        msg.response.validationState = M::Secure;
        // Three bytes are neither an IPv4 nor an IPv6 address, so the expected text is a question
        // mark followed by their hexadecimal digits, ?010203.
        msg.originalRequestorSubnet = "\x01\x02\x03";
        msg.requestorId = "req";
        msg.initialRequestId = "\xde\xad";
        msg.deviceId = "\x40\x05\x0a";
        msg.newlyObservedDomain = true;
        msg.deviceName = "dev\n";
        msg.fromPort = 53;
        msg.toPort = 5353;
        msg.meta = {{.key = "k", .value = {.stringVal = {view(x), view(y)}, .intVal = {-1, 2}}}};
        // The negative ts checks signed output. bytesVal is set to show that it leaves no mark:
        // the expected trace goes from string_val straight to custom.
        msg.trace = {{.ts = -5,
                      .event = M::ReqRecv,
                      .start = true,
                      .boolVal = true,
                      .intVal = 9,
                      .stringVal = "s",
                      .bytesVal = "never written",
                      .custom = "c"}};
    }
};

const std::string kEverythingHead =
    R"({"type":2,"message_id":"00010203-0405-0607-0809-0a0b0c0d0e0f","server_identity":"srv",)"
    R"("socket_family":1,"socket_protocol":1,"from":"192.0.2.1","to":"2001:db8::1",)"
    R"("in_bytes":18446744073709551615,"time_sec":100,"time_usec":2500000,"id":7,)"
    R"("question":{"qtype":1,"qclass":1,"qname":"example.com"},)"
    R"("response":{"rcode":3,"rrs":[{"type":1,"class":1,"ttl":60,"udr":true,"name":"a\"",)"
    R"("rdata":"c0000201"},{"type":0,"class":0,"ttl":0,"udr":false,"name":"","rdata":""}],)"
    R"("tags":["t1","\u00E9"],"query_time_sec":99,"query_time_usec":500000,)"
    R"("applied_policy_type":2,"applied_policy":"p","applied_policy_trigger":"trig",)"
    R"("applied_policy_hit":"hit","applied_policy_kind":3,"validation_state":3},)"
    R"("original_requestor_subnet":"?010203","requestor_id":"req","initial_request_id":"dead",)"
    R"("device_id":"40050a","newly_observed_domain":true,"device_name":"dev\n","from_port":53,)"
    R"("to_port":5353,"meta":{"k":{"string_val":["x","y"],"int_val":[-1,2]}})";

const std::string kEverythingTrace =
    R"(,"trace":[{"ts":-5,"event":1,"start":true,"bool_val":true,"int_val":9,"string_val":"s",)"
    R"("custom":"c"}])";

TEST(FullJSONForm, EveryMemberInWritingOrder) {
    Everything e;
    EXPECT_EQ(form(e.msg), kEverythingHead + kEverythingTrace + "}");
}

TEST(FullJSONForm, TraceOnlyWithTheFlag) {
    Everything e;
    EXPECT_EQ(form(e.msg, false), kEverythingHead + "}");

    // Only the required fields of an event: every member is still written.
    M msg{.type = M::DNSQueryType};
    // The second event sets ts alone, so its event, start and remaining members show the defaults.
    msg.trace = {{.ts = 1, .event = M::CustomEvent, .start = false}, {.ts = 2}};
    const std::string events =
        R"("trace":[{"ts":1,"event":0,"start":false,"bool_val":false,"int_val":0,)"
        R"("string_val":"","custom":""},{"ts":2,"event":0,"start":false,"bool_val":false,)"
        R"("int_val":0,"string_val":"","custom":""}]})";
    // Dropping the last character of kMinimal reopens the object after "to_port":0; the events
    // text then brings the closing brace back.
    EXPECT_EQ(form(msg), kMinimal.substr(0, kMinimal.size() - 1) + "," + events);
    EXPECT_EQ(form(msg, false), kMinimal);
}

TEST(FullJSONForm, EverythingReadsBackAsTheDocumentOfItsValues) {
    Everything e;
    Result<document::Document> doc = document::readDocument(form(e.msg));
    ASSERT_TRUE(doc.ok()) << doc.error().text;
    Result<std::string> text = document::print(*doc, document::Layout::OneLine);
    ASSERT_TRUE(text.ok());
    // The printer orders members by name, at each level, and writes é as itself. The largest
    // 64-bit value, 18446744073709551615, comes back as 18446744073709552000, because the number
    // nearest to it that a double can hold is 2^64 and its shortest digits are padded with zeros.
    EXPECT_EQ(*text,
              R"({"device_id":"40050a","device_name":"dev\n","from":"192.0.2.1","from_port":53,)"
              R"("id":7,"in_bytes":18446744073709552000,"initial_request_id":"dead",)"
              R"("message_id":"00010203-0405-0607-0809-0a0b0c0d0e0f",)"
              R"("meta":{"k":{"int_val":[-1,2],"string_val":["x","y"]}},)"
              R"("newly_observed_domain":true,"original_requestor_subnet":"?010203",)"
              R"("question":{"qclass":1,"qname":"example.com","qtype":1},"requestor_id":"req",)"
              R"("response":{"applied_policy":"p","applied_policy_hit":"hit",)"
              R"("applied_policy_kind":3,"applied_policy_trigger":"trig",)"
              R"("applied_policy_type":2,"query_time_sec":99,"query_time_usec":500000,)"
              R"("rcode":3,"rrs":[{"class":1,"name":"a\"","rdata":"c0000201","ttl":60,"type":1,)"
              R"("udr":true},{"class":0,"name":"","rdata":"","ttl":0,"type":0,"udr":false}],)"
              R"("tags":["t1","é"],"validation_state":3},"server_identity":"srv",)"
              R"("socket_family":1,"socket_protocol":1,"time_sec":100,"time_usec":2500000,)"
              R"("to":"2001:db8::1","to_port":5353,"trace":[{"bool_val":true,"custom":"c",)"
              R"("event":1,"int_val":9,"start":true,"string_val":"s","ts":-5}],"type":2})");
}

TEST(FullJSONForm, DeviceIdIsHexOnlyAfter0x40And0x05) {
    struct Case {
        std::string id, member;
    } cases[] = {
        {"\x40\x05\x0a", R"("device_id":"40050a")"},
        {"\x40\x05", R"("device_id":"4005")"},
        {"\x40\x05\xff\x00"s, R"("device_id":"4005ff00")"},
        {"\x40", R"("device_id":"@")"},
        {"\x40\x06", R"("device_id":"@\u0006")"},
        {"\x05\x40", R"("device_id":"\u0005@")"},
        {"\x40\xff", R"("device_id":"@\uFFFD")"},
    };
    for (const auto& c : cases) {
        M msg{.type = M::DNSQueryType};
        msg.deviceId = c.id;
        const std::string text = form(msg);
        // Searching for the next member as well pins the place of device_id and shows that the
        // value ends where expected. The byte 0x40 alone is plain text, @, so both leading bytes
        // must match, in order, before the hexadecimal form is used.
        EXPECT_NE(text.find(c.member + R"(,"newly_observed_domain":false,)"), std::string::npos)
            << text;
    }
}

TEST(FullJSONForm, EnumsAreWrittenAsUnsigned32Bits) {
    M msg{.type = static_cast<M::Type>(-1)};
    msg.socketFamily = static_cast<M::SocketFamily>(-2);
    msg.response.validationState = static_cast<M::VState>(110);
    msg.trace = {{.ts = 0, .event = static_cast<M::EventType>(-1)}};
    const std::string text = form(msg);
    // Negative values wrap modulo 2^32: -1 becomes 4294967295 and -2 becomes 4294967294. Calling
    // rfind with position 0 tries the start of the text only, which makes this a prefix check.
    EXPECT_EQ(text.rfind(R"({"type":4294967295,"socket_family":4294967294,)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("validation_state":110})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("event":4294967295,)"), std::string::npos) << text;
}

TEST(FullJSONForm, MetaIsOneObjectKeyedByTheEscapedKeys) {
    const std::string a = "a", b = "b\"\xff";
    M msg{.type = M::DNSQueryType};
    // Entries are written in list order, and the repeated key k is neither merged nor dropped. An
    // entry without values gives an empty object, and an empty key is still a key.
    msg.meta = {
        {.key = "k", .value = {.stringVal = {view(a), view(b)}}},
        {.key = "empty"},
        {.key = "k", .value = {.intVal = {std::numeric_limits<std::int64_t>::min(), 0}}},
        {.key = "\xff\"\n,", .value = {.stringVal = {view(a)}, .intVal = {1}}},
        {.key = ""},
    };
    const std::string text = form(msg);
    const std::string meta = R"("meta":{"k":{"string_val":["a","b\"\uFFFD"]},"empty":{},)"
                             R"("k":{"int_val":[-9223372036854775808,0]},)"
                             R"("\uFFFD\"\n,":{"string_val":["a"],"int_val":[1]},"":{}}})";
    // Guards the subtraction below, which would wrap around for a shorter text and make substr
    // throw. Comparing the tail works because meta is the last member when there are no events.
    ASSERT_GE(text.size(), meta.size());
    EXPECT_EQ(text.substr(text.size() - meta.size()), meta);

    // The later of two members with the same name is the one that stays.
    Result<document::Document> doc = document::readDocument(text);
    ASSERT_TRUE(doc.ok()) << doc.error().text;
    Result<std::string> printed = document::print(*doc, document::Layout::OneLine);
    ASSERT_TRUE(printed.ok());
    // The first k, with its string_val, is gone. The lowest 64-bit integer is -2^63, which a
    // double holds exactly but prints as -9223372036854776000. The key starting with U+FFFD sorts
    // last, as its first byte is 0xEF.
    EXPECT_NE(printed->find(R"("meta":{"":{},"empty":{},"k":{"int_val":[-9223372036854776000,0]},)"
                            "\"\xef\xbf\xbd"
                            R"(\"\n,":{"int_val":[1],"string_val":["a"]}})"),
              std::string::npos)
        << *printed;
}

TEST(FullJSONForm, ControlAndInvalidBytesReadBackAsTheirText) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    M msg{.type = M::DNSQueryType};
    msg.question.qName = all;
    msg.deviceName = "\"\\\x01\x7f";
    const std::string text = form(msg);
    // The loop variable is unsigned because a plain char may be signed and would turn bytes from
    // 0x80 on negative. DEL, 0x7F, is within the range because it is written unescaped.
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7F) << int{c};

    Result<document::Document> doc = document::readDocument(text);
    ASSERT_TRUE(doc.ok()) << doc.error().text;
    const document::Value* q = doc->top().find("question");
    ASSERT_NE(q, nullptr);
    std::string want = all.substr(0, 0x80);
    // In this ascending run no byte from 0x80 on belongs to a valid UTF-8 sequence: a lead byte
    // such as 0xC2 is followed by 0xC3, not by a continuation byte. Each of the 128 bytes
    // therefore becomes its own U+FFFD.
    for (int c = 0x80; c < 256; ++c) want += "\xef\xbf\xbd";
    EXPECT_EQ(q->find("qname")->asString(), want);
    EXPECT_EQ(doc->top().find("device_name")->asString(), "\"\\\x01\x7f");
}

}  // namespace
}  // namespace tapcat::fulldnsmessage
