// The classic decoder against the reference protocol-buffer library (test-only), on any bytes,
// as a PBDNSMessage and as a PBDNSMessageList. Both must accept and reject alike, and what both
// accept must hold the same field values and the same unknown fields, apart from the documented
// differences below. Each difference is excused only where the input shows its cause, which a
// small walker over the input, independent of the decoder, looks for.
//
// The documented differences (the decoder's rules are the wire rules of this system, the
// reference library's are its own):
//  1. Error texts: the reference library says only yes or no, so texts are not compared.
//  2. A defined field with a wire type it does not take: the decoder fails ("proto: wrong
//     wireType = ..."); the reference library keeps the field as an unknown one.
//  3. An enum value that its enumeration does not list: the decoder stores it in the field; the
//     reference library moves it to the unknown fields, so the field keeps its previous value
//     or stays absent, and a required enum field (`type`, `event`) may then count as missing.
//  4. Keys beyond 32 bits: the decoder reads a key as a 64-bit varint and takes the low 32 bits
//     of key >> 3 as the field number (negative ones are illegal tags); the reference library
//     takes the low 32 bits of the key first, or refuses the key. Such a key may name another
//     field on each side, so with one in the input neither acceptance nor values are compared.
//     Keys and lengths of more than five bytes: the decoder takes any varint of up to ten bytes
//     (0 written as 80 80 80 80 80 00, say); the reference library refuses them.
//  5. Groups of unknown fields: the decoder ends a group at any end-group key, and takes field
//     number 0 inside a group; the reference library wants the end key's number to match the
//     start key's, and refuses field number 0 anywhere.
//  6. A packed block whose last element runs past the block's end: the decoder reads that
//     element whole, up to the end of the message, and resumes after it; the reference library
//     refuses the block.
//  7. Nesting: the reference library refuses input nested more than 100 deep (groups and
//     messages together); the decoder has no such limit.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>

#include "base/result.hpp"
#include "dnsmessage.pb.h"
#include "dnsmessage/dnsmessage.hpp"
#include "wire/fields.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;
using Bytes = std::span<const uint8_t>;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "dnsmessage_reference_fuzz: %s\n", what.c_str());
        std::abort();
    }
}

// What the walker saw of the causes of the differences 3 to 6.
struct Causes {
    bool unlistedRequiredEnum = false;  // 3
    bool wideKey = false;               // 4
    bool longVarint = false;            // 4, a key or length of more than five bytes
    bool looseGroup = false;            // 5
    bool packedOverrun = false;         // 6
    bool deep = false;                  // 7
    bool unwalked = false;              // nested past kWalkDepth: not walked to its end
    bool onlyReferenceRefuses() const {
        return unlistedRequiredEnum || longVarint || looseGroup || packedOverrun || deep;
    }
};

// Nesting the reference library still takes; deeper input counts as a cause of difference 7.
constexpr int kReferenceDepth = 90;
// The walker recurses once per level, while the decoder counts open groups without recursing:
// past this depth the walker stops rather than run out of stack, and the input is not compared.
// Far beyond kReferenceDepth, so difference 7 is still judged on every input it walks.
constexpr int kWalkDepth = 1000;

class Walker {
  public:
    explicit Walker(Causes& causes) : causes_(causes) {}

