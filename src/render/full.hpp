// The -d document written straight from the decoded message: the same bytes that the reference
// gives (the full JSON form read back into a document, the time keys and "_offset", "_pblen"
// added, then printed), without the text, the parse, the tree or the sort.
//
// What the round trip through the form does to the values, and what this writer therefore does
// directly:
//  - every number becomes a double, so 64-bit values beyond 2^53 in magnitude lose their low
//    digits and print in the shortest form of that double;
//  - every escaped text comes back with each invalid UTF-8 byte replaced by U+FFFD, and all other
//    characters (control characters included) as they were;
//  - the members of every object are printed sorted by key bytes; the fixed keys are written in
//    that order, and the meta keys, which come from data, are sorted at run time by the bytes
//    they read back as, of equal keys only the last element kept.
//
// Usage
//     std::string out;
//     {
//         document::Writer w(out, document::Layout::OneLine);
//         if (Status s = writeQuarryRelay(w, msg, offset, int64_t(frame.size()) - 2); !s.ok())
//             return s;
//     }
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "document/writer.hpp"

namespace tapcat {

// Writes the -d document of a decoded message, _offset and _pblen included, exactly as
// the reference prints it. `pblen` is the frame size minus the 2-byte prefix. On failure (the
// reference's own failures, with its texts) the writer holds part of the document, which the
// caller discards. Instantiated for fulldnsmessage::FullPBDNSMessage; any message type with the
// same member names works, its byte strings held as std::optional<std::string> or
// std::optional<wire::ByteView>. Allocates nothing in the steady state but what the writer
// does: the meta order uses a scratch kept by the thread.
template <class M>
Status writeQuarryRelay(document::Writer& w, const M& msg, int64_t offset, int64_t pblen);

}  // namespace tapcat
