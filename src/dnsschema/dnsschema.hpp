// The shared facts of the DNS log messages' fields (fields.hpp, generated from schema/*.proto by
// tools/gen-schema), and how a family reads them as a kind of its own. Both message families
// build their field tables on these (wire::Define(facts, member)); neither depends on the other.
#pragma once

#include "dnsschema/fields.hpp"  // IWYU pragma: export
#include "wire/fields.hpp"

namespace tapcat::dnsschema {

// The same field read as another kind of the same wire type: the full family reads text as
// bytes.
constexpr wire::FieldInfo As(wire::Kind kind, wire::FieldInfo facts) {
    facts.kind = kind;
    return facts;
}

}  // namespace tapcat::dnsschema
