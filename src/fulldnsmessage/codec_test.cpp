/*
 * Checks how the full message family crosses the wire and how its values are printed, looked up by
 * name and registered. Most cases turn spaced hexadecimal into bytes with Hex, decode or encode a
 * message, and compare fields, exact bytes or exact error text. Decoded messages keep views into
 * their input, so each decoding test holds its bytes in a named local for as long as it reads the
 * message. The recurring theme is presence: numbers have no absent state, while optional byte
 * strings keep absent and empty apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/registry.hpp"
#include "wire/testing.hpp"

namespace tapcat::fulldnsmessage {
namespace {

using wire::testing::Hex;
using wire::testing::ToHex;
using M = FullPBDNSMessage;

// A call that overload resolution refuses makes the concept false instead of stopping compilation,
// but only because T is a template parameter. That lets a static_assert below test that the call
// is refused.
template <class T>
concept DecodesFromTemporary = requires(T m) {
    m.Unmarshal(std::vector<uint8_t>{});
};
// The counterpart to the concept above: it shows that the refusal is due to the temporary, and not
// to Unmarshal rejecting vectors altogether.
template <class T>
concept DecodesFromHeldBuffer = requires(T m, const std::vector<uint8_t>& held) {
    m.Unmarshal(held);
};

// Decodes `payload`, which must outlive the message: the message refers into it.
Status Decode(M& msg, const std::vector<uint8_t>& payload) {
    return msg.Unmarshal(payload);
}

TEST(FullDecodeTest, FieldsThatDidNotArriveReadAsZero) {
    const auto payload = Hex("08 01");
    M msg;
    ASSERT_TRUE(Decode(msg, payload).ok());
    EXPECT_EQ(msg, M{.type = M::DNSQueryType});
    EXPECT_EQ(msg.question, M::DNSQuestion{});
    EXPECT_EQ(msg.response, M::DNSResponse{});
    EXPECT_EQ(msg.socketFamily, M::SF_NONE);
    // Unlike the numbers, a byte string that did not arrive stays an empty optional and does not
    // turn into "".
    EXPECT_FALSE(msg.messageId.has_value());

    // A zero that arrived is a zero that did not.
    const auto zeroTime = Hex("08 01 48 00");
    M same;
    ASSERT_TRUE(Decode(same, zeroTime).ok());
    EXPECT_EQ(same, msg);

    // type = 0 arrived, so the required check passes.
    const auto none = Hex("08 00");
    M typeNone;
    ASSERT_TRUE(Decode(typeNone, none).ok());
    EXPECT_EQ(typeNone.type, M::T_NONE);
}

TEST(FullDecodeTest, UndefinedFieldsAreCheckedThenDropped) {
    // The bytes a0 06 give 0x20 + (6 << 7) = 800, which is field 100 with wire type 0. a3 06 and
    // a4 06 open and close a group of the same number, so the 08 01 between them belongs to the
    // group and must not be taken for the message's type.
    const auto payload = Hex("08 01 a0 06 01 a3 06 08 01 a4 06");
    M msg;
    ASSERT_TRUE(Decode(msg, payload).ok());
    EXPECT_EQ(msg, M{.type = M::DNSQueryType});
    EXPECT_EQ(ToHex(msg.Marshal()).substr(0, 5), "08 01");
    // 43 bytes is also the size of a default message: type = 1 takes one byte just as 0 does, so
    // nothing of field 100 was kept.
    EXPECT_EQ(msg.Marshal().size(), 43u);

    // a6 06 is field 100 again, now with wire type 6. An unknown number does not excuse a
    // malformed field.
    const auto bad = Hex("08 01 a6 06 00");
    M rejected;
    EXPECT_EQ(Decode(rejected, bad).text(), "proto: illegal wireType 6");
}

TEST(FullDecodeTest, ErrorsNameTheFullTopLevelMessages) {
    struct Case {
        const char* payload;
        const char* want;
    };
    // Some rows rest on arithmetic. 80 80 80 80 40 is 2^34; shifted right by 3 it is 2^31, which
    // reads as -2147483648 in 32 bits. Nine 80 bytes and 01 set bit 63, so the length is negative.
    // Ten ff bytes still ask for another byte, which is more than 64 bits can hold. In the b2 01
    // row the Meta has a key but no value, and in the ba 01 row the Event has ts and start but no
    // event.
    const Case cases[] = {
        {"", "proto: required field \"type\" not set"},
        {"00", "proto: FullPBDNSMessage: illegal tag 0 (wire type 0)"},
        {"0c", "proto: FullPBDNSMessage: wiretype end group for non-group"},
        {"80 80 80 80 40", "proto: FullPBDNSMessage: illegal tag -2147483648 (wire type 0)"},
        {"0a 00", "proto: wrong wireType = 2 for field Type"},
        {"08 01 62 01 0c", "proto: DNSQuestion: wiretype end group for non-group"},
        {"08 01 62 01 08", "proto: wrong wireType = 0 for field QName"},
        {"08 01 b2 01 03 0a 01 6b", "proto: required field \"value\" not set"},
        {"08 01 ba 01 04 08 05 18 01", "proto: required field \"event\" not set"},
        {"08 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
        {"08 01 12 80 80 80 80 80 80 80 80 80 01",
         "proto: negative length found during unmarshaling"},
        {"08 01 12 05 aa", "unexpected EOF"},
    };
    for (const Case& c : cases) {
        const auto payload = Hex(c.payload);
        M msg;
        EXPECT_EQ(Decode(msg, payload).text(), c.want) << c.payload;
    }
    const auto list = Hex("0c");
    FullPBDNSMessageList l;
    EXPECT_EQ(l.Unmarshal(list).text(),
              "proto: FullPBDNSMessageList: wiretype end group for non-group");
    const auto zero = Hex("00");
    // The same list object is used for a second decode, so what the failed one left is cleared
    // first.
    l.Reset();
    EXPECT_EQ(l.Unmarshal(zero).text(), "proto: FullPBDNSMessageList: illegal tag 0 (wire type 0)");
}

TEST(FullDecodeTest, TagsAndStringValuesReferIntoThePayload) {
    // response { tags: "a" tags: "b" }, meta { key: "k" value { stringVal: "xy" } }
    const auto payload = Hex("08 01 6a 06 22 01 61 22 01 62 b2 01 09 0a 01 6b 12 04 0a 02 78 79");
    M msg;
    ASSERT_TRUE(Decode(msg, payload).ok());
    ASSERT_EQ(msg.response.tags.size(), 2u);
    // Comparing addresses, not text, proves that the tag was not copied. Offset 6 follows 08 01,
    // the response's 6a 06 and the first tag's 22 01; the second tag's byte comes three later, at
    // 9.
    EXPECT_EQ(msg.response.tags[0].data(), payload.data() + 6);
    EXPECT_EQ(msg.response.tags[1].data(), payload.data() + 9);
    EXPECT_EQ(Text(msg.response.tags[1]), "b");
    ASSERT_EQ(msg.meta.size(), 1u);
    EXPECT_EQ(Bytes(msg.meta[0].key), "k");
    ASSERT_EQ(msg.meta[0].value.stringVal.size(), 1u);
    EXPECT_EQ(msg.meta[0].value.stringVal[0].data(), payload.data() + 20);
    EXPECT_EQ(Text(msg.meta[0].value.stringVal[0]), "xy");

    // Decoding from a temporary buffer does not compile.
    static_assert(!DecodesFromTemporary<M>);
    static_assert(DecodesFromHeldBuffer<M>);
}

TEST(FullDecodeTest, ByteStringsKeepTheirThreeStatesAndTheirBytes) {
    // Field 15 holds ff, which is not valid UTF-8 and must survive unchanged. Field 17 arrives
    // with length 0. Field 2 arrives twice, and the later value cc replaces aa bb instead of being
    // appended to it.
    const auto payload = Hex("08 01 7a 01 ff 8a 01 00 12 02 aa bb 12 01 cc");
    M msg;
    ASSERT_TRUE(Decode(msg, payload).ok());
    EXPECT_EQ(msg.requestorId, std::optional<std::string>("\xff"));
    EXPECT_EQ(msg.deviceId, std::optional<std::string>(""));
    EXPECT_EQ(msg.messageId, std::optional<std::string>("\xcc"));
    EXPECT_FALSE(msg.deviceName.has_value());
    EXPECT_EQ(Bytes(msg.deviceName), "");
}

TEST(FullDecodeTest, EventTypeKeepsAnyNumber) {
    const auto payload = Hex("08 01 ba 01 06 08 01 10 6e 18 01");
    M msg;
    ASSERT_TRUE(Decode(msg, payload).ok());
    ASSERT_EQ(msg.trace.size(), 1u);
    // 6e is 110, a number without a name. Decoding keeps it, and String falls back to its decimal
    // digits.
    EXPECT_EQ(static_cast<int32_t>(msg.trace[0].event), 110);
    EXPECT_EQ(String(msg.trace[0].event), "110");
}

TEST(FullEncodeTest, EverySingleFieldIsWrittenExceptByteStringsThatDidNotArrive) {
    // The 43 bytes are 14 for seven top-level numbers, 6 for the question (62 04 and two fields),
    // 14 for the response (6a 0c and six fields) and 9 for three fields whose tags take two bytes
    // each.
    EXPECT_EQ(ToHex(M{}.Marshal()),
              "08 00 20 00 28 00 40 00 48 00 50 00 58 00 62 04 10 00 18 00 6a 0c 08 00 28 00 30 "
              "00 38 00 50 00 58 00 90 01 00 a0 01 00 a8 01 00");
    EXPECT_EQ(M{}.Size(), 43);

    // Each of these additions is empty or nearly so, which makes the bytes written for absent,
    // empty and zero members easy to find in the output.
    M msg{.deviceId = "", .meta = {M::Meta{}}};
    msg.trace.push_back(M::Event{.stringVal = "s"});
    msg.response.rrs.push_back({});
    const auto bytes = msg.Marshal();
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), msg.Size());
    const std::string hex = ToHex(bytes);
    EXPECT_NE(hex.find("8a 01 00"), std::string::npos);        // deviceId arrived empty
    EXPECT_NE(hex.find("b2 01 02 12 00"), std::string::npos);  // Meta: no key, empty value
    // The length 0d is 13: five numeric fields of two bytes each, written although they are zero,
    // and three bytes for the string "s".
    EXPECT_NE(hex.find("ba 01 0d 08 00 10 00 18 00 20 00 28 00 32 01 73"), std::string::npos);
    EXPECT_NE(hex.find("12 08 10 00 18 00 20 00 30 00"), std::string::npos);  // empty DNSRR

    // The buffer is one byte short and filled with ee, so a partial write would show. MarshalTo
    // must fail before it touches the buffer.
    std::vector<uint8_t> buffer(bytes.size() - 1, 0xee);
    EXPECT_FALSE(msg.MarshalTo(buffer).ok());
    EXPECT_EQ(buffer, std::vector<uint8_t>(bytes.size() - 1, 0xee));
    buffer.resize(bytes.size());
    auto written = msg.MarshalTo(buffer);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(buffer, bytes);
}

TEST(FullEncodeTest, IntValIsWrittenUnpacked) {
    // The input is packed: field 2 with wire type 2 and two bytes of values. The output repeats
    // the tag 10 before each value, so decoding and encoding again does not reproduce the input
    // bytes.
    const auto payload = Hex("12 02 01 02");
    M::MetaValue value;
    ASSERT_TRUE(value.Unmarshal(payload).ok());
    EXPECT_EQ(ToHex(value.Marshal()), "10 01 10 02");
}

TEST(FullEnumTest, NamesIncludeTheZeroMembersButNot110) {
    EXPECT_EQ(String(M::T_NONE), "T_NONE");
    EXPECT_EQ(String(M::VS_NONE), "VS_NONE");
    EXPECT_EQ(String(M::CustomEvent), "CustomEvent");
    EXPECT_EQ(String(M::LuaNXDomain), "LuaNXDomain");
    EXPECT_EQ(String(static_cast<M::EventType>(110)), "110");
    // Enumerations are signed here, so a negative number without a name prints with its sign.
    EXPECT_EQ(String(static_cast<M::PolicyKind>(-3)), "-3");

    M::SocketFamily family{};
    ASSERT_TRUE(UnmarshalJSON(family, "\"SF_NONE\"").ok());
    EXPECT_EQ(family, M::SF_NONE);
    EXPECT_EQ(UnmarshalJSON(family, "\"X\"").text(),
              "unrecognized enum FullPBDNSMessage_SocketFamily value \"X\"");
    EXPECT_EQ(UnmarshalJSON(family, "{}").text(),
              "cannot unmarshal `{}` into enum FullPBDNSMessage_SocketFamily");
    M::EventType event{};
    EXPECT_FALSE(UnmarshalJSON(event, "\"LuaPostResolveFFI\"").ok());
}

TEST(FullModelTest, TextFormShowsEverySingleField) {
    // The response holds one tag of length 0, and the meta element has an empty key and an empty
    // value. All three arrived, so they are printed, while byte strings that did not arrive, such
    // as messageId, are missing from the text.
    const auto payload = Hex("08 01 6a 02 22 00 b2 01 04 0a 00 12 00");
    M msg;
    ASSERT_TRUE(Decode(msg, payload).ok());
    EXPECT_EQ(msg.String(),
              "type: DNSQueryType socketFamily: SF_NONE socketProtocol: SP_NONE inBytes: 0 "
              "timeSec: 0 timeUsec: 0 id: 0 question { qType: 0 qClass: 0 } response { rcode: 0 "
              "tags: \"\" queryTimeSec: 0 queryTimeUsec: 0 appliedPolicyType: PT_NONE "
              "appliedPolicyKind: PK_NONE validationState: VS_NONE } newlyObservedDomain: false "
              "fromPort: 0 toPort: 0 meta { key: \"\" value { } }");
    msg.Reset();
    EXPECT_EQ(msg, M{});
}

TEST(FullRegistryTest, FamilyIsRegisteredBesideTheClassicOne) {
    // Registration is an explicit call and has to come before the lookups in the global registry.
    RegisterTypes();
    const auto& registry = wire::Registry::Global();
    for (const char* name :
         {"FullPBDNSMessage", "FullPBDNSMessage.DNSQuestion", "FullPBDNSMessage.DNSResponse",
          "FullPBDNSMessage.DNSResponse.DNSRR", "FullPBDNSMessage.MetaValue",
          "FullPBDNSMessage.Meta", "FullPBDNSMessage.Event", "FullPBDNSMessageList"}) {
        EXPECT_NE(registry.FindType(name), nullptr) << name;
    }
    for (const char* name :
         {"FullPBDNSMessage_Type", "FullPBDNSMessage_SocketFamily",
          "FullPBDNSMessage_SocketProtocol", "FullPBDNSMessage_PolicyType",
          "FullPBDNSMessage_PolicyKind", "FullPBDNSMessage_VState", "FullPBDNSMessage_EventType"}) {
        EXPECT_NE(registry.FindEnum(name), nullptr) << name;
    }
    EXPECT_EQ(registry.FindEnum("FullPBDNSMessage_Type")->NameOf(0), "T_NONE");
    EXPECT_EQ(registry.FindType("FullPBDNSMessage.DNSQuestion")->fields[0].kind,
              wire::Kind::kBytes);
    EXPECT_FALSE(registry.FindFile("fulldnsmessage.proto").empty());
}

TEST(FullSkipTest, SkipperMeasuresWholeFieldsUnderTheFamilyName) {
    // The group takes six bytes, including its end tag; the trailing ff belongs to the next field
    // and is not counted.
    EXPECT_EQ(*skipFulldnsmessage(Hex("a3 06 08 01 a4 06 ff")), 6);
    // Two bytes of tag and length plus the declared 5 give 7, although only three bytes are there.
    EXPECT_EQ(*skipFulldnsmessage(Hex("0a 05 aa")), 7);  // reaching past the range is the caller's
    EXPECT_EQ(skipFulldnsmessage(Hex("0e")).error().text, "proto: illegal wireType 6");
    EXPECT_EQ(skipFulldnsmessage(Hex("0a 80 80 80 80 80 80 80 80 80 01")).error().text,
              ErrInvalidLengthFulldnsmessage.text);
    // All ten value bytes have the continuation bit set, so the overflow is reported rather than
    // the end of the input.
    EXPECT_EQ(skipFulldnsmessage(Hex("08 ff ff ff ff ff ff ff ff ff ff")).error().text,
              ErrIntOverflowFulldnsmessage.text);
}

}  // namespace
}  // namespace tapcat::fulldnsmessage
