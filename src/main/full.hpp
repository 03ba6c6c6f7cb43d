// The -d rendering: the message read through the wider full schema and written in the full
// JSON form, then read back into a document with the derived time keys added.
#pragma once

#include <cstdint>
#include <span>

#include "document/document.hpp"
#include "text/error.hpp"

namespace tapcat {

Result<document::Document> unmarshalQuarryRelay(std::span<const uint8_t> frame, int64_t offset);

}  // namespace tapcat
