// The TCP listener: accepts any number of connections and runs one frame reader per connection,
// all feeding the one frame queue. The -l text itself is read by listenaddr.hpp.
#pragma once

#include <string>

#include "main/queue.hpp"

namespace tapcat {

inline constexpr int kKeepAliveSeconds = 15;

// Opens the listening socket on `listenAddr` (ending the program with a fatal log line when it
// cannot), logs that it listens, and accepts in a task of its own until the program ends.
void startListener(const std::string& listenAddr, FrameQueue& queue);

}  // namespace tapcat
