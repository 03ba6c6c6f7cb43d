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
// set up so that every connection accepted from it inherits no-delay and keep-alive.
int openListener(const std::string& listenAddr);

// Makes sure that the receive buffer of connection `fd` holds the largest frame with room to
// spare. For a connection whose incomplete frame is left unread in the kernel: its sender must
// still be able to send the rest, and a buffer that the kernel sizes by itself grows only as it
// is read. Only a smaller buffer is raised, so that one the kernel has grown stays as it is.
void makeRoomForAFrame(int fd);

// Bytes the kernel has received on `fd` that are not read yet; 0 when it cannot tell.
size_t bytesWaiting(int fd);

// Connections that wait in the accept queue of the listening socket `fd`.
size_t connectionsWaiting(int fd);

}  // namespace tapcat::sink
