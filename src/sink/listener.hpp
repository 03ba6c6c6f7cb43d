// The sink: one thread reads every connection, TCP or Unix-domain, through one readiness loop
// and feeds the one frame queue. The -l text itself is read by listenaddr.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "scanner/split.hpp"
#include "sink/queue.hpp"

namespace tapcat {

// What one sender may hold of the sink, and what all of them may hold together.
struct SinkLimits {
    // A connection that holds part of a frame in the sink's memory and sends no byte for this
    // long is closed: a stalled sender must not keep memory forever. One that goes on sending is
    // never closed for it, however long its frame takes: the carry budget bounds what it holds.
    std::chrono::milliseconds partialFrameDeadline{std::chrono::seconds(60)};
    // The memory that connections may hold between reads (frames split across reads), in total,
    // counted as held, not as a prefix declares. Once one more read could pass it, connections
    // give up whole frames only, and the start of the next stays in the kernel: the sink does
    // not grow until it is killed, and no sender's partial frame holds up another's whole ones.
    size_t carryBudget = size_t(32) << 20;
    // The most one connection reads in one turn, so that a flood cannot starve the others.
    size_t readSize = scanner::kMaxFrameSize;
};

// How often a service manager hears the counters.
inline constexpr std::chrono::seconds kStatusEvery{5};

// Opens the listening socket on `listenAddr`, or takes those the service manager passed (ending
// the program with a fatal log line when it cannot), logs that it listens, and starts the sink's
// thread, which accepts on all of them and reads until the program ends. On a stop signal it stops
// accepting, queues what every connection had already delivered, and closes the queue. Returns the
// port of its first TCP socket, or 0.
int startListener(const std::string& listenAddr, FrameQueue& queue, const SinkLimits& limits = {});

}  // namespace tapcat
