// Enumerations: their member lists, the two lookup tables (number to name, name to number),
// naming a value, and reading a value from JSON.
//
// A family describes each enumeration E by a `template <> struct EnumTraits<E>` holding
//   static constexpr EnumInfo kInfo;
// An enum field holds any 32-bit number; the tables serve naming and JSON only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tapcat::wire {

struct EnumMember {
    std::string_view name;
    int32_t number;
};

// Both tables of an enumeration, built at compile time from its member list.
template <std::size_t N>
struct EnumTables {
    std::array<EnumMember, N> byNumber;
    std::array<EnumMember, N> byName;

    constexpr explicit EnumTables(std::array<EnumMember, N> members)
        : byNumber(members), byName(members) {
        std::sort(byNumber.begin(), byNumber.end(),
                  [](const EnumMember& a, const EnumMember& b) { return a.number < b.number; });
        std::sort(byName.begin(), byName.end(),
                  [](const EnumMember& a, const EnumMember& b) { return a.name < b.name; });
    }
};

struct EnumInfo {
    std::string_view fullName;  // e.g. "PBDNSMessage_Type"
    std::span<const EnumMember> byNumber;
    std::span<const EnumMember> byName;

    // The member name of `number`, or nothing when the enumeration does not list it.
    std::optional<std::string_view> NameOf(int32_t number) const;
    // The number of the member called `name`, or nothing.
    std::optional<int32_t> ValueOf(std::string_view name) const;
};

template <class E>
struct EnumTraits;

template <class E>
concept DescribedEnum = requires {
    EnumTraits<E>::kInfo;
};

// The member name, or the number in decimal ("9", "-1") when unlisted.
std::string EnumString(const EnumInfo& info, int32_t number);

// Reads one JSON value: a JSON string names a member; anything else must be a JSON number that
// fits a signed 32-bit integer (or null, which reads as 0). Errors:
//   unrecognized enum <fullName> value "<name>"
//   cannot unmarshal `<json>` into enum <fullName>
Result<int32_t> UnmarshalJSONEnum(const EnumInfo& info, std::string_view json);

template <DescribedEnum E>
std::string EnumString(E value) {
    return EnumString(EnumTraits<E>::kInfo, static_cast<int32_t>(value));
}

// Naming an enumeration value: the member name, or the number in decimal when unlisted. Both
// families take these under their own namespaces.
template <DescribedEnum E>
std::string String(E value) {
    return EnumString(value);
}

// Reads one JSON value into an enumeration (a member name in a JSON string, or a number).
template <DescribedEnum E>
Status UnmarshalJSON(E& out, std::string_view json) {
    auto number = UnmarshalJSONEnum(EnumTraits<E>::kInfo, json);
    if (!number) return number.error();
    out = static_cast<E>(*number);
    return {};
}

}  // namespace tapcat::wire
