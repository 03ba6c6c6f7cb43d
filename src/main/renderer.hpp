// What both renderers share: the text of a frame that does not decode, and time pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace tapcat {

// The failure text both renderers give for a payload that does not decode.
Error decodingError(int64_t offset, const std::string& reason, std::span<const uint8_t> frame);

// A time pair (seconds, microseconds) as seconds and nanoseconds since the epoch; microseconds
// of a second or more carry into the seconds.
struct Instant {
    int64_t seconds;
    uint32_t nanos;
    int64_t totalNanos() const { return seconds * 1000000000 + nanos; }
};
Instant timePair(uint32_t seconds, uint32_t micros);

}  // namespace tapcat
