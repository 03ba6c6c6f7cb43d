/*
 * Derives the time and latency keys and puts them into a tree (setTimeKeys) or straight into text
 * (writeLeadingKeys), and words the error for a payload that does not decode.
 */
#include "main/renderer.hpp"

#include "text/hex.hpp"

namespace tapcat {

Instant timePair(uint32_t seconds, uint32_t micros) {
    // Widened first, since 4294968 microseconds times 1000 no longer fits 32 bits. 2500000
    // microseconds carry 2 seconds and leave 500000000 nanoseconds.
    uint64_t nanos = uint64_t(micros) * 1000;
    return {int64_t(seconds) + int64_t(nanos / 1000000000), uint32_t(nanos % 1000000000)};
}

TimeKeys timeKeys(std::optional<Instant> time, std::optional<Instant> query) {
    // A query time alone gives no keys; latency needs both times and is negative when the query is
    // the later one.
    if (!time) return {};
    if (!query) return {time, std::nullopt};
    return {time, time->totalNanos() - query->totalNanos()};
}

void setTimeKeys(document::ObjectRef top, const TimeKeys& keys) {
    if (!keys.time) return;
    top.setTime("_time", keys.time->seconds, keys.time->nanos);
    if (keys.latency) {
        top.setString("_latency", document::durationText(*keys.latency));
        top.setInteger("_latencyUsec", *keys.latency / 1000);
    }
}

Status writeLeadingKeys(document::Writer& w, const TimeKeys& keys, int64_t offset, int64_t pblen) {
    // The keys go out in byte order, matching the tree printer, which sorts them.
    if (keys.latency) {
        w.plainKey("_latency");
        w.duration(*keys.latency);
        w.plainKey("_latencyUsec");
        w.integer(*keys.latency / 1000);
    }
    w.plainKey("_offset");
    w.integer(offset);
    w.plainKey("_pblen");
    w.integer(pblen);
    if (keys.time) {
        w.plainKey("_time");
        if (!w.time(keys.time->seconds, keys.time->nanos)) return document::timeError();
    }
    return {};
}

Error decodingError(int64_t offset, const std::string& reason, std::span<const uint8_t> frame) {
    // The dump is three times the payload, which with -raw-pb has no size limit: the text is
    // sized once and the hex written into its final place.
    std::string head = "offset " + std::to_string(offset) + ": " + reason + ": " +
                       std::to_string(frame.size()) + " bytes: pb data: ";
    // Wraps around for a frame shorter than its two-byte prefix, so callers must pass at least
    // that.
    const size_t payload = frame.size() - 2;
    Error error;
    error.text.reserve(head.size() + text::spacedHexSize(payload) + 1);
    error.text += head;
    text::appendSpacedHex(error.text, frame.data() + 2, payload);
    error.text += '\n';
    return error;
}

}  // namespace tapcat