    // Walks one message; false where the input stops making sense (the decoders then fail
    // alike, or the decoder fails and the causes seen so far excuse the reference library).
    bool message(Bytes b, const Descriptor* d, int depth) {
        if (tooDeep(depth)) return false;
        size_t at = 0;
        while (at < b.size()) {
            uint64_t key;
            if (!this->key(b, at, key)) return false;
            const uint32_t wireType = key & 7;
            const int32_t number = int32_t(uint32_t(key >> 3));
            if (wireType == 4 || number <= 0) return false;
            const FieldDescriptor* f = d->FindFieldByNumber(number);
            if (f == nullptr) {
                if (!skip(b, at, wireType, number, depth)) return false;
                continue;
            }
            if (wireType == 0) {
                uint64_t v;
                if (!varint(b, at, v)) return false;
                if (f->type() == FieldDescriptor::TYPE_ENUM && f->is_required() &&
                    f->enum_type()->FindValueByNumber(int32_t(uint32_t(v))) == nullptr) {
                    causes_.unlistedRequiredEnum = true;
                }
            } else if (wireType == 2 && f->is_repeated() &&
                       f->type() == FieldDescriptor::TYPE_INT64) {
                // Packed: the elements are bounded by the message's end, not the block's.
                uint64_t size;
                if (!length(b, at, size) || size > b.size() - at) return false;
                const size_t blockEnd = at + size;
                while (at < blockEnd) {
                    uint64_t v;
                    if (!varint(b, at, v)) return false;
                }
                if (at > blockEnd) causes_.packedOverrun = true;
            } else if (wireType == 2) {
                Bytes value;
                if (!lengthDelimited(b, at, value)) return false;
                if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
                    if (depth + 1 > kReferenceDepth) causes_.deep = true;
                    if (!message(value, f->message_type(), depth + 1)) return false;
                }
            } else {
                return false;  // a wrong wire type: difference 2, the decoder fails
            }
        }
        return true;
    }

  private:
    static bool varint(Bytes b, size_t& at, uint64_t& v) {
        v = 0;
        for (int i = 0; i < 10; ++i) {
            if (at == b.size()) return false;
            const uint8_t c = b[at++];
            v |= uint64_t(c & 0x7F) << (7 * i);
            if (c < 0x80) return true;
        }
        return false;
    }

    // A length, or a key: the reference library reads both as 32-bit varints.
    bool length(Bytes b, size_t& at, uint64_t& v) {
        const size_t start = at;
        if (!varint(b, at, v)) return false;
        if (at - start > 5) causes_.longVarint = true;
        return true;
    }
    bool key(Bytes b, size_t& at, uint64_t& v) {
        if (!length(b, at, v)) return false;
        if ((v >> 32) != 0) causes_.wideKey = true;
        return true;
    }

    bool lengthDelimited(Bytes b, size_t& at, Bytes& value) {
        uint64_t n;
        if (!length(b, at, n) || n > b.size() - at) return false;
        value = b.subspan(at, n);
        at += n;
        return true;
    }

    // Skips an unknown field whose key has been read.
    bool skip(Bytes b, size_t& at, uint32_t wireType, int32_t number, int depth) {
        uint64_t v;
        Bytes value;
        switch (wireType) {
            case 0:
                return varint(b, at, v);
            case 1:
            case 5: {
                const size_t n = wireType == 1 ? 8 : 4;
                if (b.size() - at < n) return false;
                at += n;
                return true;
            }
            case 2:
                return lengthDelimited(b, at, value);
            case 3:
                if (depth + 1 > kReferenceDepth) causes_.deep = true;
                if (tooDeep(depth + 1)) return false;
                for (;;) {
                    uint64_t key;
                    if (!this->key(b, at, key)) return false;
                    if ((key >> 3) == 0 || ((key & 7) == 4 && int32_t(key >> 3) != number)) {
                        causes_.looseGroup = true;
                    }
                    if ((key & 7) == 4) return true;
                    if (!skip(b, at, key & 7, int32_t(uint32_t(key >> 3)), depth + 1)) return false;
                }
            default:
                return false;
        }
    }

    bool tooDeep(int depth) {
        if (depth > kWalkDepth) causes_.unwalked = true;
        return causes_.unwalked;
    }

    Causes& causes_;
};

// The unknown fields of a message as the reference library re-encodes them: parsed and written
// again, so both sides are judged in one canonical form. Fields at numbers the message defines
// are left out: they are the unlisted enum values of difference 3.
std::string canonicalUnknown(const UnknownFieldSet& set, const Descriptor* d) {
    UnknownFieldSet kept;
    for (int i = 0; i < set.field_count(); ++i) {
        if (d->FindFieldByNumber(set.field(i).number()) == nullptr) kept.AddField(set.field(i));
    }
    std::string out;
    kept.SerializeToString(&out);
    return out;
}

template <tapcat::wire::Described M>
void compare(const M& ours, const Message& ref, const std::string& path);

