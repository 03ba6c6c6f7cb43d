// The classic document written straight from a decoded message: the same text the reference
// (unmarshalClassic, then the printer) gives, with "_offset" and "_pblen".
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "document/writer.hpp"

namespace tapcat {

// M is dnsmessage::PBDNSMessage or its borrowing view. `pblen` is the payload's size. On
// failure the writer holds part of the document, which the caller discards.
template <class M>
Status writeClassic(document::Writer& w, const M& msg, int64_t offset, int64_t pblen);

}  // namespace tapcat
