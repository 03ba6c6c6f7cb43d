// The full JSON form (-d) stated once: for every message of the full family, each key of its
// object, the field the key comes from, when the key is written and how its value is written.
// Both writers of the form are driven from these tables:
//  - SerializeToJSON (reference/full_json.cpp) writes the form's text, members in row order;
//  - the full form's writer (render/full.cpp) writes the printed document straight from the
//    decoded message, members in key order.
// So a key is written by both or by neither. Every field of a message has exactly one row, also a
// field that the form leaves out (How::kNone), and a row can only name a field of its message of
// a kind its How can write (checked when a writer is built, from the generated field tables).
//
// Usage (a writer)
//     forEachRow<form::Message>([&]<std::size_t I>() {
//         constexpr auto row = kRow<form::Message, I>;
//         const auto& value = fieldOf<form::Message, I>(msg);  // the member the row names
//         ...
//     });
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dnsschema/dnsschema.hpp"
#include "wire/fields.hpp"

namespace tapcat::fulldnsmessage::form {

// When a row's key is written.
enum class When : std::uint8_t {
    kAlways,    // also for 0 and false, and for byte strings that are absent or empty ("")
    kNonEmpty,  // byte strings with one or more bytes, lists with one or more elements
};

// How a row's value is written.
enum class How : std::uint8_t {
    kNumber,    // a JSON number; the printed document holds it as a double, as the reader does
    kEnum,      // a JSON number: the enumeration's 32 bits read unsigned (-1 gives 4294967295)
    kBool,      // true or false
    kText,      // the bytes as a string, each invalid UTF-8 byte read back as U+FFFD
    kHex,       // lower-case hexadecimal of the bytes
    kId,        // ID text: for 16 bytes the UUID text, otherwise hexadecimal
    kAddress,   // address text; "?" and hexadecimal for lengths other than 4 and 16 (net.hpp)
    kDeviceId,  // kHex when the bytes are binary (isBinaryDeviceId), kText otherwise
    kObject,    // an object: the rows of the nested message
    kObjects,   // an array of objects, each the rows of its element
    kTexts,     // an array of strings, each as kText
    kNumbers,   // an array of numbers, each as kNumber
    kKeyed,     // an object with one member per element: the element's kName row is the member's
                // name (as kText), its kObject row the member's value; of two elements with the
                // same name the later one counts, as when the reader meets a key twice
    kName,      // in the element of a kKeyed row: the name of its member
    kNone,      // the field has no key in the form
};

// One key of an object. `Nested` holds the rows of the nested message for kObject, kObjects and
// kKeyed.
template <class Nested = void>
struct Row {
    std::string_view key;
    wire::FieldInfo field;
    When when;
    How how;

