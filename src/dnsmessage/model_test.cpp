/*
 * Checks what surrounds the codec: enum names in both directions, the registry, Reset and the
 * field walk. The registry is global to the process and refuses a second entry for an enum name by
 * ending the program, so that case runs as a death test. The walk is tried with a small renderer
 * whose methods call each other recursively down the nested messages. Its output shows order and
 * presence together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dnsmessage/dnsmessage.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/registry.hpp"
#include "wire/testing.hpp"

namespace tapcat::dnsmessage {
namespace {

using wire::testing::Hex;

// An enum field can hold any 32-bit number, so naming must work for numbers without a member. Zero
// has no fixed meaning: for EventType it is CustomEvent, for Type it is unlisted and prints as 0.
TEST(EnumTest, NamingGivesMemberNamesAndDecimalForUnlistedNumbers) {
    EXPECT_EQ(String(PBDNSMessage::DNSResponseType), "DNSResponseType");
    EXPECT_EQ(String(static_cast<PBDNSMessage::Type>(0)), "0");
    EXPECT_EQ(String(static_cast<PBDNSMessage::SocketFamily>(7)), "7");
    EXPECT_EQ(String(static_cast<PBDNSMessage::SocketFamily>(-1)), "-1");
    EXPECT_EQ(String(PBDNSMessage::LuaPostResolveFFI), "LuaPostResolveFFI");
    EXPECT_EQ(String(static_cast<PBDNSMessage::EventType>(0)), "CustomEvent");
    EXPECT_EQ(String(PBDNSMessage::BogusInvalidDNSKEYProtocol), "BogusInvalidDNSKEYProtocol");

    // The same works on a stored field.
    PBDNSMessage msg;
    // 20 00 stores socketFamily 0, which no member has; the decoder keeps it rather than rejecting
    // it.
    ASSERT_TRUE(msg.Unmarshal(Hex("08 01 20 00")).ok());
    EXPECT_EQ(String(*msg.socketFamily), "0");
}

TEST(EnumTest, UnmarshalJSONReadsNamesAndNumbers) {
    struct Case {
        const char* json;
        int32_t want;
    };
    const Case ok[] = {
        {"\"INET6\"", 2},           {"\"INET\" ", 1}, {"\"\\u0049NET\"", 1}, {"1", 1}, {" 7 ", 7},
        {"-2147483648", INT32_MIN}, {"0", 0},         {"null", 0},
    };
    for (const Case& c : ok) {
        PBDNSMessage::SocketFamily family{};
        Status status = UnmarshalJSON(family, c.json);
        EXPECT_TRUE(status.ok()) << c.json << ": " << status.text();
        EXPECT_EQ(static_cast<int32_t>(family), c.want) << c.json;
    }

    struct Bad {
        const char* json;
        const char* want;
    };
    // A JSON string that is no member gets the "unrecognized" text, anything else that does not
    // fit gets "cannot unmarshal". 2147483648 is one above the largest int32_t, and 01 is no JSON
    // number because of its leading zero. The second text puts the input between backquotes, but
    // switches to double quotes with escapes when the input itself holds a backquote or a line
    // break.
    const Bad bad[] = {
        {"\"INET4\"", "unrecognized enum PBDNSMessage_SocketFamily value \"INET4\""},
        {"\"a\\\"b\\n\"", "unrecognized enum PBDNSMessage_SocketFamily value \"a\\\"b\\n\""},
        {"true", "cannot unmarshal `true` into enum PBDNSMessage_SocketFamily"},
        {"2147483648", "cannot unmarshal `2147483648` into enum PBDNSMessage_SocketFamily"},
        {"1.0", "cannot unmarshal `1.0` into enum PBDNSMessage_SocketFamily"},
        {"01", "cannot unmarshal `01` into enum PBDNSMessage_SocketFamily"},
        {"", "cannot unmarshal `` into enum PBDNSMessage_SocketFamily"},
        {"`1", "cannot unmarshal \"`1\" into enum PBDNSMessage_SocketFamily"},
        {"x\n", "cannot unmarshal \"x\\n\" into enum PBDNSMessage_SocketFamily"},
    };
    for (const Bad& c : bad) {
        PBDNSMessage::SocketFamily family{};
        EXPECT_EQ(UnmarshalJSON(family, c.json).text(), c.want) << c.json;
    }

    // A second enumeration shows that the name in the error follows the type of the argument.
    PBDNSMessage::EventType event{};
    EXPECT_EQ(UnmarshalJSON(event, "\"Nope\"").text(),
              "unrecognized enum PBDNSMessage_EventType value \"Nope\"");
    ASSERT_TRUE(UnmarshalJSON(event, "\"LuaPostResolveFFI\"").ok());
    EXPECT_EQ(static_cast<int32_t>(event), 110);
}

TEST(RegistryTest, FamilyIsRegisteredUnderItsFullNames) {
    // The codec already registers the family at start-up, so this call is a repeat. It has to be
    // harmless, as a second registration of the same enum would end the program.
    RegisterTypes();
    const auto& registry = wire::Registry::Global();
    // Nested messages are registered with dots between the levels, whereas the enumerations below
    // join parent and name with an underscore.
    for (const char* name : {"PBDNSMessage", "PBDNSMessage.DNSQuestion", "PBDNSMessage.DNSResponse",
                             "PBDNSMessage.DNSResponse.DNSRR", "PBDNSMessage.MetaValue",
                             "PBDNSMessage.Meta", "PBDNSMessage.Event", "PBDNSMessageList"}) {
        EXPECT_NE(registry.FindType(name), nullptr) << name;
    }
    for (const char* name :
         {"PBDNSMessage_Type", "PBDNSMessage_SocketFamily", "PBDNSMessage_SocketProtocol",
          "PBDNSMessage_PolicyType", "PBDNSMessage_PolicyKind", "PBDNSMessage_VState",
          "PBDNSMessage_EventType"}) {
        const wire::EnumInfo* info = registry.FindEnum(name);
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(info->fullName, name);
    }
    EXPECT_EQ(registry.FindEnum("PBDNSMessage_VState")->ValueOf("BogusNoRRSIG"), 9);
    EXPECT_EQ(registry.FindEnum("PBDNSMessage_VState")->NameOf(9), "BogusNoRRSIG");
    // The registry carries the schema name. The C++ member has to be class_, since class is a
    // keyword, but that spelling must not show up here. Index 2 is the third field.
    EXPECT_EQ(registry.FindType("PBDNSMessage.DNSResponse.DNSRR")->fields[2].name, "class");

    const auto schema = registry.FindFile("dnsmessage.proto");
    // An assertion that stops the test, because the next lines read the first two bytes.
    ASSERT_GE(schema.size(), 2u);
    EXPECT_EQ(schema[0], 0x1f);  // gzip
    EXPECT_EQ(schema[1], 0x8b);
}

TEST(RegistryDeathTest, RegisteringAnEnumNameTwiceStopsTheProgram) {
    RegisterTypes();
    // The registration runs in a child process, so its exit with code 2 does not end the test run.
    // The pattern is anchored at both ends: the error output must be this line and nothing more.
    // Registering the family beforehand makes sure the name is taken.
    EXPECT_EXIT(
        wire::Registry::Global().RegisterEnum(wire::EnumTraits<PBDNSMessage::VState>::kInfo),
        ::testing::ExitedWithCode(2), "^proto: duplicate enum registered: PBDNSMessage_VState\n$");
}

TEST(ModelTest, ResetEmptiesEveryFieldAndTheUnknownStore) {
    PBDNSMessage msg;
    // Fills one of each sort: a scalar, an empty nested message, a repeated message and an unknown
    // field. The inequality below proves there is something to empty, without which the comparison
    // after Reset would say nothing.
    ASSERT_TRUE(msg.Unmarshal(Hex("08 01 62 00 b2 01 04 0a 00 12 00 a0 06 01")).ok());
    EXPECT_NE(msg, PBDNSMessage{});
    msg.Reset();
    EXPECT_EQ(msg, PBDNSMessage{});
    EXPECT_FALSE(msg.type.has_value());
    EXPECT_TRUE(msg.meta.empty());
    EXPECT_TRUE(msg.unknownFields.empty());
}

// A small renderer over the field walk, as the document builder uses it: absent fields and
// empty lists give nothing, bytes show their length, nested messages recurse.
struct Sketch {
    std::string out;
    // The walk hands each member to Field, where overloading picks the optional or the list form.
    // Both go on to Named, which comes back here for a nested message, so the recursion follows
    // the nesting of the data.
    template <class M>
    void Message(const M& m) {
        out += "{";
        wire::VisitFields(m,
                          [&](const wire::FieldInfo& f, const auto& member) { Field(f, member); });
        out += "}";
    }
    // Tests presence, not value: a present zero is written, as in udr=0.
    template <class T>
    void Field(const wire::FieldInfo& f, const std::optional<T>& v) {
        if (v) Named(f, *v);
    }
    // Repeats the name for each element, in wire order.
    template <class T>
    void Field(const wire::FieldInfo& f, const std::vector<T>& list) {
        for (const T& v : list) Named(f, v);
    }
    template <class T>
    void Named(const wire::FieldInfo& f, const T& v) {
        out += std::string(f.name) + "=";
        // The choice is made at compile time because the branches do not fit each other's types: a
        // message cannot be cast to an integer, nor a string.
        if constexpr (wire::Described<T>) {
            Message(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Strings and bytes have the same C++ type, so only the field's kind tells them apart.
            out += f.kind == wire::Kind::kBytes ? std::to_string(v.size()) + "b" : "'" + v + "'";
        } else {
            // The cast brings booleans, scoped enumerations and integers to one type that
            // to_string accepts; an enum thus shows its number, as in type=2.
            out += std::to_string(static_cast<int64_t>(v));
        }
        out += ";";
    }
};

TEST(WalkTest, FieldsAreVisitedInSchemaOrderWithTheirPresence) {
    PBDNSMessage msg;
    // The response is first in the payload and type comes later, yet type leads the output.
    // Present but empty members appear as messageId=0b and question={}, and the unknown field 100
    // leaves no trace.
    ASSERT_TRUE(
        msg.Unmarshal(Hex("6a 07 12 02 30 00 1a 01 61 28 00 08 02 12 00 62 00 a0 06 01")).ok());
    Sketch sketch;
    sketch.Message(msg);
    EXPECT_EQ(sketch.out,
              "{type=2;messageId=0b;socketProtocol=0;question={};response={rrs={udr=0;};"
              "appliedPolicy='a';};}");

    // Nothing is set in this message, so the names collected show that the visitor is called for
    // absent fields as well. Skipping them is the renderer's decision, not the walk's.
    std::vector<std::string> names;
    wire::VisitFields(PBDNSMessage::DNSResponse{},
                      [&](const wire::FieldInfo& f, const auto&) { names.emplace_back(f.name); });
    EXPECT_EQ(names.size(), 11u);
    EXPECT_EQ(names[4], "queryTimeSec");
}

}  // namespace
}  // namespace tapcat::dnsmessage
