// Field descriptions: every message type states its fields once, in schema order, and decoding,
// encoding, sizing, the text form and the renderers are all written once over that description.
//
// A message type M is described by a `template <> struct Schema<M>` holding
//   static constexpr std::string_view kName;      // short name, used in decoder texts
//   static constexpr std::string_view kFullName;  // registry name
//   static constexpr auto kFields = std::tuple{Define(...), ...};  // ascending field numbers
// and deriving from RequiredOnEncode or NothingRequiredOnEncode. The message families generate
// these from their schemas (tools/gen-schema).
// A member `std::string unknownFields` in M makes the codec keep the fields that M does not
// define (key and value bytes, in arrival order); without it they are measured and dropped.
//
// How a field is held decides how it is decoded and encoded:
//   std::optional<S>        S a number, bool or enum: absent, or present with a value
//   S                       plain value without presence (0 when it did not arrive)
//   std::optional<std::string>  string or bytes: absent, present and empty, present with bytes
//   std::optional<N>        nested message N: absent, or present (possibly with nothing set)
//   N                       nested message without presence (always there)
//   std::vector<N>, std::vector<std::string>, std::vector<int64_t>   repeated, in wire order
//   std::vector<ByteView>   repeated bytes that refer into the decoded payload (no copy)
// where S is one of uint32_t, uint64_t, int64_t, bool, or an enum with underlying type int32_t.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "text/key_order.hpp"

namespace tapcat::wire {

// The schema type of a field (what the renderers and the text form go by).
enum class Kind : uint8_t { kUint32, kUint64, kInt64, kEnum, kBool, kString, kBytes, kMessage };

enum class Label : uint8_t { kOptional, kRequired, kRepeated };

struct FieldInfo {
    int32_t number;
    std::string_view name;  // schema name, e.g. "queryTimeSec"
    Kind kind;
    Label label;

    constexpr bool repeated() const { return label == Label::kRepeated; }
    constexpr bool required() const { return label == Label::kRequired; }
};

// One field of message M, held in the member of type T.
template <class M, class T>
struct Field {
    FieldInfo info;
    T M::*member;
};

template <class M, class T>
constexpr Field<M, T> Define(FieldInfo info, T M::*member) {
    return Field<M, T>{info, member};
}

template <class M>
struct Schema;

// Classic family: a required field that is absent makes encoding fail.
struct RequiredOnEncode {
    static constexpr bool kRequiredOnEncode = true;
};
// Full family: nothing is checked when encoding.
struct NothingRequiredOnEncode {
    static constexpr bool kRequiredOnEncode = false;
};

// Borrowed bytes inside a decoded payload, valid only while that payload lives unchanged. Two
// views are equal when they show the same bytes, wherever those lie.
struct ByteView : std::span<const uint8_t> {
    using std::span<const uint8_t>::span;
    friend bool operator==(ByteView a, ByteView b) { return std::ranges::equal(a, b); }
};

// The bytes of a byte-string member, owned or borrowed; empty when an optional one is absent.
inline std::string_view BytesOf(const std::string& s) {
    return s;
}
inline std::string_view BytesOf(ByteView v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}
template <class T>
std::string_view BytesOf(const std::optional<T>& v) {
    return v ? BytesOf(*v) : std::string_view();
}

template <class T>
concept Described = requires {
    Schema<T>::kFields;
};

template <class T>
concept KeepsUnknown = requires(T m) {
    { m.unknownFields } -> std::same_as<std::string&>;
};

template <class T>
inline constexpr bool kIsScalar =
    std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, bool> || std::is_enum_v<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Calls visit(const FieldInfo&, const Member&) for every field of m, in schema order, absent
// fields included (the member tells presence: std::nullopt, an empty vector).
template <Described M, class V>
void VisitFields(const M& m, V&& visit) {
    std::apply([&](const auto&... field) { (visit(field.info, m.*(field.member)), ...); },
               Schema<M>::kFields);
}

// The field descriptions of M as a plain array, for lookups by number or name.
template <Described M>
inline constexpr auto kFieldInfos = std::apply(
    [](const auto&... field) { return std::array<FieldInfo, sizeof...(field)>{field.info...}; },
    Schema<M>::kFields);

// The positions in kFields of M's fields, ordered by name as printed JSON orders keys: by
// unsigned bytes, a prefix first.
template <Described M>
inline constexpr auto kFieldsByName = [] {
    constexpr std::size_t n = kFieldInfos<M>.size();
    std::array<std::size_t, n> order{};
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
        return text::keyBefore(kFieldInfos<M>[a].name, kFieldInfos<M>[b].name);
    });
    return order;
}();

// VisitFields in the order of kFieldsByName.
template <Described M, class V>
void VisitFieldsByName(const M& m, V&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (visit(std::get<kFieldsByName<M>[I]>(Schema<M>::kFields).info,
               m.*(std::get<kFieldsByName<M>[I]>(Schema<M>::kFields).member)),
         ...);
    }
    (std::make_index_sequence<kFieldInfos<M>.size()>{});
}

}  // namespace tapcat::wire

// Declares, inside a family's message type M, the operations every message type has: decoding,
// sizing, encoding (Marshal returning MarshalResult: a family whose messages can lack a required
// field returns the failure too), the text form, emptying and comparing. TAPCAT_WIRE_DEFINE_METHODS
// in wire/codec.hpp defines them, in the family's own codec file.
#define TAPCAT_WIRE_DECLARE_METHODS(M, MarshalResult)                       \
    tapcat::Status Unmarshal(std::span<const uint8_t> payload);             \
    int64_t Size() const;                                                   \
    tapcat::Result<std::size_t> MarshalTo(std::span<uint8_t> buffer) const; \
    MarshalResult Marshal() const;                                          \
    std::string String() const;                                             \
    void Reset() {                                                          \
        *this = M{};                                                        \
    }                                                                       \
    bool operator==(const M&) const = default;
