/*
 * Checks that the full form comes out byte for byte the same from two paths: the tree path behind
 * renderFrame and the direct path, which decodes the payload and calls writeQuarryRelay. Each case
 * fills an empty message, frameOf turns it into a length-prefixed frame, and both paths then start
 * from those same bytes with the same offset and layout. The tree's text serves as the expected
 * value, so no output is spelled out here and an error common to both paths would go unnoticed.
 * The direct helper also puts text in the buffer beforehand, to see that the writer leaves it
 * alone.
 */
#include "render/full.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "document/layout.hpp"
#include "document/writer.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "reference/render.hpp"
#include "render/render.hpp"
#include "wire/fields.hpp"

namespace tapcat {
namespace {

using fulldnsmessage::FullPBDNSMessage;
using Msg = FullPBDNSMessage;

// A view of bytes that outlive the test (tags and string values are views).
wire::ByteView view(std::string_view s) {
    // Only the pointer and length are kept, so the argument must refer to static storage such as a
    // literal or kAwkward. The cases run long after they are listed, and a view of a local string
    // would dangle by then.
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Puts the payload's length before it as two bytes, high byte first: a payload of 300 bytes begins
// 01 2c. The casts keep eight bits each, so a payload over 65535 bytes would get a wrong length;
// cases have to stay below that.
std::vector<uint8_t> frameOf(const Msg& m) {
    const std::vector<uint8_t> payload = m.Marshal();
    std::vector<uint8_t> frame{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Strings that every text field is tried with: invalid bytes (stray continuation, overlong,
// encoded surrogate, cut-short sequences), control characters, bytes the printer escapes, a
// character above U+FFFF and the line separators.
constexpr std::string_view kAwkward =
    "a\x80"
    "b\xc0\xaf"
    "c\xed\xa0\x80"
    "d\xe2\x82"
    "\x01\x1f\b\f\n\r\t\x7f\"\\</>&"
    "\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd\xff";

// One message to try. The name appears in the trace of a failure, and fill receives a fresh
// message each time, so a case sets only the fields it is about and the rest keep their defaults.
struct Case {
    const char* name;
    std::function<void(Msg&)> fill;
};

// The device id's shapes that decide between its text and its bytes, each alone in a query.
void addDeviceIdCases(std::vector<Case>& cases) {
    // The last entry states its length because it holds a zero byte: built from the bare literal,
    // the view would stop after three bytes and lose the 80 at the end.
    const std::pair<const char*, std::string_view> ids[] = {
        {"binary device id", "\x40\x05\x0a"},
        {"device id of two bytes", "\x40\x05"},
        {"device id @", "\x40"},
        {"device id @ U+0006", "\x40\x06"},
        {"binary device id with invalid bytes", std::string_view("\x40\x05\xff\x00\x80", 5)},
    };
    for (const auto& [name, bytes] : ids) {
        // The lambda captures its own copy of the bytes, since it runs after this loop and
        // function have ended.
        const std::string id(bytes);
        cases.push_back({name, [id](Msg& m) {
                             m.type = Msg::DNSQueryType;
                             m.deviceId = id;
                         }});
    }
}

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid and the lambdas can run once for each layout.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> all = {
            {"only type", [](Msg& m) { m.type = Msg::DNSQueryType; }},
            {"typical response",
             [](Msg& m) {
                 m.type = Msg::DNSResponseType;
                 // The length is given because the first byte is zero; without it the string would
                 // be empty. The addresses below with zero bytes need theirs for the same reason.
                 m.messageId = std::string(
                     "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                     "\x0e\x0f",
                     16);
                 m.serverIdentity = "resolver-1";
                 m.socketFamily = Msg::INET;
                 m.socketProtocol = Msg::UDP;
                 m.from = std::string("\xc0\x00\x02\x01", 4);
                 m.to = std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
                 m.inBytes = 61;
                 m.timeSec = 1700000000;
                 // 2500000 microseconds are 2 seconds and 500000 microseconds, so together with
                 // timeSec the moment is 1700000002.5.
                 m.timeUsec = 2500000;  // carries into the seconds
                 m.id = 4660;
                 m.question.qName = "www.example.";
                 m.question.qType = 28;
                 m.question.qClass = 1;
                 m.response.rcode = 3;
                 Msg::DNSResponse::DNSRR rr;
                 rr.name = "www.example.";
                 rr.type = 1;
                 rr.class_ = 1;
                 rr.ttl = 300;
                 rr.rdata = std::string("\x0a\x00\x00\x01", 4);
                 rr.udr = true;
                 m.response.rrs.push_back(rr);
                 m.response.rrs.push_back({});  // no name, no rdata
                 // The tags are out of alphabetical order and end with an empty one, so a path
                 // that sorted them or dropped the empty one would differ from a path that did
                 // not.
                 m.response.tags = {view("tag-b"), view("tag-a"), view("")};
                 m.response.queryTimeSec = 1700000001;  // later than the message: negative latency
                 m.response.queryTimeUsec = 1500;
                 m.response.appliedPolicy = "rpz.example";
                 m.response.appliedPolicyTrigger = "bad.example.";
                 m.response.appliedPolicyHit = "hit";
                 m.response.appliedPolicyType = Msg::QNAME;
                 m.response.appliedPolicyKind = Msg::NXDOMAIN;
                 m.response.validationState = Msg::Secure;
                 // Ten zero bytes and ff ff come before the IPv4 address, here c6 33 64 00, which
                 // is 198.51.100.0.
                 m.originalRequestorSubnet =
                     std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc6\x33\x64\x00", 16);  // v4-mapped
                 m.requestorId = "alice";
                 m.initialRequestId = std::string("\xde\xad\xbe\xef", 4);
                 m.deviceId = "laptop";
                 m.newlyObservedDomain = true;
                 m.deviceName = "Alice's laptop";
                 m.fromPort = 53000;
                 m.toPort = 53;
             }},
            {"latency from a whole query time",
             [](Msg& m) {
                 // The message is at 100 s and the query at 99.5 s, a difference of half a second.
                 // timeUsec stays zero, so the subtraction has to borrow from the seconds.
                 m.type = Msg::DNSResponseType;
                 m.timeSec = 100;
                 m.response.queryTimeSec = 99;
                 m.response.queryTimeUsec = 500000;
             }},
            {"time without latency",
             [](Msg& m) {
                 m.type = Msg::DNSResponseType;
                 m.timeSec = 1;
                 m.response.queryTimeUsec = 7;  // seconds 0: no latency
             }},
            {"no time",
             [](Msg& m) {
                 // timeSec stays zero while the microseconds and the query's seconds are set, so a
                 // path that took either of those as proof of a time would show up here.
                 m.type = Msg::DNSResponseType;
                 m.timeUsec = 5;
                 m.response.queryTimeSec = 99;
             }},
            {"awkward texts",
             [](Msg& m) {
                 m.type = Msg::DNSQueryType;
                 const std::string s(kAwkward);
                 m.serverIdentity = s;
                 m.question.qName = s;
                 // The tags view kAwkward and literals, not s: s is gone when this lambda returns,
                 // while the message is still to be marshalled.
                 m.response.tags = {view(kAwkward), view("\xff"), view("\x00\x01")};
                 m.response.appliedPolicy = s;
                 m.response.appliedPolicyTrigger = s;
                 m.response.appliedPolicyHit = s;
                 Msg::DNSResponse::DNSRR rr;
                 rr.name = s;
                 m.response.rrs.push_back(rr);
                 m.requestorId = s;
                 m.deviceId = s;
                 // The explicit length keeps the leading zero byte; otherwise the name would be an
                 // empty string.
                 m.deviceName = std::string("\0nul", 4);
                 Msg::Event e;
                 e.stringVal = s;
                 e.custom = s;
                 m.trace.push_back(e);
             }},
            {"numbers beyond 2^53 and negative enums",
             [](Msg& m) {
                 m.type = static_cast<Msg::Type>(-1);
                 m.socketFamily = static_cast<Msg::SocketFamily>(-1);
                 m.socketProtocol = static_cast<Msg::SocketProtocol>(99);
                 m.inBytes = std::numeric_limits<uint64_t>::max();
                 m.timeSec = std::numeric_limits<uint32_t>::max();
                 // The largest 32-bit count of microseconds holds 4294 whole seconds. Added to the
                 // timeSec above they make 4294971589, which no longer fits 32 bits, so a sum kept
                 // in that width would wrap.
                 m.timeUsec = std::numeric_limits<uint32_t>::max();
                 m.id = std::numeric_limits<uint32_t>::max();
                 // Above the 16-bit range of real ports; a path that narrowed it would write 4464.
                 m.fromPort = 70000;
                 m.response.appliedPolicyKind = static_cast<Msg::PolicyKind>(INT32_MIN);
                 m.response.appliedPolicyType = static_cast<Msg::PolicyType>(-7);
                 m.response.validationState = static_cast<Msg::VState>(1000);
                 m.response.queryTimeSec = 1;
                 Msg::Event e;
                 e.ts = std::numeric_limits<int64_t>::min();
                 e.event = static_cast<Msg::EventType>(-5);
                 // 2^53 + 1 is 9007199254740993, the first positive integer a double cannot hold.
                 // A path that went through a double would write 9007199254740992.
                 e.intVal = (int64_t(1) << 53) + 1;
                 m.trace.push_back(e);
                 // The list already holds a copy of e, so changing it for a second event leaves
                 // the first as it was.
                 e.ts = std::numeric_limits<int64_t>::max();
                 e.event = Msg::LuaNXDomain;
                 e.intVal = -((int64_t(1) << 60) + 12345);
                 e.start = true;
                 e.boolVal = true;
                 e.bytesVal = "never written";
                 m.trace.push_back(e);
                 Msg::Meta meta;
                 meta.key = "big";
                 meta.value.intVal = {(int64_t(1) << 53) + 1,
                                      -9007199254740993,
                                      0,
                                      -1,
                                      std::numeric_limits<int64_t>::max(),
                                      123456789012345678};
                 m.meta.push_back(meta);
             }},
            {"meta keys: unsorted, repeated, replaced and colliding",
             [](Msg& m) {
                 m.type = Msg::DNSQueryType;
                 // Appends one element without looking for an equal key, so the order of the calls
                 // below is the order in the message and decides which of two equal keys comes
                 // later. The strings are stored as views and must be literals or kAwkward.
                 const auto add = [&](std::string key, std::vector<std::string_view> strings,
                                      std::vector<int64_t> ints) {
                     Msg::Meta meta;
                     meta.key = std::move(key);
                     for (std::string_view s : strings) meta.value.stringVal.push_back(view(s));
                     meta.value.intVal = std::move(ints);
                     m.meta.push_back(meta);
                 };
                 add("zeta", {"z"}, {});
                 add("k", {"first"}, {1});
                 add("alpha", {}, {});  // neither: an empty object
                 add("k", {}, {2});     // the later "k" wins
                 add("\xff", {"ff"}, {});
                 add("\xc3\xa9", {"e acute"}, {});
                 add("\xfe", {"fe"}, {3});  // reads back as the same key as "\xff": this one wins
                 add("", {"empty key"}, {});
                 add("k\x01", {kAwkward, ""}, {});
                 add("k\xef\xbf\xbd", {"a real U+FFFD after k"}, {});
                 add("k\x80", {"k and a stray byte"}, {});  // the same key as the one before
                 // Several keys share the prefix k to test the ordering: by bytes, "k" comes
                 // first, then "k" with 01, then "ka", and "k" with U+FFFD last, as that character
                 // begins with ef.
                 add("ka", {"\xe2\x80\xa8"}, {-1});
                 add("<&>\"\\", {}, {4});
                 add("alpha", {}, {5});
             }},
            {"one meta element",
             [](Msg& m) {
                 m.type = Msg::DNSQueryType;
                 Msg::Meta meta;
                 meta.key = "only";
                 meta.value.stringVal = {view("v")};
                 m.meta.push_back(meta);
             }},
            {"odd address sizes",
             [](Msg& m) {
                 m.type = Msg::DNSQueryType;
                 // An IPv4 address has 4 bytes and an IPv6 address 16; the 5, 1 and 25 bytes here
                 // are neither.
                 m.from = std::string("\x01\x02\x03\x04\x05", 5);
                 m.to = std::string("\x7f", 1);
                 m.originalRequestorSubnet =
                     std::string(25, '\xab');  // longer than any address text
             }},
            {"more addresses",
             [](Msg& m) {
                 m.type = Msg::DNSQueryType;
                 // The run of zeros covers the whole address, then its front, then its middle. In
                 // the usual short text these are ::, ::1 and fe80::1.
                 m.from = std::string(16, '\0');
                 m.to = std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
                 m.originalRequestorSubnet =
                     std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
             }},
            {"short message id",
             [](Msg& m) {
                 m.type = Msg::DNSQueryType;
                 m.messageId = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
             }},
            {"empty byte strings are left out",
             [](Msg& m) {
                 m.type = Msg::DNSQueryType;
                 m.messageId = "";
                 m.serverIdentity = "";
                 m.from = "";
                 m.to = "";
                 m.question.qName = "";
                 m.response.appliedPolicy = "";
                 m.response.appliedPolicyTrigger = "";
                 m.response.appliedPolicyHit = "";
                 m.originalRequestorSubnet = "";
                 m.requestorId = "";
                 m.initialRequestId = "";
                 m.deviceId = "";
                 m.deviceName = "";
                 Msg::DNSResponse::DNSRR rr;
                 rr.name = "";
                 rr.rdata = "";
                 m.response.rrs.push_back(rr);
                 Msg::Event e;
                 e.stringVal = "";
                 m.trace.push_back(e);  // and one with everything absent
                 m.trace.push_back({});
             }},
        };
        addDeviceIdCases(all);
        return all;
    }();
    return all;
}

// The direct text after what `out` held, or the error.
Result<std::string> direct(const std::vector<uint8_t>& frame, int64_t offset,
                           document::Layout layout) {
    // Decodes what follows the two length bytes, so the frame must hold at least those two. Views
    // in msg may point into the frame, which the caller keeps until this function returns.
    Msg msg;
    if (Status s = msg.Unmarshal(std::span<const uint8_t>(frame).subspan(2)); !s.ok()) {
        return Error{s.text()};
    }
    ByteBuffer out;
    // Stands for output of earlier frames in the same buffer: a success must append after it, and
    // a failure must leave exactly this.
    out.append("kept");
    RelayScratch scratch;
    Status s;
    {
        // The writer lives in a block of its own so that it is destroyed before the buffer is
        // read; the checks below see the final state of out.
        document::Writer w(out, layout);
        // The size passed on is the payload's, without the length prefix: a frame of 302 bytes
        // gives 300.
        s = writeQuarryRelay(w, msg, offset, int64_t(frame.size()) - 2, scratch);
        if (!s.ok()) w.discard();
    }
    if (!s.ok()) {
        if (out.view() != "kept") return Error{"a failed document left text: " + out.str()};
        return Error{s.text()};
    }
    // A buffer shorter than four bytes fails this comparison too, so the substr(4) below cannot
    // start beyond the end.
    if (out.view().substr(0, 4) != "kept") return Error{"what was there is lost: " + out.str()};
    return std::string(out.view().substr(4));
}

TEST(FullDirect, SameBytesAsTheTreePathInBothLayouts) {
    for (const bool lines : {true, false}) {
        const auto layout = lines ? document::Layout::OneLine : document::Layout::Indented;
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.name) + (lines ? " (one line)" : " (indented)"));
            Msg m;
            c.fill(m);
            const std::vector<uint8_t> frame = frameOf(m);
            // The indented run uses an offset that needs more than 32 bits, so a path that cut it
            // short would differ.
            const int64_t offset = lines ? 0 : 987654321012;
            Result<std::string> tree = renderFrame(frame, offset, RenderForm{true, layout});
            // Both results must be good before they are dereferenced. A failed assertion ends the
            // whole test, whereas a difference in the bytes is recorded and the remaining cases
            // still run.
            ASSERT_TRUE(tree.ok()) << tree.error().text;
            Result<std::string> fast = direct(frame, offset, layout);
            ASSERT_TRUE(fast.ok()) << fast.error().text;
            EXPECT_EQ(*fast, *tree);
        }
    }
}

}  // namespace
}  // namespace tapcat
