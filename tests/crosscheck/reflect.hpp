// Helpers shared by the cross-checks: random messages built through the reference library's
// reflection, and a field-by-field comparison of one of our messages with a reference message,
// matched by schema name.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/registry.hpp"

namespace tapcat::crosscheck {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Random drives Fill, which walks a reference descriptor and sets fields through reflection,
// calling AddUnknown for extra fields. Compare then visits the fields of our message, finds each
// in the reference descriptor by name and passes values to CompareValue, which calls Compare again
// for nested messages. The schema checks need no message: they walk a file descriptor and look up
// each message and enumeration in the registry. Every draw advances one generator, so the same
// seed gives the same messages only while the order and number of draws stay the same.
class Random {
  public:
    explicit Random(uint32_t seed) : rng_(seed) {}

    // Results run from 0 to n - 1, and the zero check avoids a division by zero. OneIn(n) is thus
    // true about once in n draws, and always for n of 0 or 1.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool OneIn(uint64_t n) { return Below(n) == 0; }

    // Numbers of every varint length, the edges included.
    uint64_t Varint() {
        // One draw in six gives 0 or 1 and one in six gives one of the two largest 64-bit values.
        // The other four first pick a width, so short encodings are as well covered as long ones.
        switch (Below(6)) {
            case 0:
                return Below(2);
            case 1:
                return ~uint64_t{0} - Below(2);
            default: {
                // The width runs from 1 to 64 and is an upper bound: 8 bits gives a mask of 255
                // and so a value from 0 to 255. Width 64 has its own branch because shifting a
                // 64-bit value by 64 is undefined.
                const int bits = static_cast<int>(Below(64)) + 1;
                const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
                return rng_() & mask;
            }
        }
    }

    // Text with the bytes that need care: quotes, backslashes, controls, invalid UTF-8.
    std::string Bytes() {
        // The space after \xff ends the hex escape; without it the following 0 would be read as
        // part of the same escape. The pair \xc3\xa9 is valid UTF-8 only when both bytes come out
        // in that order.
        static const char kAlphabet[] = "abc.-\"\\'\n\t\r\x01\x7f\x80\xc3\xa9\xff 0";
        std::string s;
        // A quarter of the strings are forced empty, and the rest have 0 to 11 bytes.
        const uint64_t n = OneIn(4) ? 0 : Below(12);
        for (uint64_t i = 0; i < n; ++i) {
            // A third of the bytes can be any value, zero included. The - 1 leaves out the
            // literal's closing zero byte.
            s += OneIn(3) ? static_cast<char>(Below(256)) : kAlphabet[Below(sizeof kAlphabet - 1)];
        }
        return s;
    }

