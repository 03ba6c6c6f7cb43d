// The sink's sockets: the listening sockets (the one opened from the -l text, or those passed by
// a service manager), what every accepted connection is set up with, and what the kernel holds
// for them.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sink/listenaddr.hpp"

namespace tapcat::sink {

inline constexpr int kKeepAliveSeconds = 15;

// A listening socket of the sink. Non-blocking; a TCP one is set up so that every connection
// accepted from it inherits no-delay and keep-alive.
struct Listener {
    int fd = -1;
    bool unixDomain = false;  // a Unix-domain stream socket, else TCP
    bool passed = false;      // by the service manager: the -l text does not say where it is
    // Where it listens: "127.0.0.1:2222", "[::]:2222", a path, or "@name" in the abstract
    // namespace.
    std::string local;
};

// "accept tcp 127.0.0.1:2222: accept: too many open files", "accept unix /run/tapcat.sock: ...":
// the text of a failed system call.
std::string syscallText(const char* op, const std::string& local, const char* call, int err);
std::string syscallText(const char* op, const Listener& on, const char* call, int err);
[[noreturn]] void fatalSyscall(const char* op, const std::string& local, const char* call, int err);
[[noreturn]] void fatalSyscall(const char* op, const Listener& on, const char* call, int err);

// The name (FileDescriptorName= of a socket unit) of a passed listening socket that serves the
// metrics, not senders.
inline constexpr const char* kMetricsSocketName = "metrics";

// The listening sockets: every one a service manager passed, in the order of their descriptors,
// but the metrics socket, else one bound and listening on the address of the -l text. Ends the
// program with a fatal line when it cannot, or when a passed descriptor is not a listening
// stream socket.
std::vector<Listener> openListeners(const std::string& listenAddr);

// The listening socket a service manager passed under kMetricsSocketName, once; none when it
// passed no such socket. Ends the program as openListeners does for a passed descriptor that is
// not a listening stream socket.
std::optional<Listener> passedMetricsSocket();

// A listening socket bound to `target`, as the sink's own is. Ends the program with a fatal line
// when it cannot, `context` in front of the failure text.
Listener listenOn(const ListenTarget& target, const std::string& context);

// How the log names the listening socket itself: "127.0.0.1:2222", "unix:/run/tapcat.sock".
std::string listenerText(const Listener& l);

// How the log names connection `fd`, accepted from `from` with the peer address `peer`: its
// address and port for TCP; for a Unix-domain one "unix:PATH pid P uid U", the listening path
// and the peer's process and user, as its own address is most often unnamed.
std::string connectionText(const Listener& from, int fd, const sockaddr_storage& peer);

// Makes sure that the receive buffer of connection `fd` holds the largest frame with room to
// spare. For a connection whose incomplete frame is left unread in the kernel: its sender must
// still be able to send the rest, and a buffer that the kernel sizes by itself grows only as it
// is read. Only a smaller buffer is raised, so that one the kernel has grown stays as it is.
void makeRoomForAFrame(int fd);

// Bytes the kernel has received on `fd` that are not read yet; 0 when it cannot tell.
size_t bytesWaiting(int fd);

// Connections that wait in the accept queue of listening socket `l`; kUnknownWaiting when the
// kernel does not tell, so that they are accepted until none waits.
inline constexpr size_t kUnknownWaiting = size_t(-1);
size_t connectionsWaiting(const Listener& l);

}  // namespace tapcat::sink