    using Form = Nested;
};

// A row without nested rows is written Row{key, field, when, how}.
// clang-format off
Row(std::string_view, wire::FieldInfo, When, How) -> Row<>;
// clang-format on

using enum When;
using enum How;
using F = dnsschema::DNSMessage;

// ---- The form ---------------------------------------------------------------------------------
// One row per line, in the order SerializeToJSON writes them.
// clang-format off

struct Question {
    using Facts = F::DNSQuestion;
    static constexpr auto kRows = std::tuple{
        Row{"qtype", Facts::qType, kAlways, kNumber},
        Row{"qclass", Facts::qClass, kAlways, kNumber},
        Row{"qname", Facts::qName, kNonEmpty, kText},
    };
};

struct Record {
    using Facts = F::DNSResponse::DNSRR;
    static constexpr auto kRows = std::tuple{
        Row{"type", Facts::type, kAlways, kNumber},
        Row{"class", Facts::class_, kAlways, kNumber},
        Row{"ttl", Facts::ttl, kAlways, kNumber},
        Row{"udr", Facts::udr, kAlways, kBool},
        Row{"name", Facts::name, kAlways, kText},
        Row{"rdata", Facts::rdata, kAlways, kHex},
    };
};

struct Response {
    using Facts = F::DNSResponse;
    static constexpr auto kRows = std::tuple{
        Row{"rcode", Facts::rcode, kAlways, kNumber},
        Row<Record>{"rrs", Facts::rrs, kNonEmpty, kObjects},
        Row{"tags", Facts::tags, kNonEmpty, kTexts},
        Row{"query_time_sec", Facts::queryTimeSec, kAlways, kNumber},
        Row{"query_time_usec", Facts::queryTimeUsec, kAlways, kNumber},
        Row{"applied_policy_type", Facts::appliedPolicyType, kAlways, kEnum},
        Row{"applied_policy", Facts::appliedPolicy, kNonEmpty, kText},
        Row{"applied_policy_trigger", Facts::appliedPolicyTrigger, kNonEmpty, kText},
        Row{"applied_policy_hit", Facts::appliedPolicyHit, kNonEmpty, kText},
        Row{"applied_policy_kind", Facts::appliedPolicyKind, kAlways, kEnum},
        Row{"validation_state", Facts::validationState, kAlways, kEnum},
    };
};

struct MetaValue {
    using Facts = F::MetaValue;
    static constexpr auto kRows = std::tuple{
        Row{"string_val", Facts::stringVal, kNonEmpty, kTexts},
        Row{"int_val", Facts::intVal, kNonEmpty, kNumbers},
    };
};

// An element of "meta": no object of its own, but a member of "meta" named by its key.
struct Meta {
    using Facts = F::Meta;
    static constexpr auto kRows = std::tuple{
        Row{"", Facts::key, kAlways, kName},
        Row<MetaValue>{"", Facts::value, kAlways, kObject},
    };
};

struct Event {
    using Facts = F::Event;
    static constexpr auto kRows = std::tuple{
        Row{"ts", Facts::ts, kAlways, kNumber},
        Row{"event", Facts::event, kAlways, kEnum},
        Row{"start", Facts::start, kAlways, kBool},
        Row{"bool_val", Facts::boolVal, kAlways, kBool},
        Row{"int_val", Facts::intVal, kAlways, kNumber},
        Row{"string_val", Facts::stringVal, kAlways, kText},
        Row{"", Facts::bytesVal, kAlways, kNone},
        Row{"custom", Facts::custom, kAlways, kText},
    };
};

struct Message {
    using Facts = F;
    static constexpr auto kRows = std::tuple{
        Row{"type", Facts::type, kAlways, kEnum},
        Row{"message_id", Facts::messageId, kNonEmpty, kId},
        Row{"server_identity", Facts::serverIdentity, kNonEmpty, kText},
        Row{"socket_family", Facts::socketFamily, kAlways, kEnum},
        Row{"socket_protocol", Facts::socketProtocol, kAlways, kEnum},
        Row{"from", Facts::from, kNonEmpty, kAddress},
        Row{"to", Facts::to, kNonEmpty, kAddress},
        Row{"in_bytes", Facts::inBytes, kAlways, kNumber},
        Row{"time_sec", Facts::timeSec, kAlways, kNumber},
        Row{"time_usec", Facts::timeUsec, kAlways, kNumber},
        Row{"id", Facts::id, kAlways, kNumber},
        Row<Question>{"question", Facts::question, kAlways, kObject},
        Row<Response>{"response", Facts::response, kAlways, kObject},
        Row{"original_requestor_subnet", Facts::originalRequestorSubnet, kNonEmpty, kAddress},
        Row{"requestor_id", Facts::requestorId, kNonEmpty, kText},
        Row{"initial_request_id", Facts::initialRequestId, kNonEmpty, kHex},
        Row{"device_id", Facts::deviceId, kNonEmpty, kDeviceId},
        Row{"newly_observed_domain", Facts::newlyObservedDomain, kAlways, kBool},
        Row{"device_name", Facts::deviceName, kNonEmpty, kText},
        Row{"from_port", Facts::fromPort, kAlways, kNumber},
        Row{"to_port", Facts::toPort, kAlways, kNumber},
        Row<Meta>{"meta", Facts::meta, kNonEmpty, kKeyed},
        Row<Event>{"trace", Facts::trace, kNonEmpty, kObjects},
    };
};

// clang-format on

// ---- Value rules that both writers share ------------------------------------------------------

template <class E>
constexpr std::uint32_t enumBits(E v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

// Identifiers that begin with 0x40 0x05 are binary; others are meant as text.
constexpr bool isBinaryDeviceId(std::string_view id) {
    return id.size() >= 2 && id[0] == '\x40' && id[1] == '\x05';
}

// Whether a byte string (absent or without bytes) or a list is empty, for When::kNonEmpty.
template <class T>
bool isEmpty(const T& v) {
    if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return wire::BytesOf(v).empty();
    }
}

// ---- Walking the rows -------------------------------------------------------------------------

template <class Form>
inline constexpr std::size_t kRowCount = std::tuple_size_v<decltype(Form::kRows)>;

template <class Form, std::size_t I>
inline constexpr auto kRow = std::get<I>(Form::kRows);

// The rows of the nested message of row I.
template <class Form, std::size_t I>
using NestedOf = typename std::remove_cvref_t<decltype(std::get<I>(Form::kRows))>::Form;

// Calls f.template operator()<I>() for every row, in row order.
template <class Form, class Fn>
void forEachRow(Fn&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f.template operator()<I>(), ...);
    }
    (std::make_index_sequence<kRowCount<Form>>{});
}

