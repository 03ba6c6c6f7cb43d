/*
 * Turns a message's second and microsecond pairs into a time and a latency, and writes these with
 * the offset and size in sorted key order.
 */
#include "render/time_keys.hpp"

#include "document/writer.hpp"

namespace tapcat {

Instant timePair(uint32_t seconds, uint32_t micros) {
    // Widened before multiplying, since 32 bits would overflow: 4294967295 microseconds carry 4294
    // seconds and leave 967295000 nanoseconds.
    uint64_t nanos = uint64_t(micros) * 1000;
    return {int64_t(seconds) + int64_t(nanos / 1000000000), uint32_t(nanos % 1000000000)};
}

TimeKeys timeKeys(std::optional<Instant> time, std::optional<Instant> query) {
    if (!time) return {};
    if (!query) return {time, std::nullopt};
    return {time, time->totalNanos() - query->totalNanos()};
}

Status writeLeadingKeys(document::Writer& w, const TimeKeys& keys, int64_t offset, int64_t pblen) {
    if (keys.latency) {
        w.plainKey("_latency");
        w.duration(*keys.latency);
        w.plainKey("_latencyUsec");
        // Truncates toward zero: a query 1500 nanoseconds after the message gives -1.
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

}  // namespace tapcat
