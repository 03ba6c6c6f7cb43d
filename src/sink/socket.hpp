// The sink's sockets: the listening socket (opened from the -l text or passed by a service
// manager), what every accepted connection is set up with, and what the kernel holds for them.
#pragma once

#include <cstddef>
#include <string>

namespace tapcat::sink {

inline constexpr int kKeepAliveSeconds = 15;

// "accept tcp 127.0.0.1:2222: accept: too many open files": the text of a failed system call.
std::string syscallText(const char* op, const std::string& local, const char* call, int err);
[[noreturn]] void fatalSyscall(const char* op, const std::string& local, const char* call, int err);

// The listening socket: the one a service manager passed, else one bound and listening on the
// address of the -l text. Ends the program with a fatal line when it cannot. Non-blocking, and
// set up so that every connection accepted from it inherits no-delay, keep-alive and a receive
// buffer that holds the largest frame (see configureConnections).
int openListener(const std::string& listenAddr);

// Bytes the kernel has received on `fd` that are not read yet; 0 when it cannot tell.
size_t bytesWaiting(int fd);

// Connections that wait in the accept queue of the listening socket `fd`.
size_t connectionsWaiting(int fd);

}  // namespace tapcat::sink
