// Time values in the printed text: local time with the zone's offset, e.g.
// "2024-01-31T23:59:05.25+01:00", quotation marks included. The duration text sits beside it in
// time.cpp.
#pragma once

#include <cstdint>

namespace tapcat::document {

// Writes the quoted local time of seconds and nanos (below one second) in at most 48 characters,
// and returns its end, or null when the year is out of the range 0 to 9999.
char* writeTime(char* p, std::int64_t seconds, std::uint32_t nanos);

}  // namespace tapcat::document
