// The full rendering: the message read through the wider full schema and written in the full
// JSON form, then read back into a document with the derived time keys added.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "reference/document.hpp"

namespace tapcat {

// Decodes the payload of `frame` (prefix included, at least the two prefix bytes; the prefix is
// not examined) with the full decoder, writes its full JSON form with "trace", and reads that
// into a document. "_time" is set when the message's seconds are not 0, and "_latency" and
// "_latencyUsec" when the response's query seconds are not 0 either. A decoding failure yields
// the same text as the classic renderer gives; a reading failure (which the form never causes)
// is passed on unchanged.
Result<document::Document> unmarshalQuarryRelay(std::span<const uint8_t> frame, int64_t offset);

}  // namespace tapcat