// The row of Form that writes values the way `how` says (kName or kObject of a keyed element).
template <class Form>
constexpr std::size_t rowWith(How how) {
    std::size_t found = kRowCount<Form>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((kRow<Form, I>.how == how && found == kRowCount<Form> ? void(found = I) : void()), ...);
    }
    (std::make_index_sequence<kRowCount<Form>>{});
    return found;
}

// Whether a field of this kind and label holds what `how` writes.
constexpr bool holds(How how, wire::FieldInfo f) {
    const bool bytes = f.kind == wire::Kind::kBytes || f.kind == wire::Kind::kString;
    const bool number = f.kind == wire::Kind::kUint32 || f.kind == wire::Kind::kUint64 ||
                        f.kind == wire::Kind::kInt64;
    switch (how) {
        case kNumber:
            return number && !f.repeated();
        case kEnum:
            return f.kind == wire::Kind::kEnum && !f.repeated();
        case kBool:
            return f.kind == wire::Kind::kBool && !f.repeated();
        case kText:
        case kHex:
        case kId:
        case kAddress:
        case kDeviceId:
        case kName:
            return bytes && !f.repeated();
        case kObject:
            return f.kind == wire::Kind::kMessage && !f.repeated();
        case kObjects:
        case kKeyed:
            return f.kind == wire::Kind::kMessage && f.repeated();
        case kTexts:
            return bytes && f.repeated();
        case kNumbers:
            return number && f.repeated();
        case kNone:
            return true;
    }
    return false;
}

// The position of a field in M's field table, or the table's size when M has no such field.
template <wire::Described M>
constexpr std::size_t positionOf(wire::FieldInfo f) {
    const auto& infos = wire::kFieldInfos<M>;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (infos[i].number == f.number && infos[i].name == f.name) return i;
    }
    return infos.size();
}

// The member of m that holds the field of row I, found in M's generated field table.
template <class Form, std::size_t I, wire::Described M>
const auto& fieldOf(const M& m) {
    static_assert(std::is_same_v<typename Form::Facts, typename wire::Schema<M>::Facts>,
                  "these rows describe another message");
    constexpr std::size_t j = positionOf<M>(kRow<Form, I>.field);
    static_assert(j < wire::kFieldInfos<M>.size(), "a row names a field its message lacks");
    static_assert(holds(kRow<Form, I>.how, wire::kFieldInfos<M>[j]),
                  "a row writes its field in a way the field's kind does not allow");
    return m.*(std::get<j>(wire::Schema<M>::kFields).member);
}

}  // namespace tapcat::fulldnsmessage::form
