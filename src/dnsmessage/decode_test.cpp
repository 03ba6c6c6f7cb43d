/*
 * Feeds hand-written wire bytes to the message decoder and compares the result as text, so one
 * string pins either the exact error or all that was decoded. Two tables cover malformed and valid
 * payloads through Decode, which starts from an empty message for each row. The later tests look
 * at members directly where the text form would hide a difference: packed numbers, absent against
 * empty bytes, the unknown-field stores. They also rely on decoding being additive, so a message
 * used for a second payload is Reset first unless merging is the point.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dnsmessage/dnsmessage.hpp"
#include "wire/testing.hpp"

namespace tapcat::dnsmessage {
namespace {

using wire::testing::Concat;
using wire::testing::Hex;
using wire::testing::Repeat;
using wire::testing::ToHex;

// One table row. The payload is hexadecimal text that Hex turns into bytes. Success and failure
// share the same column, so a row that unexpectedly changes sides fails with the other side's text
// in the report.
struct Case {
    const char* payload;
    const char* want;  // the error text, or the text form of the decoded message
};

// A new message for each call keeps rows independent, as Unmarshal adds to what is already there.
// On failure only the status text is returned, because the message may then be partly filled.
std::string Decode(const std::vector<uint8_t>& payload) {
    PBDNSMessage msg;
    Status status = msg.Unmarshal(payload);
    return status.ok() ? msg.String() : status.text();
}

TEST(DecodeTest, MalformedPayloadsFailWithTheirExactTexts) {
    // A key is the field number times eight plus the wire type: 0a is field 1 with type 2. Numbers
    // are cut to 32 signed bits, so 80 80 80 80 40 is 2^34, gives field 2^31 and is reported as
    // -2147483648. The order of checks shows too: 04 has field number 0 and type 4, yet the
    // end-group error wins over the illegal tag. Inside an unknown group the schema no longer
    // applies, so 0e is an illegal wire type there but a wrong one for Type at the top level.
    const Case cases[] = {
        {"", "proto: required field \"type\" not set"},
        {"08", "unexpected EOF"},
        {"00", "proto: PBDNSMessage: illegal tag 0 (wire type 0)"},
        {"0c", "proto: PBDNSMessage: wiretype end group for non-group"},
        {"04", "proto: PBDNSMessage: wiretype end group for non-group"},
        {"0a 00", "proto: wrong wireType = 2 for field Type"},
        {"0e", "proto: wrong wireType = 6 for field Type"},
        {"08 01 70 01", "proto: wrong wireType = 0 for field OriginalRequestorSubnet"},
        {"08 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
        // The tenth byte still continues: overflow, also with the range ending right there.
        {"08 ff ff ff ff ff ff ff ff ff ff", "proto: integer overflow"},
        {"08 ff ff ff ff ff ff ff ff ff", "unexpected EOF"},
        {"08 01 12 80 80 80 80 80 80 80 80 80 01",
         "proto: negative length found during unmarshaling"},
        // A length that fits but whose end offset would pass the largest signed offset.
        {"08 01 12 ff ff ff ff ff ff ff ff 7f", "proto: negative length found during unmarshaling"},
        {"08 01 12 05 aa", "unexpected EOF"},
        {"08 01 a6 06 00", "proto: illegal wireType 6"},
        {"08 01 a7 06", "proto: illegal wireType 7"},
        {"08 01 a3 06 08 01", "unexpected EOF"},
        {"08 01 a3 06 a3 06 08 01 a4 06", "unexpected EOF"},
        {"08 01 a3 06 0e 00 a4 06", "proto: illegal wireType 6"},
        // A field inside a group that claims bytes beyond the range.
        {"08 01 a3 06 0a 05 aa a4 06", "unexpected EOF"},
        {"08 01 a2 06 05 aa", "unexpected EOF"},
        // Inside a group too, a length whose end cannot be an offset is an invalid length.
        {"08 01 a3 06 0a ff ff ff ff ff ff ff ff 7f a4 06",
         "proto: negative length found during unmarshaling"},
        {"08 01 a2 06 ff ff ff ff ff ff ff ff 7f",
         "proto: negative length found during unmarshaling"},
        {"08 01 a2 06 80 80 80 80 80 80 80 80 80 01",
         "proto: negative length found during unmarshaling"},
        {"08 01 a1 06 01 02 03", "unexpected EOF"},
        {"08 01 a5 06 01 02 03", "unexpected EOF"},
        {"08 01 a0 06 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
        {"08 01 b2 01 03 0a 01 6b", "proto: required field \"value\" not set"},
        {"08 01 b2 01 02 12 00", "proto: required field \"key\" not set"},
        {"08 01 ba 01 04 08 05 18 01", "proto: required field \"event\" not set"},
        {"08 01 ba 01 04 08 05 10 01", "proto: required field \"start\" not set"},
        {"08 01 ba 01 04 10 01 18 01", "proto: required field \"ts\" not set"},
        // Any error met while reading wins over a missing required field.
        {"12 05 aa", "unexpected EOF"},
        {"80 80 80 80 40", "proto: PBDNSMessage: illegal tag -2147483648 (wire type 0)"},
        {"fa ff ff ff 7f 00", "proto: PBDNSMessage: illegal tag -1 (wire type 2)"},
        // Nested messages report under their own names and pass errors up unchanged.
        {"08 01 62 01 0c", "proto: DNSQuestion: wiretype end group for non-group"},
        {"08 01 62 01 00", "proto: DNSQuestion: illegal tag 0 (wire type 0)"},
        {"08 01 62 01 12", "proto: wrong wireType = 2 for field QType"},
        {"08 01 62 02 0a 05", "unexpected EOF"},
        {"08 01 6a 01 0c", "proto: DNSResponse: wiretype end group for non-group"},
        {"08 01 6a 03 12 01 1a", "proto: wrong wireType = 2 for field Class"},
        {"08 01 6a 03 12 01 22", "proto: wrong wireType = 2 for field Ttl"},
        {"08 01 6a 03 12 01 04", "proto: DNSRR: wiretype end group for non-group"},
        {"08 01 b2 01 01 0c", "proto: Meta: wiretype end group for non-group"},
        {"08 01 b2 01 06 0a 00 12 02 1c 00", "proto: MetaValue: wiretype end group for non-group"},
        {"08 01 b2 01 05 0a 00 12 01 11", "proto: wrong wireType = 1 for field IntVal"},
        {"08 01 b2 01 06 0a 00 12 02 12 02", "unexpected EOF"},
        {"08 01 ba 01 01 00", "proto: Event: illegal tag 0 (wire type 0)"},
        {"08 01 ba 01 01 3a", "unexpected EOF"},
        // The nested error comes first, even though the top level also lacks fields.
        {"62 01 0c", "proto: DNSQuestion: wiretype end group for non-group"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(Hex(c.payload)), c.want) << "payload " << c.payload;
    }
}

TEST(DecodeTest, ValidPayloadsDecodeToTheirFields) {
    // Text is in schema order with unknown fields last, so a0 06 01 08 01 still prints type first.
    // Bytes outside plain text appear as octal escapes: cc becomes \314. Another occurrence of a
    // scalar or byte string replaces the earlier one, while a second question is merged into the
    // first, which is how qType and qClass from separate occurrences end up together. An end-group
    // key closes the open group whatever its number: 0c belongs to field 1 but ends group 100. Any
    // nonzero varint reads as true.
    const Case cases[] = {
        {"08 01", "type: DNSQueryType"},
        {"08 00", "type: 0"},
        {"08 ff ff ff ff ff ff ff ff ff 01", "type: -1"},
        // Of the tenth byte only the lowest bit counts.
        {"08 ff ff ff ff ff ff ff ff ff 7f", "type: -1"},
        // Field number 2^32 + 1 is read as field 1.
        {"88 80 80 80 80 01 02", "type: DNSResponseType"},
        // uint32 keeps the low 32 bits of 2^32 + 5.
        {"08 01 48 85 80 80 80 10", "type: DNSQueryType timeSec: 5"},
        {"08 01 90 01 02", "type: DNSQueryType newlyObservedDomain: true"},
        {"08 01 90 01 00", "type: DNSQueryType newlyObservedDomain: false"},
        {"08 01 20 07", "type: DNSQueryType socketFamily: 7"},
        {"08 01 12 00", "type: DNSQueryType messageId: \"\""},
        {"08 01 12 02 aa bb 12 01 cc", "type: DNSQueryType messageId: \"\\314\""},
        {"08 01 48 05 48 06", "type: DNSQueryType timeSec: 6"},
        {"08 01 62 00", "type: DNSQueryType question { }"},
        {"08 01 62 02 10 01 62 02 18 05", "type: DNSQueryType question { qType: 1 qClass: 5 }"},
        {"08 01 7a 01 ff", "type: DNSQueryType requestorId: \"\\377\""},
        {"08 01 a0 06 01", "type: DNSQueryType 100: 1"},
        {"08 01 a3 06 08 01 a4 06", "type: DNSQueryType 100 { 1: 1 }"},
        {"08 01 a3 06 08 01 0c", "type: DNSQueryType 100 { 1: 1 }"},
        {"a0 06 01 08 01", "type: DNSQueryType 100: 1"},
        // The last occurrence of a field wins, and fields come in any order.
        {"48 01 08 02 08 01", "type: DNSQueryType timeSec: 1"},
        // A repeated nested message gets one element per occurrence.
        {"08 01 6a 04 12 00 12 00", "type: DNSQueryType response { rrs { } rrs { } }"},
        {"08 01 6a 05 22 01 61 22 00", "type: DNSQueryType response { tags: \"a\" tags: \"\" }"},
        // A Meta with an empty value counts as having its required value.
        {"08 01 b2 01 05 0a 01 6b 12 00", "type: DNSQueryType meta { key: \"k\" value { } }"},
        {"08 01 ba 01 06 08 00 10 00 18 00",
         "type: DNSQueryType trace { ts: 0 event: CustomEvent start: false }"},
        {"08 01 ba 01 06 08 7f 10 6e 18 01",
         "type: DNSQueryType trace { ts: 127 event: LuaPostResolveFFI start: true }"},
        // Packed and unpacked intVal mix, in wire order; a packed element may run past its block.
        {"08 01 b2 01 0e 0a 00 12 0a 10 01 12 02 02 03 10 04 10 7f",
         "type: DNSQueryType meta { key: \"\" value { intVal: 1 intVal: 2 intVal: 3 intVal: 4 "
         "intVal: 127 } }"},
        {"08 01 b2 01 06 0a 00 12 02 12 00", "type: DNSQueryType meta { key: \"\" value { } }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(Hex(c.payload)), c.want) << "payload " << c.payload;
    }
}

// A packed block's length decides only whether another element starts, not where that element must
// end.
TEST(DecodeTest, PackedElementIsReadAcrossTheEndOfItsBlock) {
    PBDNSMessage::MetaValue value;
    // The block holds just 80, whose top bit asks for more. The following 01 lies outside the
    // block but completes the varint: 0 + 1 * 128 = 128.
    ASSERT_TRUE(value.Unmarshal(Hex("12 01 80 01")).ok());
    EXPECT_EQ(value.intVal, std::vector<int64_t>{128});

    // Without the Reset the 128 from the first payload would stay in front, since repeated values
    // are appended.
    value.Reset();
    ASSERT_TRUE(value.Unmarshal(Hex("10 01 12 02 02 03 10 04")).ok());
    EXPECT_EQ(value.intVal, (std::vector<int64_t>{1, 2, 3, 4}));

    value.Reset();
    // An empty block adds no element and leaves the reader at the next key, so the ten-byte varint
    // after it is an ordinary unpacked -1.
    ASSERT_TRUE(value.Unmarshal(Hex("12 00 10 ff ff ff ff ff ff ff ff ff 01")).ok());
    EXPECT_EQ(value.intVal, std::vector<int64_t>{-1});
}

// Each block must add to the list rather than replace it, also when there are very many of them.
TEST(DecodeTest, ManyPackedBlocksAppendInWireOrder) {
    auto payload = Repeat("12 01 05", 20'000);
    // Three packed values and then an unpacked one, so the total is 20,000 + 3 + 1 = 20,004 and
    // index 19,999 is the last value from the repeated blocks.
    const auto tail = Hex("12 03 06 07 08 10 09");
    payload.insert(payload.end(), tail.begin(), tail.end());
    PBDNSMessage::MetaValue value;
    ASSERT_TRUE(value.Unmarshal(payload).ok());
    ASSERT_EQ(value.intVal.size(), 20'004u);
    EXPECT_EQ(value.intVal[19'999], 5);
    EXPECT_EQ(std::vector<int64_t>(value.intVal.end() - 4, value.intVal.end()),
              (std::vector<int64_t>{6, 7, 8, 9}));
}

// Presence is held by the optional, not by the length: 8a 01 00 is deviceId with length zero and
// must not look like a payload without the field.
TEST(DecodeTest, BytesFieldsKeepAbsentAndEmptyApart) {
    PBDNSMessage empty, absent;
    ASSERT_TRUE(empty.Unmarshal(Hex("08 01 8a 01 00")).ok());
    ASSERT_TRUE(absent.Unmarshal(Hex("08 01")).ok());
    ASSERT_TRUE(empty.deviceId.has_value());
    EXPECT_EQ(*empty.deviceId, "");
    EXPECT_FALSE(absent.deviceId.has_value());

    PBDNSMessage replaced;
    // An empty later occurrence still replaces the earlier two bytes; it is neither ignored nor
    // appended.
    ASSERT_TRUE(replaced.Unmarshal(Hex("08 01 12 02 aa bb 12 00")).ok());
    EXPECT_EQ(replaced.messageId, std::optional<std::string>(""));
}

TEST(DecodeTest, UnknownFieldsStayInTheMessageThatHeldThem) {
    // Field 99 inside a DNSRR, field 100 at the top level.
    PBDNSMessage msg;
    // The response takes five bytes, of which the DNSRR takes the last three: 98 06 is 792, or
    // field 99 with type 0, and 07 is its value. The store keeps key and value bytes exactly as
    // they came. The response in between has no unknown field of its own, so its store must stay
    // empty.
    ASSERT_TRUE(msg.Unmarshal(Hex("08 01 6a 05 12 03 98 06 07 a0 06 01")).ok());
    ASSERT_TRUE(msg.response.has_value());
    ASSERT_EQ(msg.response->rrs.size(), 1u);
    EXPECT_EQ(msg.response->rrs[0].unknownFields, "\x98\x06\x07");
    EXPECT_EQ(msg.response->unknownFields, "");
    EXPECT_EQ(msg.unknownFields, "\xa0\x06\x01");

    PBDNSMessageList list;
    // The list defines field 1 only as far as this payload goes: 0a 02 wraps one message, and 10
    // 05 is kept as unknown field 2 with value 5.
    ASSERT_TRUE(list.Unmarshal(Hex("0a 02 08 01 10 05")).ok());
    EXPECT_EQ(list.unknownFields, "\x10\x05");
    EXPECT_EQ(list.String(), "msg { type: DNSQueryType } 2: 5");
}

TEST(DecodeTest, ListMessageReportsUnderItsOwnName) {
    PBDNSMessageList list;
    EXPECT_EQ(list.Unmarshal(Hex("0c")).text(),
              "proto: PBDNSMessageList: wiretype end group for non-group");
    // A failed decode may leave values behind, so the list is emptied before it is used again.
    list.Reset();
    EXPECT_EQ(list.Unmarshal(Hex("00")).text(),
              "proto: PBDNSMessageList: illegal tag 0 (wire type 0)");
    list.Reset();
    // Here the list itself is well formed. Its one element has length zero and therefore no type,
    // and the element's error comes up without the list's name.
    EXPECT_EQ(list.Unmarshal(Hex("0a 00")).text(), "proto: required field \"type\" not set");
}

TEST(DecodeTest, RequiredFieldsCountOnlyWhenTheyArriveInThisPayload) {
    // The type is already set in memory, but the empty payload does not bring it. The required
    // check follows what was read in this call, not what the message holds.
    PBDNSMessage msg{.type = PBDNSMessage::DNSQueryType};
    EXPECT_EQ(msg.Unmarshal({}).text(), "proto: required field \"type\" not set");
}

TEST(DecodeTest, DeeplyNestedGroupsDoNotExhaustTheStack) {
    // A whole 65535-byte frame payload of start-group keys, and a several-megabyte raw input.
    const auto frame = Concat({Hex("08 01"), Repeat("a3 06", 32766), Hex("a3")});
    // 2 bytes for the type, 32,766 keys of 2 bytes and a lone a3 make 65,535. The last key is cut
    // off in the middle and the groups are still open, so the input ends too early.
    EXPECT_EQ(frame.size(), 65535u);
    EXPECT_EQ(Decode(frame), "unexpected EOF");

    // Nesting this deep would overflow the stack if each level cost a recursive call, so skipping
    // and printing must both keep their depth elsewhere.
    constexpr std::size_t kDepth = 2'000'000;
    const auto raw = Concat({Hex("08 01"), Repeat("a3 06", kDepth), Repeat("a4 06", kDepth)});
    PBDNSMessage msg;
    ASSERT_TRUE(msg.Unmarshal(raw).ok());
    // Each level contributes two key bytes at the start and two at the end, 8,000,000 in total;
    // the type is a known field and is not counted. In the text a level adds " 100 {" and " }", 6
    // + 2 = 8 characters.
    EXPECT_EQ(msg.unknownFields.size(), 4 * kDepth);
    // The text form copes with the same depth.
    EXPECT_EQ(msg.String().size(), std::string("type: DNSQueryType").size() + 8 * kDepth);
}

TEST(DecodeTest, DecodingIntoASetMessageMergesByTheSameRules) {
    PBDNSMessage msg;
    // The second payload meets a filled message. The type goes from 1 to 2, the question keeps
    // qType and gains qClass, the tag "b" is placed after the empty one, and the unknown bytes are
    // joined, which prints field 100 twice. Both payloads carry a type, as each must satisfy the
    // required check by itself.
    ASSERT_TRUE(msg.Unmarshal(Hex("08 01 62 02 10 01 6a 02 22 00 a0 06 01")).ok());
    ASSERT_TRUE(msg.Unmarshal(Hex("08 02 62 02 18 05 6a 03 22 01 62 a0 06 02")).ok());
    EXPECT_EQ(msg.String(),
              "type: DNSResponseType question { qType: 1 qClass: 5 } response { tags: \"\" tags: "
              "\"b\" } 100: 1 100: 2");
}

}  // namespace
}  // namespace tapcat::dnsmessage