  private:
    // The standard fixes this engine's output for a given seed, so a failure found on one platform
    // can be replayed on another.
    std::mt19937_64 rng_;
};

// Unknown fields of every wire type at numbers the schemas leave free.
inline void AddUnknown(google::protobuf::UnknownFieldSet* set, Random& r, int depth = 0) {
    // The number is either the largest the wire format allows, 2^29 - 1, whose tag takes five
    // bytes, or one from 50 to 249, whose tag takes two.
    const int number = static_cast<int>(r.OneIn(3) ? 536870911 : 50 + r.Below(200));
    // From depth 3 on, the group case is out of reach. Nested bytes can still recurse there, but a
    // field then has on average a quarter of a child (1/4 times 1/2 times 2), so the nesting dies
    // out.
    switch (r.Below(depth > 2 ? 4 : 5)) {
        case 0:
            set->AddVarint(number, r.Varint());
            break;
        case 1:
            set->AddFixed32(number, static_cast<uint32_t>(r.Varint()));
            break;
        case 2:
            set->AddFixed64(number, r.Varint());
            break;
        case 3: {
            if (r.OneIn(2)) {
                set->AddLengthDelimited(number, r.Bytes());
            } else {
                // Bytes that read as a message, shown as one in the text form.
                google::protobuf::UnknownFieldSet inner;
                for (uint64_t i = 0, n = 1 + r.Below(3); i < n; ++i)
                    AddUnknown(&inner, r, depth + 1);
                std::string bytes;
                inner.SerializeToString(&bytes);
                set->AddLengthDelimited(number, bytes);
            }
            break;
        }
        default: {
            // The set owns the group, so it is filled in place. Zero to two children means empty
            // groups occur too.
            auto* group = set->AddGroup(number);
            for (uint64_t i = 0, n = r.Below(3); i < n; ++i) AddUnknown(group, r, depth + 1);
        }
    }
}

// Fills every field of `m` at random: required ones always, optional ones half the time,
// repeated ones with zero to three elements. Enum values are listed members (the reference
// library cannot hold others in these fields).
inline void Fill(Message* m, Random& r, bool unknown) {
    const auto* d = m->GetDescriptor();
    const Reflection* ref = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // For a single field the condition turns into a count of 0 or 1. A required field skips
        // the coin toss and so uses up no draw.
        const uint64_t count = f->is_repeated() ? r.Below(4) : (f->is_required() || r.OneIn(2));
        for (uint64_t k = 0; k < count; ++k) {
            const bool rep = f->is_repeated();
            switch (f->cpp_type()) {
                case FieldDescriptor::CPPTYPE_UINT32: {
                    // The cast keeps the low 32 bits, so the largest 64-bit draw becomes
                    // 4294967295.
                    const auto v = static_cast<uint32_t>(r.Varint());
                    // Reflection treats a Set call on a repeated field, or an Add call on a single
                    // one, as a fatal error, so each case has to choose by label.
                    rep ? ref->AddUInt32(m, f, v) : ref->SetUInt32(m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_UINT64: {
                    const uint64_t v = r.Varint();
                    rep ? ref->AddUInt64(m, f, v) : ref->SetUInt64(m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_INT64: {
                    // Large draws become negative: all bits set gives -1, which takes ten bytes on
                    // the wire.
                    const auto v = static_cast<int64_t>(r.Varint());
                    rep ? ref->AddInt64(m, f, v) : ref->SetInt64(m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_BOOL: {
                    const bool v = r.OneIn(2);
                    rep ? ref->AddBool(m, f, v) : ref->SetBool(m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_ENUM: {
                    const auto* e = f->enum_type();
                    // The draw picks a position in the list, not a number, so enumerations with
                    // gaps in their numbers work as well.
                    const auto* v = e->value(static_cast<int>(r.Below(e->value_count())));
                    rep ? ref->AddEnum(m, f, v) : ref->SetEnum(m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_STRING: {
                    const std::string v = r.Bytes();
                    rep ? ref->AddString(m, f, v) : ref->SetString(m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    // MutableMessage marks the field present even if the nested call sets nothing,
                    // so empty nested messages are covered. A required field of the message's own
                    // type would never stop recursing.
                    Fill(rep ? ref->AddMessage(m, f) : ref->MutableMessage(m, f), r, unknown);
                    break;
                default:
                    ADD_FAILURE() << "unexpected field type " << f->full_name();
            }
        }
    }
    // Nested messages pass through here on their own, so unknown fields turn up at any level, one
    // to three at a time.
    if (unknown && r.OneIn(3)) {
        for (uint64_t i = 0, n = 1 + r.Below(3); i < n; ++i) {
            AddUnknown(ref->MutableUnknownFields(m), r);
        }
    }
}

inline std::string ViewText(wire::ByteView v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Compares one of our messages with a reference message field by field. Fields without
// presence compare with the reference value, which reads as zero when the field is absent.
template <wire::Described M>
void Compare(const M& ours, const Message& ref, const std::string& path);

// An index of -1 means a single field, and 0 or more an element of a repeated one. The branch is
// chosen at compile time from the type of our member, so a member type without a branch stops the
// build at the static_assert.
template <class V>
void CompareValue(const V& ours, const Message& ref, const FieldDescriptor* f, int index,
                  const std::string& path) {
    const Reflection* r = ref.GetReflection();
    const bool rep = index >= 0;
    if constexpr (wire::Described<V>) {
        // For an absent nested message GetMessage returns the default instance, so our member is
        // then checked against default values all the way down.
        Compare(ours, rep ? r->GetRepeatedMessage(ref, f, index) : r->GetMessage(ref, f), path);
    } else if constexpr (std::is_same_v<V, std::string>) {
        EXPECT_EQ(ours, rep ? r->GetRepeatedString(ref, f, index) : r->GetString(ref, f)) << path;
    } else if constexpr (std::is_same_v<V, wire::ByteView>) {
        EXPECT_EQ(ViewText(ours), rep ? r->GetRepeatedString(ref, f, index) : r->GetString(ref, f))
            << path;
    } else if constexpr (std::is_enum_v<V>) {
        // Comparing plain numbers means a mismatch is reported even for a value with no listed
        // name.
        EXPECT_EQ(static_cast<int32_t>(ours),
                  rep ? r->GetRepeatedEnumValue(ref, f, index) : r->GetEnumValue(ref, f))
            << path;
    } else if constexpr (std::is_same_v<V, bool>) {
        EXPECT_EQ(ours, rep ? r->GetRepeatedBool(ref, f, index) : r->GetBool(ref, f)) << path;
    } else if constexpr (std::is_same_v<V, uint32_t>) {
        EXPECT_EQ(ours, rep ? r->GetRepeatedUInt32(ref, f, index) : r->GetUInt32(ref, f)) << path;
    } else if constexpr (std::is_same_v<V, uint64_t>) {
        EXPECT_EQ(ours, rep ? r->GetRepeatedUInt64(ref, f, index) : r->GetUInt64(ref, f)) << path;
    } else {
        static_assert(std::is_same_v<V, int64_t>);
        EXPECT_EQ(ours, rep ? r->GetRepeatedInt64(ref, f, index) : r->GetInt64(ref, f)) << path;
    }
}

// Text and byte strings share one C++ type in the reference library, so this mapping cannot tell
// them apart; callers compare TYPE_BYTES separately.
inline FieldDescriptor::CppType CppTypeOf(wire::Kind kind) {
    switch (kind) {
        case wire::Kind::kUint32:
            return FieldDescriptor::CPPTYPE_UINT32;
        case wire::Kind::kUint64:
            return FieldDescriptor::CPPTYPE_UINT64;
        case wire::Kind::kInt64:
            return FieldDescriptor::CPPTYPE_INT64;
        case wire::Kind::kEnum:
            return FieldDescriptor::CPPTYPE_ENUM;
        case wire::Kind::kBool:
            return FieldDescriptor::CPPTYPE_BOOL;
        case wire::Kind::kString:
        case wire::Kind::kBytes:
            return FieldDescriptor::CPPTYPE_STRING;
        case wire::Kind::kMessage:
            return FieldDescriptor::CPPTYPE_MESSAGE;
    }
    return FieldDescriptor::CPPTYPE_STRING;
}

template <wire::Described M>
void Compare(const M& ours, const Message& ref, const std::string& path) {
    const auto* d = ref.GetDescriptor();
    const Reflection* r = ref.GetReflection();
    // The name lookup below catches a field we have and the schema lacks. This count catches the
    // reverse, a schema field our message never visits.
    int visited = 0;
    wire::VisitFields(ours, [&](const wire::FieldInfo& info, const auto& member) {
        ++visited;
        const std::string name(info.name);
        const std::string here = path + "." + name;
        const FieldDescriptor* f = d->FindFieldByName(name);
        // Inside the lambda a failed ASSERT leaves only this field's visit, so the null pointer is
        // not used and the remaining fields are still compared.
        ASSERT_NE(f, nullptr) << here;
        EXPECT_EQ(f->number(), info.number) << here;
        EXPECT_EQ(f->cpp_type(), CppTypeOf(info.kind)) << here;
        EXPECT_EQ(f->is_repeated(), info.repeated()) << here;
        EXPECT_EQ(f->is_required(), info.required()) << here;
        EXPECT_EQ(f->type() == FieldDescriptor::TYPE_BYTES, info.kind == wire::Kind::kBytes)
            << here;
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (wire::IsVector<T>::value) {
            // Sizes must agree before the loop, since indexing past the reference's last element
            // would be an error in reflection.
            ASSERT_EQ(static_cast<int>(member.size()), r->FieldSize(ref, f)) << here;
            for (int i = 0; i < static_cast<int>(member.size()); ++i) {
                CompareValue(member[i], ref, f, i, here + "[" + std::to_string(i) + "]");
            }
        } else if constexpr (wire::IsOptional<T>::value) {
            // Presence is compared before the value, so an absent field and one explicitly set to
            // zero count as different here.
            ASSERT_EQ(member.has_value(), r->HasField(ref, f)) << here;
            if (member) CompareValue(*member, ref, f, -1, here);
        } else {
            // Members that are neither vector nor optional carry no presence, so an absent
            // reference field passes if ours holds its default.
            CompareValue(member, ref, f, -1, here);
        }
    });
    EXPECT_EQ(visited, d->field_count()) << path;
}

// The generator reads the .proto files with a reader of its own; protoc's reading of the same
// files is the truth it is held to here. Every message and enumeration of `file` must be in the
// registry under the same full name, with the same fields (number, name, kind, label) or the
// same members. The family must have registered itself.
inline void CompareEnumToSchema(const google::protobuf::EnumDescriptor* e) {
    std::string name = e->full_name();
    // A nested enumeration Outer.Inner is looked up as Outer_Inner. Messages keep their dotted
    // names in the registry.
    for (char& c : name) c = c == '.' ? '_' : c;  // our enumerations are named flat
    const wire::EnumInfo* ours = wire::Registry::Global().FindEnum(name);
    ASSERT_NE(ours, nullptr) << name;
    // With equal counts, finding every schema member in the loop below also rules out extra
    // members on our side.
    ASSERT_EQ(static_cast<int>(ours->byNumber.size()), e->value_count()) << name;
    for (int i = 0; i < e->value_count(); ++i) {
        const auto* v = e->value(i);
        // Both directions are checked because number to name and name to number are separate
        // lookups.
        EXPECT_EQ(ours->NameOf(v->number()), v->name()) << name << " " << v->number();
        EXPECT_EQ(ours->ValueOf(v->name()), v->number()) << name << " " << v->name();
    }
}

inline void CompareMessageToSchema(const google::protobuf::Descriptor* d) {
    const std::string& name = d->full_name();
    const wire::MessageInfo* ours = wire::Registry::Global().FindType(name);
    ASSERT_NE(ours, nullptr) << name;
    // The loop below walks our fields only, so this count is what reveals a schema field missing
    // from the table.
    ASSERT_EQ(static_cast<int>(ours->fields.size()), d->field_count()) << name;
    for (const wire::FieldInfo& info : ours->fields) {
        const std::string here = name + "." + std::string(info.name);
        // Lookup goes by number here and by name in Compare, so each check verifies the property
        // the other uses as its key.
        const FieldDescriptor* f = d->FindFieldByNumber(info.number);
        ASSERT_NE(f, nullptr) << here;
        EXPECT_EQ(f->name(), info.name) << here;
        EXPECT_EQ(f->cpp_type(), CppTypeOf(info.kind)) << here;
        EXPECT_EQ(f->type() == FieldDescriptor::TYPE_BYTES, info.kind == wire::Kind::kBytes)
            << here;
        EXPECT_EQ(f->is_repeated(), info.repeated()) << here;
        EXPECT_EQ(f->is_required(), info.required()) << here;
    }
    // Nested types are reached only through this recursion, since the file descriptor lists just
    // the top level. An ASSERT that fails in one call does not keep its siblings from being
    // checked.
    for (int i = 0; i < d->enum_type_count(); ++i) CompareEnumToSchema(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) CompareMessageToSchema(d->nested_type(i));
}

inline void CompareFileToSchema(const google::protobuf::FileDescriptor* file) {
    // Without this, a file with no messages or enumerations would pass with nothing compared.
    ASSERT_GT(file->message_type_count(), 0);
    for (int i = 0; i < file->enum_type_count(); ++i) CompareEnumToSchema(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) {
        CompareMessageToSchema(file->message_type(i));
    }
}

}  // namespace tapcat::crosscheck
