// Telling a service manager how the program is: one datagram per message to the socket that
// NOTIFY_SOCKET names ("READY=1", "STATUS=...", "STOPPING=1"). Without NOTIFY_SOCKET nothing is
// sent.
#pragma once

#include <string_view>

namespace tapcat::notify {

// True when NOTIFY_SOCKET names a socket. Read once, at the first call.
bool enabled();

// Sends `message`; a failure is not the program's concern and is ignored.
void send(std::string_view message);

}  // namespace tapcat::notify
