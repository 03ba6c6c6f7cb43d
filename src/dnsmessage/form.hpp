// The top-level fields of the classic form that the schema's rules do not write (every set field
// under its schema name, bytes as base64): the addresses as address text, the identifiers as
// hexadecimal, the server identity as its raw bytes, and some of them also when they did not
// arrive. The reference (reference/classic.cpp) and the writer (render/classic.cpp) both take
// them from this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "dnsschema/dnsschema.hpp"
#include "wire/fields.hpp"

namespace tapcat::classic {

enum class Special : std::uint8_t {
    kId,              // always: the ID text of the bytes (see text::writeIdText), "" when absent
    kRaw,             // when it arrived, also empty: the bytes as they are, the printer deciding
                      // what invalid UTF-8 becomes
    kAddress,         // always: address text, "" when absent; a length other than 0, 4 or 16
                      // makes the document unprintable
    kAddressIfBytes,  // one or more bytes: as kAddress
    kHex,             // when it arrived, also empty: lower-case hexadecimal
};

struct SpecialField {
    wire::FieldInfo field;
    Special form;
};

inline constexpr SpecialField kSpecialFields[] = {
    {dnsschema::DNSMessage::messageId, Special::kId},
    {dnsschema::DNSMessage::serverIdentity, Special::kRaw},
    {dnsschema::DNSMessage::from, Special::kAddress},
    {dnsschema::DNSMessage::to, Special::kAddress},
    {dnsschema::DNSMessage::originalRequestorSubnet, Special::kAddressIfBytes},
    {dnsschema::DNSMessage::initialRequestId, Special::kHex},
    {dnsschema::DNSMessage::deviceId, Special::kHex},
};

// Each of them a byte string: its form is written from the bytes and whether they arrived.
static_assert([] {
    for (const SpecialField& s : kSpecialFields) {
        if (s.field.kind != wire::Kind::kBytes || s.field.repeated()) return false;
    }
    return true;
}());

// Whether a field of this form is written, from whether it arrived and how many bytes it holds.
constexpr bool isWritten(Special form, bool arrived, std::size_t size) {
    switch (form) {
        case Special::kId:
        case Special::kAddress:
            return true;
        case Special::kRaw:
        case Special::kHex:
            return arrived;
        case Special::kAddressIfBytes:
            return size != 0;
    }
    return false;
}

// The special form of the top-level field with this number, if it has one.
constexpr std::optional<Special> specialForm(std::int32_t number) {
    for (const SpecialField& s : kSpecialFields) {
        if (s.field.number == number) return s.form;
    }
    return std::nullopt;
}

}  // namespace tapcat::classic
