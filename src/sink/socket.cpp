#include "sink/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "io/log.hpp"
#include "io/syserr.hpp"
#include "scanner/split.hpp"
#include "sink/listenaddr.hpp"

namespace tapcat::sink {

namespace {

int backlog() {
    // The largest backlog the system allows; listen() caps larger values to it anyway.
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (in >> value && value > 0) return value;
    return SOMAXCONN;
}

// Set on the listening socket: every accepted connection inherits them, which saves system calls
// per connection.
void configureConnections(int fd) {
    int on = 1;
    int secs = kKeepAliveSeconds;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The listening socket a service manager passed (LISTEN_PID and LISTEN_FDS, the first one at
// descriptor 3), or -1 when there is none. Ends the program when what was passed is not a
// listening TCP socket. The variables are removed, as they concern this process only.
int passedListeningSocket() {
    constexpr int kFirstPassed = 3;
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    const bool ours = std::strtol(pid, nullptr, 10) == long(getpid());
    const long count = std::strtol(fds, nullptr, 10);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours || count < 1) return -1;
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (getsockopt(kFirstPassed, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        getsockopt(kFirstPassed, SOL_SOCKET, SO_ACCEPTCONN, &listening,
                   &(len = sizeof listening)) != 0 ||
        !listening ||
        getsockname(kFirstPassed, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        fatal(
            "listen tcp: descriptor 3 that the service manager passed is not a listening TCP "
            "socket");
    }
    fcntl(kFirstPassed, F_SETFD, FD_CLOEXEC);
    fcntl(kFirstPassed, F_SETFL, fcntl(kFirstPassed, F_GETFL) | O_NONBLOCK);
    return kFirstPassed;
}

// Binds and listens on the address of the -l text, ending the program when it cannot.
int openListeningSocket(const std::string& listenAddr) {
    Result<ListenTarget> target =
        resolveListenAddr(listenAddr, systemHostResolver(), systemServiceResolver());
    if (!target) fatal(target.error().text);

    int fd = socket(target->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && target->wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        // No IPv6 on this machine: every IPv4 address is the whole of "every address".
        int port = portOf(target->address);
        auto* in = reinterpret_cast<sockaddr_in*>(&target->address);
        *in = {};
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        setPort(target->address, port);
        target->length = sizeof(sockaddr_in);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) fatalSyscall("listen", target->text, "socket", errno);
    int on = 1, off = 0;
    if (target->wildcard && target->address.ss_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        fatalSyscall("listen", target->text, "setsockopt", errno);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&target->address), target->length) != 0) {
        fatalSyscall("listen", target->text, "bind", errno);
    }
    if (listen(fd, backlog()) != 0) fatalSyscall("listen", target->text, "listen", errno);
    return fd;
}

}  // namespace

std::string syscallText(const char* op, const std::string& local, const char* call, int err) {
    return std::string(op) + " tcp " + local + ": " + call + ": " + systemReason(err);
}

void fatalSyscall(const char* op, const std::string& local, const char* call, int err) {
    fatal(syscallText(op, local, call, err));
}

int openListener(const std::string& listenAddr) {
    // A socket passed by the service manager stays open while the program restarts, so that
    // no sender is refused meanwhile; the -l text then only names it in the log.
    int fd = passedListeningSocket();
    if (fd < 0) fd = openListeningSocket(listenAddr);
    configureConnections(fd);
    return fd;
}

void makeRoomForAFrame(int fd) {
    // The kernel reports twice what was asked: the other half is its bookkeeping.
    const int wanted = int(4 * scanner::kMaxFrameSize);
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current >= 2 * wanted) {
        return;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

size_t bytesWaiting(int fd) {
    int held = 0;
    return ioctl(fd, SIOCINQ, &held) == 0 && held > 0 ? size_t(held) : 0;
}

size_t connectionsWaiting(int fd) {
    // For a listening socket the kernel reports the length of its accept queue here.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_unacked;
}

}  // namespace tapcat::sink
