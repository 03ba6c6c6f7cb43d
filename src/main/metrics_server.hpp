// Serves the counters to a scraper: HTTP on a listening socket of its own, on a thread of its
// own. It reads the counters' atomics and nothing else of the program, so that a scraper can
// neither slow nor hold back the sink: its sockets are non-blocking, it holds few connections at
// once, each for a bounded time and a bounded request, and it answers one request per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tapcat {

// The environment setting that names the address to serve on, as host:port (the -l grammar:
// "127.0.0.1:9471", "[::1]:9471", ":9471" for every address), when no socket is passed.
inline constexpr const char* kMetricsVariable = "TAPCAT_METRICS";

// A scraper sends a request of a few hundred bytes and reads a reply of a few kilobytes: what
// goes beyond these bounds is no scraper's doing.
inline constexpr size_t kMetricsConnections = 8;
inline constexpr size_t kMetricsRequestBytes = 8192;
// From its acceptance, a connection has this long to send its request and read the reply.
inline constexpr std::chrono::seconds kMetricsTimeout{10};

// Reads kMetricsVariable, once, before any thread starts. Unset or empty, nothing is served from
// it. A value that is no address is refused: the message goes to stderr, and false says that the
// program must end with status 2, at its start where it is seen.
bool readMetricsSetting();

// Serves the metrics on the listening socket the service manager passed under the name
// "metrics", else on the address of kMetricsVariable, else not at all; logs where. Ends the
// program with a fatal line when it cannot listen there.
void startMetricsServer();

// Where the head of an HTTP request ends (just past its empty line) in what was received, or
// std::string_view::npos while it has not all come.
size_t requestHeadEnd(std::string_view received);

// The whole reply to the request head `head`: 200 and the metrics for GET /metrics (a query
// after the path is ignored), 404 for another path or method, 400 for what is no request.
std::string metricsReply(std::string_view head, std::string (*metrics)());

}  // namespace tapcat
