// The keys derived from a message's times ("_time", "_latency", "_latencyUsec"), which both
// families' writers and the reference take from here, and the members every document begins
// with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "document/writer.hpp"

namespace tapcat {

// A time pair (seconds, microseconds) as seconds and nanoseconds since the epoch; microseconds
// of a second or more carry into the seconds.
struct Instant {
    int64_t seconds;
    uint32_t nanos;
    int64_t totalNanos() const { return seconds * 1000000000 + nanos; }
};
Instant timePair(uint32_t seconds, uint32_t micros);

// The keys a document gains from its message's times: "_time", the message time, and with it
// "_latency" and "_latencyUsec", the message time minus the query time. Which time pairs a
// message has is its family's rule (classicTimeKeys, fullTimeKeys).
struct TimeKeys {
    std::optional<Instant> time;
    std::optional<int64_t> latency;  // nanoseconds; only with a time
};

// Both times as pairs, the query time only when there is a message time.
TimeKeys timeKeys(std::optional<Instant> time, std::optional<Instant> query);

// The classic family tells an absent field from a zero one: a pair is there when both of its
// fields arrived, zero or not. M is dnsmessage::PBDNSMessage or its view.
template <class M>
TimeKeys classicTimeKeys(const M& msg) {
    if (!msg.timeSec || !msg.timeUsec) return {};
    std::optional<Instant> query;
    if (msg.response && msg.response->queryTimeSec && msg.response->queryTimeUsec) {
        query = timePair(*msg.response->queryTimeSec, *msg.response->queryTimeUsec);
    }
    return timeKeys(timePair(*msg.timeSec, *msg.timeUsec), query);
}

// The full family cannot tell a zero that arrived from a field that did not, so a zero second
// count means "no time"; the microseconds play no part in either test. M is
// fulldnsmessage::FullPBDNSMessage or its view.
template <class M>
TimeKeys fullTimeKeys(const M& msg) {
    if (msg.timeSec == 0) return {};
    std::optional<Instant> query;
    if (msg.response.queryTimeSec != 0) {
        query = timePair(msg.response.queryTimeSec, msg.response.queryTimeUsec);
    }
    return timeKeys(timePair(msg.timeSec, msg.timeUsec), query);
}

// Writes the members that every document of the direct writers begins with, in the printer's
// order: "_latency", "_latencyUsec", "_offset", "_pblen", "_time" (as far as they are there).
// A message's seconds are 32 bits and end in 2106, within the years that a time is written
// for, so a decoded message never fails here; the Status is the time writer's, whose seconds
// may be any, and a failure would leave what was written to the caller to discard.
Status writeLeadingKeys(document::Writer& w, const TimeKeys& keys, int64_t offset, int64_t pblen);

}  // namespace tapcat
