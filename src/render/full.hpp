// The full document written straight from the decoded message: the same bytes that the reference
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
//     ByteBuffer out;
//     RelayScratch scratch;  // kept from message to message
//     document::Writer w(out, document::Layout::OneLine);
//     if (Status s = writeQuarryRelay(w, msg, offset, int64_t(frame.size()) - 2, scratch);
//         !s.ok()) {
//         w.discard();
//         return s;
//     }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "document/writer.hpp"

namespace tapcat {

// Writes the full document of a decoded message, _offset and _pblen included, exactly as
// the reference prints it. `pblen` is the frame size minus the 2-byte prefix. On failure (the
// reference's own failures, with its texts) the writer holds part of the document, which the
// caller discards. Instantiated for fulldnsmessage::FullPBDNSMessage; any message type with the
// same member names works, its byte strings held as std::optional<std::string> or
// std::optional<wire::ByteView>. Allocates nothing in the steady state but what the writer
// does: the meta order is made in `scratch`, which the caller keeps from message to message.
template <class M>
Status writeQuarryRelay(document::Writer& w, const M& msg, int64_t offset, int64_t pblen,
                        class RelayScratch& scratch);

// Where writeQuarryRelay orders the members of a keyed object ("meta"); its lists keep their
// capacity. One for each renderer, used by one message at a time.
class RelayScratch {
  public:
    // One element of a keyed object on the way to the printed object: its name as the reader
    // gives it back, and its place in the list.
    struct Slot {
        std::string_view name;
        std::size_t replacedAt;  // where its name starts in `replaced`, or npos for the bytes
        std::size_t seq;
        const void* element;
    };
    std::vector<Slot> slots;
    std::string replaced;  // the read-back names that differ from the bytes
};

}  // namespace tapcat