template <class V>
void compareValue(const V& ours, const Message& ref, const FieldDescriptor* f, int index,
                  const std::string& path) {
    const Reflection* r = ref.GetReflection();
    const bool rep = index >= 0;
    bool same = false;
    if constexpr (tapcat::wire::Described<V>) {
        compare(ours, rep ? r->GetRepeatedMessage(ref, f, index) : r->GetMessage(ref, f), path);
        return;
    } else if constexpr (std::is_same_v<V, std::string>) {
        same = ours == (rep ? r->GetRepeatedString(ref, f, index) : r->GetString(ref, f));
    } else if constexpr (std::is_enum_v<V>) {
        same = static_cast<int32_t>(ours) == r->GetEnumValue(ref, f);
    } else if constexpr (std::is_same_v<V, bool>) {
        same = ours == r->GetBool(ref, f);
    } else if constexpr (std::is_same_v<V, uint32_t>) {
        same = ours == r->GetUInt32(ref, f);
    } else if constexpr (std::is_same_v<V, uint64_t>) {
        same = ours == r->GetUInt64(ref, f);
    } else {
        static_assert(std::is_same_v<V, int64_t>);
        same = ours == (rep ? r->GetRepeatedInt64(ref, f, index) : r->GetInt64(ref, f));
    }
    check(same, "values differ at " + path);
}

template <tapcat::wire::Described M>
void compare(const M& ours, const Message& ref, const std::string& path) {
    const Descriptor* d = ref.GetDescriptor();
    const Reflection* r = ref.GetReflection();
    tapcat::wire::VisitFields(ours, [&](const tapcat::wire::FieldInfo& info, const auto& member) {
        const std::string here = path + "." + std::string(info.name);
        const FieldDescriptor* f = d->FindFieldByNumber(info.number);
        check(f != nullptr, "no reference field for " + here);
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (tapcat::wire::IsVector<T>::value) {
            check(int(member.size()) == r->FieldSize(ref, f), "lengths differ at " + here);
            for (int i = 0; i < int(member.size()); ++i) {
                compareValue(member[i], ref, f, i, here + "[" + std::to_string(i) + "]");
            }
        } else {
            if constexpr (std::is_enum_v<typename T::value_type>) {
                // Difference 3: the reference library holds the last listed value, if any.
                if (member && f->enum_type()->FindValueByNumber(int32_t(*member)) == nullptr) {
                    return;
                }
            }
            check(member.has_value() == r->HasField(ref, f), "presence differs at " + here);
            if (member) compareValue(*member, ref, f, -1, here);
        }
    });
    UnknownFieldSet oursUnknown;
    check(oursUnknown.ParseFromString(ours.unknownFields) || ours.unknownFields.empty(),
          "the unknown-field store of " + path + " does not parse");
    check(canonicalUnknown(oursUnknown, d) == canonicalUnknown(r->GetUnknownFields(ref), d),
          "unknown fields differ at " + path);
}

template <class Ours, class Reference>
void differential(Bytes payload) {
    Ours ours;
    const tapcat::Status status = ours.Unmarshal(payload);
    Reference ref;
    const bool refOk = ref.ParseFromArray(payload.data(), int(payload.size()));

    Causes causes;
    Walker walker(causes);
    const bool walked = walker.message(payload, Reference::descriptor(), 0);

    if (causes.wideKey) return;   // difference 4
    if (causes.unwalked) return;  // the walker could not tell what excuses a difference
    if (status.ok() && refOk) {
        compare(ours, ref, Reference::descriptor()->name());
    } else if (status.ok()) {
        check(walked, "the walker refuses what the decoder accepts");
        check(causes.onlyReferenceRefuses(), "only the reference library refuses this input");
    } else if (refOk) {
        // Difference 2 is the one way left for the decoder to refuse what the reference takes.
        check(status.text().rfind("proto: wrong wireType = ", 0) == 0,
              "only the decoder refuses this input: " + status.text());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static google::protobuf::LogSilencer quiet;  // required-field complaints are expected
    const Bytes payload(data, size);
    differential<tapcat::dnsmessage::PBDNSMessage, ::PBDNSMessage>(payload);
    differential<tapcat::dnsmessage::PBDNSMessageList, ::PBDNSMessageList>(payload);
    return 0;
}
