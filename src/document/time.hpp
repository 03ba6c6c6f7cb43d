// Time values in the printed text: local time with the zone's offset, e.g.
// "2024-01-31T23:59:05.25+01:00", quotation marks included. The duration text sits beside it in
// time.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace tapcat::document {

// Writes the quoted local time of seconds and nanos (below one second) in at most 48 characters,
// and returns its end, or null when the year is out of the range 0 to 9999.
// Conversions are cached per whole second, which is exact: a zone's offset changes at whole
// seconds.
char* writeTime(char* p, std::int64_t seconds, std::uint32_t nanos);

// Drops the cached conversion of this thread; for a program that changes TZ (and calls tzset)
// while it runs, as tests do.
void forgetLocalTime();

// The duration text of a signed count of nanoseconds: "0s", "999ns", "1.5µs", "2ms", "1.5s",
// "1m1s", "1h0m0s", "-1.5ms"; hours are not folded into days.
std::string durationText(std::int64_t nanos);
void appendDuration(std::string& out, std::int64_t nanos);

// Writes the duration text of a signed count of nanoseconds (see durationText), at most 48
// characters, without quotation marks, and returns its end.
char* writeDuration(char* p, std::int64_t nanos);

}  // namespace tapcat::document
