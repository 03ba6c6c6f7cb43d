/*
 * Builds messages in memory, encodes them and compares the bytes as hexadecimal text or the
 * failure as its error text. The expectations fix the order of output: known fields by field
 * number, then the unknown bytes of the same message. Some tests decode first, to show where
 * encoding does not return the bytes that arrived. The last test writes into a caller's buffer and
 * checks its bounds before decoding the result again.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dnsmessage/dnsmessage.hpp"
#include "wire/testing.hpp"

namespace tapcat::dnsmessage {
namespace {

using wire::testing::Hex;
using wire::testing::ToHex;

// Gives the bytes or the error in a single string, so tables need one expected column. Each
// success also checks that Size announced exactly the number of bytes Marshal produced.
std::string Encode(const PBDNSMessage& msg) {
    auto bytes = msg.Marshal();
    if (!bytes.ok()) return bytes.error().text;
    EXPECT_EQ(static_cast<int64_t>(bytes->size()), msg.Size());
    return ToHex(*bytes);
}

// The smallest message that encodes, since type is required; tests add their own fields to it.
PBDNSMessage Query() {
    return PBDNSMessage{.type = PBDNSMessage::DNSQueryType};
}

TEST(EncodeTest, PresentFieldsAreWrittenInFieldOrderWhateverTheirValue) {
    struct Case {
        PBDNSMessage msg;
        const char* want;
    };
    // Values that equal zero or empty are set here on purpose: presence alone decides what is
    // written. An empty question still costs its key and a zero length, 62 00.
    PBDNSMessage zeroes = Query();
    zeroes.timeSec = 0;
    zeroes.newlyObservedDomain = false;
    zeroes.deviceId = "";
    zeroes.question = PBDNSMessage::DNSQuestion{};
    zeroes.response = PBDNSMessage::DNSResponse{.rrs = {{.udr = false}}};

    // Assigned in the order 21, 2, 8 and written as 2, 8, 21. The value 300 becomes ac 02: 44 in
    // the low seven bits plus 2 * 128.
    PBDNSMessage reordered = Query();
    reordered.toPort = 53;
    reordered.messageId = "\x01";
    reordered.inBytes = 300;

    // Negative enum numbers are widened to 64 bits and so take ten varint bytes. The trace length
    // 0f counts 11 bytes for ts, 2 for event and 2 for start.
    const Case cases[] = {
        {Query(), "08 01"},
        {PBDNSMessage{.type = static_cast<PBDNSMessage::Type>(-1)},
         "08 ff ff ff ff ff ff ff ff ff 01"},
        {zeroes, "08 01 48 00 62 00 6a 04 12 02 30 00 8a 01 00 90 01 00"},
        {reordered, "08 01 12 01 01 40 ac 02 a8 01 35"},
        {PBDNSMessage{.type = PBDNSMessage::DNSQueryType,
                      .trace = {{.ts = -1, .event = PBDNSMessage::CustomEvent, .start = true}}},
         "08 01 ba 01 0f 08 ff ff ff ff ff ff ff ff ff 01 10 00 18 01"},
    };
    for (const Case& c : cases) EXPECT_EQ(Encode(c.msg), c.want) << c.msg.String();
}

TEST(EncodeTest, MissingRequiredFieldsFailInTheirOrder) {
    using Meta = PBDNSMessage::Meta;
    using Event = PBDNSMessage::Event;
    // Where several required fields are absent, the first in schema order is named: an Event with
    // just a start reports ts, not event.
    struct Case {
        PBDNSMessage msg;
        const char* want;
    };
    PBDNSMessage noType;
    noType.question = PBDNSMessage::DNSQuestion{.qName = "a."};
    const Case cases[] = {
        {noType, "proto: required field \"type\" not set"},
        {PBDNSMessage{.type = PBDNSMessage::DNSQueryType, .meta = {Meta{.key = "k"}}},
         "proto: required field \"value\" not set"},
        {PBDNSMessage{.type = PBDNSMessage::DNSQueryType, .meta = {Meta{}}},
         "proto: required field \"key\" not set"},
        {PBDNSMessage{.type = PBDNSMessage::DNSQueryType, .trace = {Event{.start = true}}},
         "proto: required field \"ts\" not set"},
        {PBDNSMessage{.type = PBDNSMessage::DNSQueryType, .trace = {Event{.ts = 1, .start = true}}},
         "proto: required field \"event\" not set"},
        {PBDNSMessage{.type = PBDNSMessage::DNSQueryType,
                      .trace = {Event{.ts = 1, .event = PBDNSMessage::ReqRecv}}},
         "proto: required field \"start\" not set"},
        // meta comes before trace, so its error is the one reported.
        {PBDNSMessage{
             .type = PBDNSMessage::DNSQueryType, .meta = {Meta{.key = "k"}}, .trace = {Event{}}},
         "proto: required field \"value\" not set"},
    };
    for (const Case& c : cases) EXPECT_EQ(Encode(c.msg), c.want) << c.msg.String();

    // The first element is complete, so the error has to come from the second one and pass through
    // the list.
    PBDNSMessageList list{.msg = {Query(), PBDNSMessage{}}};
    EXPECT_EQ(list.Marshal().error().text, "proto: required field \"type\" not set");
    // 64 bytes are ample for this list, which leaves the missing type as the reason for the
    // refusal.
    std::vector<uint8_t> buffer(64);
    EXPECT_FALSE(list.MarshalTo(buffer).ok());
}

TEST(EncodeTest, UnknownFieldsAreWrittenBackLastInTheirOwnMessage) {
    PBDNSMessage msg;
    // The unknown field 99 comes first in the payload but last in the output, so a round trip
    // keeps the content and not the byte order. The copy inside the DNSRR stays in there.
    ASSERT_TRUE(msg.Unmarshal(Hex("98 06 07 08 01 6a 05 12 03 98 06 07 48 01")).ok());
    EXPECT_EQ(Encode(msg), "08 01 48 01 6a 05 12 03 98 06 07 98 06 07");
}

TEST(EncodeTest, IntValIsWrittenUnpackedEvenWhenItArrivedPacked) {
    PBDNSMessage::MetaValue value;
    // One block of two elements comes back as two separate key and value pairs; how the values
    // were packed is not remembered.
    ASSERT_TRUE(value.Unmarshal(Hex("12 02 01 02")).ok());
    auto bytes = value.Marshal();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(ToHex(*bytes), "10 01 10 02");
}

TEST(EncodeTest, MarshalToRefusesAShortBufferWithoutWritingToIt) {
    PBDNSMessage msg = Query();
    msg.question = PBDNSMessage::DNSQuestion{.qName = "example.org."};
    const auto size = static_cast<std::size_t>(msg.Size());

    // The filler shows stray writes: the refused call must leave all of it, and the successful one
    // must stop right at size.
    std::vector<uint8_t> buffer(size + 4, 0xee);
    auto shorter = msg.MarshalTo(std::span<uint8_t>(buffer.data(), size - 1));
    EXPECT_FALSE(shorter.ok());
    EXPECT_EQ(buffer, std::vector<uint8_t>(size + 4, 0xee));

    auto written = msg.MarshalTo(buffer);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, size);
    EXPECT_EQ(buffer[size], 0xee);
    PBDNSMessage back;
    // Just the written part is decoded. The four filler bytes all have the continuation bit set
    // and would read as an unfinished key.
    ASSERT_TRUE(back.Unmarshal(std::span<const uint8_t>(buffer.data(), size)).ok());
    EXPECT_EQ(back, msg);
}

}  // namespace
}  // namespace tapcat::dnsmessage
