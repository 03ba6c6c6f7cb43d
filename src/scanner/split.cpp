/*
 * Judges the unread bytes afresh on each call and keeps no state, so the caller must drop the
 * advanced bytes itself.
 */
#include "scanner/split.hpp"

namespace tapcat::scanner {

Split splitFunc(std::span<const uint8_t> data, bool atEOF) {
    if (atEOF && data.empty()) return {};
    if (data.size() >= 2) {
        const size_t length = payloadLength(data.data());
        if (length == 0) return {.advance = 2, .token = {}, .error = {}};
        if (data.size() >= length + 2) {
            return {.advance = length + 2, .token = data.first(length + 2), .error = {}};
        }
    }
    // Reached with a lone prefix byte or a payload cut short.
    if (atEOF) return {.advance = 0, .token = {}, .error = RemainingData{data}};
    return {};
}

}  // namespace tapcat::scanner
