// The classic form through the real binary: one JSON document per frame.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dnsmessage/dnsmessage.hpp"
#include "process.hpp"

using namespace tapcat::testing;
using tapcat::dnsmessage::PBDNSMessage;

namespace {

// A message that cannot be encoded is recorded as a failure and becomes an empty string. EXPECT is
// used because ASSERT returns without a value, which a function returning a string does not allow.
std::string encode(const PBDNSMessage& msg) {
    auto bytes = msg.Marshal();
    EXPECT_TRUE(bytes.ok()) << bytes.error().text;
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The one-line document of one message.
std::string line(const PBDNSMessage& msg, std::vector<std::string> env = {"TZ=UTC"}) {
    // The time zone is fixed because `_time` is written in local time; a test of another zone
    // passes its own.
    RunOptions o;
    o.env = std::move(env);
    Outcome out = run({"-L"}, frame(encode(msg)), o);
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
}

// Sets just the required field, so any further key in a document comes from what the test adds.
PBDNSMessage query() {
    PBDNSMessage m;
    m.type = PBDNSMessage::DNSQueryType;
    return m;
}

// `from`, `messageId` and `to` are written as empty texts even when the message lacks them; other
// absent fields have no key.
TEST(Classic, MinimalMessageInBothLayouts) {
    Outcome o = run({}, frame(hex("08 01")));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "{\n"
              "    \"_offset\": 0,\n"
              "    \"_pblen\": 2,\n"
              "    \"from\": \"\",\n"
              "    \"messageId\": \"\",\n"
              "    \"to\": \"\",\n"
              "    \"type\": 1\n"
              "}\n");
    o = run({"-L"}, frame(hex("08 01")));
    EXPECT_EQ(o.out, R"({"_offset":0,"_pblen":2,"from":"","messageId":"","to":"","type":1})"
                     "\n");
}

TEST(Classic, OffsetsAndLengthsCountWholeFrames) {
    PBDNSMessage a = query();
    a.deviceName = "abcde";
    PBDNSMessage b = query();
    b.deviceName = std::string(15, 'x');
    std::string pa = encode(a), pb = encode(b);
    // Two bytes for the type, then a two-byte tag, a length byte and the name: 2 + 2 + 1 + 5 = 10,
    // and with 15 characters 20. The sizes are checked first because the offsets below rest on
    // them.
    ASSERT_EQ(pa.size(), 10u);
    ASSERT_EQ(pb.size(), 20u);
    // The skipped empty frame between them does not count.
    Outcome o = run({"-L"}, frame(pa) + frame("") + frame(pb));
    EXPECT_NE(o.out.find(R"({"_offset":0,"_pblen":10,)"), std::string::npos);
    // 12 is the first frame's two length bytes plus its 10 bytes of payload. Counting the empty
    // frame's own length bytes would give 14.
    EXPECT_NE(o.out.find(R"({"_offset":12,"_pblen":20,)"), std::string::npos);
}

// An identifier of exactly 16 bytes is written in the dashed UUID form, and one of another length
// as plain hex. Fields that are present but empty keep their key with an empty text.
TEST(Classic, IdentifierTexts) {
    PBDNSMessage m = query();
    m.messageId = hex("000102030405060708090a0b0c0d0e0f");
    m.deviceId = "";
    m.initialRequestId = hex("deadbeef");
    m.serverIdentity = "";
    EXPECT_EQ(line(m), R"({"_offset":0,"_pblen":32,"deviceId":"","from":"",)"
                       R"("initialRequestId":"deadbeef",)"
                       R"("messageId":"00010203-0405-0607-0809-0a0b0c0d0e0f",)"
                       R"("serverIdentity":"","to":"","type":1})"
                       "\n");
    m = query();
    m.messageId = hex("deadbeef");
    EXPECT_NE(line(m).find(R"("messageId":"deadbeef")"), std::string::npos);
    // One byte more than a UUID, so it falls back to hex: 17 bytes of 0x11 make 34 ones.
    m.messageId = std::string(17, '\x11');
    EXPECT_NE(line(m).find("\"messageId\":\"" + std::string(34, '1') + "\""), std::string::npos);
}

// The bad byte becomes U+FFFD in both fields, but in two spellings: the name holds the character's
// three UTF-8 bytes, the server identity the six-character escape.
TEST(Classic, InvalidUtf8InStringsAndInTheServerIdentity) {
    PBDNSMessage m = query();
    m.question =
        PBDNSMessage::DNSQuestion{.qName = "a\xff", .qType = {}, .qClass = {}, .unknownFields = {}};
    m.serverIdentity = "b\xff";
    std::string out = line(m);
    EXPECT_NE(out.find("\"question\":{\"qName\":\"a\xef\xbf\xbd\"}"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("serverIdentity":"b\ufffd")"), std::string::npos) << out;
}

// Presence decides for most fields, so a false, a zero or an empty question is still written. The
// exceptions here are an empty `originalRequestorSubnet`, an empty `rdata` and the event's
// `bytesVal`, which are set but missing from the expected text.
TEST(Classic, PresenceAndOmission) {
    PBDNSMessage m = query();
    m.originalRequestorSubnet = "";
    m.question = PBDNSMessage::DNSQuestion{};
    m.newlyObservedDomain = false;
    // Printed as a double: the nearest one is 2^64, whose shortest digits are 18446744073709552
    // followed by zeros, hence 18446744073709552000 rather than ...551615.
    m.inBytes = UINT64_MAX;
    // Enumerations are printed as numbers, so a value cast in from outside the named ones passes
    // through unchanged.
    m.socketFamily = static_cast<PBDNSMessage::SocketFamily>(9);
    m.requestorId = "";
    PBDNSMessage::DNSResponse r;
    r.rrs.push_back({.name = {},
                     .type = {},
                     .class_ = {},
                     .ttl = 0,
                     .rdata = "",
                     .udr = false,
                     .unknownFields = {}});
    m.response = r;
    PBDNSMessage::Event e{.ts = -5,
                          .event = PBDNSMessage::ReqRecv,
                          .start = true,
                          .boolVal = {},
                          .intVal = {},
                          .stringVal = {},
                          .bytesVal = "",
                          .custom = {},
                          .unknownFields = {}};
    m.trace.push_back(e);
    EXPECT_EQ(line(m), R"({"_offset":0,"_pblen":)" + std::to_string(encode(m).size()) +
                           R"(,"from":"","inBytes":18446744073709552000,"messageId":"",)"
                           R"("newlyObservedDomain":false,"question":{},"requestorId":"",)"
                           R"("response":{"rrs":[{"ttl":0,"udr":false}]},"socketFamily":9,"to":"",)"
                           R"("trace":[{"event":1,"start":true,"ts":-5}],"type":1})"
                           "\n");
    m = query();
    m.originalRequestorSubnet = hex("c0000200");
    // An IPv4-mapped IPv6 address of 16 bytes, which is printed in the dotted IPv4 form.
    m.from = hex("00000000000000000000ffffc0000201");
    m.to = hex("20010db8000000000000000000000001");
    EXPECT_NE(line(m).find(R"("from":"192.0.2.1",)"), std::string::npos);
    EXPECT_NE(line(m).find(R"("originalRequestorSubnet":"192.0.2.0")"), std::string::npos);
    EXPECT_NE(line(m).find(R"("to":"2001:db8::1")"), std::string::npos);
}

TEST(Classic, UnknownFieldsNeverShow) {
    // Field 99 (varint) at the top and inside the question.
    std::string payload = hex("08 01  98 06 05  62 05 18 01 98 06 07");
    Outcome o = run({"-L"}, frame(payload));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(R"("question":{"qClass":1},)"), std::string::npos) << o.out;
    // The search is sound because nothing else in the document contains 99: the offset is 0 and
    // the payload 12 bytes long.
    EXPECT_EQ(o.out.find("99"), std::string::npos);
}

TEST(Classic, TimeAndLatencyKeys) {
    PBDNSMessage m = query();
    m.timeSec = 100;
    // More than a million microseconds carries into the seconds: 100 s + 2.5 s = 102.5 s, which is
    // 00:01:42.5.
    m.timeUsec = 2500000;
    EXPECT_NE(line(m).find(R"("_time":"1970-01-01T00:01:42.5Z")"), std::string::npos);
    EXPECT_NE(line(m, {"TZ=America/New_York"}).find(R"("_time":"1969-12-31T19:01:42.5-05:00")"),
              std::string::npos);
    EXPECT_NE(line(m, {"TZ=Asia/Kolkata"}).find(R"("_time":"1970-01-01T05:31:42.5+05:30")"),
              std::string::npos);

    PBDNSMessage::DNSResponse r;
    r.queryTimeSec = 102;
    r.queryTimeUsec = 500002;  // 2 µs after the message time
    m.response = r;
    std::string out = line(m);
    EXPECT_NE(out.find(R"("_latency":"-2µs","_latencyUsec":-2,)"), std::string::npos) << out;
    // Latency is message time minus query time. Both are now 102.5 s, and a zero difference still
    // gets its two keys.
    m.response->queryTimeUsec = 500000;
    EXPECT_NE(line(m).find(R"("_latency":"0s","_latencyUsec":0,)"), std::string::npos);
    // 102.5 s - 40.999999 s = 61.500001 s, which is one minute and 1.500001 s.
    m.response->queryTimeSec = 40;
    m.response->queryTimeUsec = 999999;
    EXPECT_NE(line(m).find(R"("_latency":"1m1.500001s","_latencyUsec":61500001,)"),
              std::string::npos);

    m.response->queryTimeUsec.reset();  // only the seconds: time, but no latency
    out = line(m);
    EXPECT_NE(out.find("\"_time\""), std::string::npos);
    EXPECT_EQ(out.find("_latency"), std::string::npos);

    // Makes the query time complete again, so that the missing keys below are due to the message
    // time alone.
    m.response->queryTimeUsec = 1;
    m.timeUsec.reset();  // no message time: none of the three keys
    out = line(m);
    EXPECT_EQ(out.find("_time"), std::string::npos);
    EXPECT_EQ(out.find("_latency"), std::string::npos);
}

TEST(Classic, DecodingErrorIsFatalWithItsText) {
    std::string good = frame(hex("08 01"));
    // 0x12 opens a length-delimited field and the payload ends before its length. The offset of 4
    // is the size of the good frame, and the 5 bytes are the 3 of payload plus the length prefix.
    Outcome o = run({"-L"}, good + frame(hex("08 01 12")));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, R"({"_offset":0,"_pblen":2,"from":"","messageId":"","to":"","type":1})"
                     "\n");
    EXPECT_NE(stripLogDates(o.err).find("\noffset 4: unexpected EOF: 5 bytes: pb data: 08 01 12\n"),
              std::string::npos)
        << o.err;

    // Empty input is still decoded as one message in this mode. The reported size includes two
    // bytes for a length prefix although the input has none, so 0 bytes read as 2 and 2 bytes as
    // 4.
    o = run({"-raw-pb"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(stripLogDates(o.err),
              "offset 0: proto: required field \"type\" not set: 2 bytes: pb data: \n");
    o = run({"-raw-pb"}, hex("20 01"));
    EXPECT_EQ(stripLogDates(o.err),
              "offset 0: proto: required field \"type\" not set: 4 bytes: pb data: 20 01\n");
}

TEST(Classic, UnprintableAddressIsFatalAfterEarlierDocuments) {
    PBDNSMessage bad = query();
    // Five bytes fit neither IPv4 nor IPv6. The message encodes and decodes, and fails when its
    // document is made, so the one newline counted below belongs to the first document.
    bad.to = hex("0102030405");
    Outcome o = run({"-L"}, frame(hex("08 01")) + frame(encode(bad)));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
    EXPECT_NE(o.err.find("address 0102030405: invalid IP address\n"), std::string::npos) << o.err;
}

TEST(Classic, FailedDocumentWriteIsFatal) {
    RunOptions full;
    // On Linux, writes to this device fail with "no space left on device".
    full.stdoutPath = "/dev/full";
    Outcome o = run({}, frame(hex("08 01")), full);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(stripLogDates(o.err).find("\nwrite /dev/stdout: no space left on device\n"),
              std::string::npos)
        << o.err;
}

TEST(Classic, ReaderThatHasGoneEndsTheProgramBySigpipe) {
    // The test runner ignores SIGPIPE, and an ignored signal stays ignored across exec: tapcat
    // must still end by the signal, not by a write error.
    for (const char* mode : {"-b", "-L"}) {
        // PIPESTATUS belongs to bash, while std::system runs sh, hence the inner bash. Index 1 is
        // tapcat, the second command of the pipeline; the single quotes keep sh from expanding the
        // variable itself.
        std::string cmd = "bash -c 'head -c 3000000 /dev/zero | " + tapcatBinary() + " -raw-pb " +
                          mode + " 2>/dev/null | head -c 1 >/dev/null; " + "exit ${PIPESTATUS[1]}'";
        // Far more output than a pipe holds (the program grows it to 256 KiB), so that a write
        // comes after the reader has gone however the documents are gathered into writes.
        if (std::string(mode) == "-L") {
            // The doubled backslashes leave the escapes for bash's printf to decode, since a
            // command string cannot carry a zero byte. One turn of the loop writes the length 2
            // and the payload 08 01.
            cmd = "bash -c 'for i in $(seq 20000); do printf \"\\x00\\x02\\x08\\x01\"; done | " +
                  tapcatBinary() + " 2>/dev/null | head -c 1 >/dev/null; exit ${PIPESTATUS[1]}'";
        }
        int status = std::system(cmd.c_str());
        // A shell reports a child ended by signal n as 128 + n, here 128 + 13 = 141; a write error
        // would give tapcat's own status 1.
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE) << mode;
    }
}

}  // namespace
