// The counters as a scraper reads them: the Prometheus text exposition format, version 0.0.4.
// Every figure carries the "tapcat_" prefix (but the process start time, which has a
// conventional name of its own), its unit in its name, and a HELP and a TYPE line.
#pragma once

#include <string>

#include "io/counters.hpp"

namespace tapcat {

// The media type of the text, for the reply that carries it.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The figures of `c` as the exposition text, with the start time `startSeconds` (since the
// epoch). Reads the atomics alone: it never waits on the threads that count.
std::string metricsText(const Counters& c, double startSeconds);

// The same for the program's counters.
std::string metricsText();

}  // namespace tapcat
