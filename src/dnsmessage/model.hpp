// The classic message family: PBDNSMessage, its nested messages, its seven enumerations and
// PBDNSMessageList, as schema/dnsmessage.proto declares them. tools/gen-schema writes from that
// schema the types and the names the family has as a whole (its skipper, error values, schema
// file and registration) into dnsmessage/messages.hpp, their field and enumeration tables into
// dnsmessage/schema.hpp, and the registration itself into dnsmessage/registry.cpp. How to add a
// field is said at the head of each of them.
//
// Contract
// - Every optional field keeps presence: numbers, enums and bools are std::optional<S>; strings
//   and bytes are std::optional<std::string> (absent / present and empty / present with bytes);
//   nested messages are std::optional<N>. Repeated fields are std::vector in wire order.
//   Required fields are held like optional ones. No field has a default value.
// - Every message owns its values (strings are copies of the payload) and an unknown-field store,
//   `unknownFields`: the encoded fields it does not define, key bytes included, in arrival order.
// - Member names are the schema names; `class` of DNSRR is `class_`. Nested types are declared
//   at namespace scope as PBDNSMessage_DNSQuestion and so on, and named inside their parent as
//   PBDNSMessage::DNSQuestion. Enumerations are scoped (PBDNSMessage_Type) with their members
//   also reachable as PBDNSMessage::DNSQueryType; an enum field holds any int32_t.
// - Unmarshal(payload) decodes into the message (which should be empty; set fields are replaced,
//   merged or appended to). On failure the message is partly filled and must be discarded; the
//   Status text is the decoder's user-visible text, e.g. `proto: required field "type" not set`.
// - Size, MarshalTo and Marshal encode; a missing required field fails with the same text as the
//   decoder's. MarshalTo refuses a buffer shorter than Size() without writing to it.
// - String() is the one-line text form; Reset() returns to the empty state.
// - Walking a message field by field in schema order: wire::VisitFields(message, visitor), with
//   wire::Schema<M> giving each field's number, schema name, kind and label (see wire/fields.hpp
//   and the example in the header comment of dnsmessage/dnsmessage.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wire/enums.hpp"
#include "wire/fields.hpp"
#include "wire/wire.hpp"

// The operations every message type of the family has.
#define TAPCAT_DNSMESSAGE_METHODS(M) \
    TAPCAT_WIRE_DECLARE_METHODS(M, tapcat::Result<std::vector<uint8_t>>)

#include "dnsmessage/messages.hpp"  // IWYU pragma: export

#undef TAPCAT_DNSMESSAGE_METHODS

namespace tapcat::dnsmessage {

using wire::String;
using wire::UnmarshalJSON;

}  // namespace tapcat::dnsmessage
