// The shared facts of the DNS log messages' fields (fields.hpp, generated from schema/*.proto by
// tools/gen-schema), and the one way a family ties a member to a field's facts. Both message
// families build their field tables on these; neither depends on the other.
#pragma once

#include "dnsschema/fields.hpp"  // IWYU pragma: export
#include "wire/fields.hpp"

namespace tapcat::dnsschema {

// The field of message M described by `facts`, held in `member`.
template <class M, class T>
constexpr wire::Field<M, T> Bind(wire::FieldInfo facts, T M::*member) {
    return {facts, member};
}

// The same field read as another kind of the same wire type: the full family reads text as
// bytes.
constexpr wire::FieldInfo As(wire::Kind kind, wire::FieldInfo facts) {
    facts.kind = kind;
    return facts;
}

}  // namespace tapcat::dnsschema
