/*
 * Holds the process-wide counters and renders them as one status line, reading each counter
 * separately, with the start time kept on two clocks: one for elapsed time, one for the date.
 */
#include "io/counters.hpp"

#include <chrono>

namespace tapcat {

namespace {

// Steady, so that setting the system's date does not change the running time reported.
const auto started = std::chrono::steady_clock::now();
const auto startedAt = std::chrono::system_clock::now();

// 45s, 3m05s, 2h03m05s, 4d02h03m05s.
std::string durationText(std::chrono::seconds d) {
    long long s = d.count();
    // Each unit is taken from the total, so s is reduced only afterwards: 93785 gives 1 day, 26 %
    // 24 = 2 hours, 1563 % 60 = 3 minutes and 5 seconds, "1d02h03m05s".
    const long long days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60;
    s %= 60;
    auto two = [](long long n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    // The largest nonzero unit leads unpadded, and smaller ones follow even when zero: 3600 gives
    // "1h00m00s".
    if (days > 0)
        return std::to_string(days) + "d" + two(hours) + "h" + two(minutes) + "m" + two(s) + "s";
    if (hours > 0) return std::to_string(hours) + "h" + two(minutes) + "m" + two(s) + "s";
    if (minutes > 0) return std::to_string(minutes) + "m" + two(s) + "s";
    return std::to_string(s) + "s";
}

}  // namespace

Counters& counters() {
    // Built on the first call, which C++ makes safe between threads.
    static Counters c;
    return c;
}

double startTimeSeconds() {
    return std::chrono::duration<double>(startedAt.time_since_epoch()).count();
}

std::string countersText(size_t queued) {
    const Counters& c = counters();
    auto n = [](const std::atomic<uint64_t>& v) { return std::to_string(v.load()); };
    std::string text = n(c.written) + (c.framesOut ? " frames" : " documents") + " written, " +
                       n(c.bytesIn) + " bytes in, " + n(c.bytesOut) + " bytes out";
    if (c.listening) {
        text += "; connections: " + n(c.accepted) + " accepted, " + n(c.open) + " open, " +
                n(c.partialConnections) + " holding a partial frame of " + n(c.partialBytes) +
                " bytes, " + n(c.closedBad) + " closed for a bad frame, " + n(c.closedStalled) +
                " closed for an incomplete frame, " + n(c.closedForRoom) +
                " closed to make room; " + n(c.emptyFrames) + " empty frames skipped; " +
                std::to_string(queued) + " frames queued";
    }
    // The cast drops the fraction: 59.9 seconds reads "59s".
    auto running = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    return text + "; running for " + durationText(running);
}

}  // namespace tapcat
