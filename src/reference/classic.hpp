// The classic rendering: a frame's PBDNSMessage as a document under its schema names, with
// readable addresses and identifiers and the derived time and latency keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reference/document.hpp"

#include "base/result.hpp"

namespace tapcat {

// Decodes the payload of `frame` (prefix included; the prefix is not examined) and builds its
// document. A decoding failure yields the error text
// "offset <offset>: <decoder text>: <frame length> bytes: pb data: <payload as % x>\n".
Result<document::Document> unmarshalClassic(std::span<const uint8_t> frame, int64_t offset);

// The message-id text: lower-case hex, dashed 8-4-4-4-12 for exactly 16 bytes.
std::string formatID(std::string_view bytes);

}  // namespace tapcat
