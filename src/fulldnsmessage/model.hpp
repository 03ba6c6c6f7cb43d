// The full message family: FullPBDNSMessage, its nested messages, its seven enumerations and
// FullPBDNSMessageList, as schema/fulldnsmessage.proto declares them. Same wire messages as the
// classic family, held as plain values. tools/gen-schema writes from that schema the types and
// the names the family has as a whole (its skipper, error values, schema file and registration)
// into fulldnsmessage/messages.hpp, their field and enumeration tables into
// fulldnsmessage/schema.hpp, and the registration itself into fulldnsmessage/registry.cpp. How to
// add a field is said at the head of each of them.
//
// Contract
// - Numbers, enums and bools are plain values: a field that did not arrive reads as 0, false or
//   the enumeration's member 0 (T_NONE, SF_NONE, ... and CustomEvent). Single nested messages
//   (question, response, value of Meta) are plain members that always exist.
// - Every single byte-string field, the schema's text fields included, is a
//   std::optional<std::string> owned by the message: nullopt = did not arrive, "" = arrived
//   with no bytes. Bytes(field) gives its bytes as a string_view (empty when absent).
// - tags of DNSResponse and stringVal of MetaValue are lists of wire::ByteView that refer into
//   the payload passed to Unmarshal; Text(view) reads one as a string_view. A decoded message is
//   therefore valid only while that payload lives unchanged: decode, read and drop the message
//   while holding the frame. Unmarshal refuses a temporary buffer at compile time.
// - There is no unknown-field store: fields the schema does not define are measured, checked
//   like the classic decoder checks them, and dropped.
// - Member names are the schema names (lower camel case); `class` of DNSRR is `class_`. Nested
//   types are declared at namespace scope (FullPBDNSMessage_DNSQuestion) and named inside their
//   parent (FullPBDNSMessage::DNSQuestion); enumerations are scoped (FullPBDNSMessage_Type) with
//   their members also reachable as FullPBDNSMessage::DNSQueryType.
// - Unmarshal(payload) fails exactly where the classic decoder fails, with the same texts but
//   for the names of the two top-level messages ("proto: FullPBDNSMessage: illegal tag 0 (wire
//   type 0)"). On failure the message is partly filled and must be discarded.
// - Size, MarshalTo and Marshal never fail (MarshalTo refuses only a buffer shorter than
//   Size()): every single field is written, zero or not, except byte strings that did not arrive.
// - String() is the one-line text form; Reset() returns every member to zero.
// - wire::VisitFields(message, visitor) walks the fields in schema order (see
//   dnsmessage/dnsmessage.hpp); members here are plain values, std::optional<std::string>,
//   nested messages, and std::vector of messages, int64_t or wire::ByteView.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/wire.hpp"

namespace tapcat::fulldnsmessage {

using wire::ByteView;

}  // namespace tapcat::fulldnsmessage

// The operations every message type of the family has.
#define TAPCAT_FULLDNSMESSAGE_METHODS(M)                                 \
    TAPCAT_WIRE_DECLARE_METHODS(M, std::vector<uint8_t>)                 \
    /* The message would refer into a buffer that dies with the call. */ \
    tapcat::Status Unmarshal(std::vector<uint8_t>&& payload) = delete;

#include "fulldnsmessage/messages.hpp"  // IWYU pragma: export

#undef TAPCAT_FULLDNSMESSAGE_METHODS

namespace tapcat::fulldnsmessage {

// The bytes of a byte-string field; empty when it did not arrive or arrived empty.
inline std::string_view Bytes(const std::optional<std::string>& field) {
    return field ? std::string_view(*field) : std::string_view();
}

// The bytes an element of tags or stringVal refers to.
inline std::string_view Text(ByteView view) {
    return {reinterpret_cast<const char*>(view.data()), view.size()};
}

using wire::String;
using wire::UnmarshalJSON;

}  // namespace tapcat::fulldnsmessage
