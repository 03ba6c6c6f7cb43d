#include "sink/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.hpp"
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

// The name a Unix-domain socket address holds: a path, or "@name" in the abstract namespace,
// whose name starts with a zero byte and runs to the end of the address rather than to a zero.
std::string unixName(const sockaddr_storage& address, socklen_t length) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(address);
    const size_t offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset) return "";
    const size_t size = std::min<size_t>(length - offset, sizeof un.sun_path);
    if (un.sun_path[0] == '\0') return "@" + std::string(un.sun_path + 1, size - 1);
    return std::string(un.sun_path, strnlen(un.sun_path, size));
}

// The names LISTEN_FDNAMES gives the passed descriptors, in their order, separated by ':'; a
// descriptor beyond the names has none.
std::vector<std::string> passedNames(const char* names, long count) {
    std::vector<std::string> out(static_cast<size_t>(count));
    if (names == nullptr) return out;
    std::string_view rest(names);
    for (std::string& name : out) {
        const size_t colon = rest.find(':');
        name = std::string(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

// What a service manager passed (LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, the first one at
// descriptor 3): the sink's listening sockets, and the one named kMetricsSocketName, set aside
// for the metrics. Ends the program when one of them is not a listening stream socket of TCP or
// the Unix domain. The variables are removed, as they concern this process only.
struct Passed {
    std::vector<Listener> sink;
    std::optional<Listener> metrics;
};

Passed takePassedSockets() {
    constexpr int kFirstPassed = 3;
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return {};
    const bool ours = std::strtol(pid, nullptr, 10) == long(getpid());
    const long count = std::strtol(fds, nullptr, 10);
    const std::vector<std::string> names =
        passedNames(std::getenv("LISTEN_FDNAMES"), ours ? std::max(count, 0L) : 0);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours || count < 1) return {};
    Passed passed;
    for (long i = 0; i < count; ++i) {
        const int fd = int(kFirstPassed + i);
        int type = 0, listening = 0;
        socklen_t len = sizeof type;
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &(len = sizeof listening)) != 0 ||
            !listening || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
            (local.ss_family != AF_INET && local.ss_family != AF_INET6 &&
             local.ss_family != AF_UNIX)) {
            fatal("listen tcp: descriptor " + std::to_string(fd) +
                  " that the service manager passed is not a listening TCP or Unix-domain "
                  "stream socket");
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Listener l;
        l.fd = fd;
        l.passed = true;
        l.unixDomain = local.ss_family == AF_UNIX;
        l.local = l.unixDomain ? unixName(local, localLen) : peerText(local);
        // A second one of that name would serve nothing: it is the sink's, as unnamed ones are.
        if (names[size_t(i)] == kMetricsSocketName && !passed.metrics) {
            passed.metrics = std::move(l);
        } else {
            passed.sink.push_back(std::move(l));
        }
    }
    return passed;
}

// Read once, by whichever of the sink and the metrics asks first.
Passed& passedSockets() {
    static Passed passed = takePassedSockets();
    return passed;
}

// Binds and listens on `target`, ending the program when it cannot, with `context` in front of
// the failure.
Listener bindAndListen(ListenTarget t, const std::string& context) {
    auto failed = [&](const char* call) {
        fatal(context + syscallText("listen", t.text, call, errno));
    };
    int fd = socket(t.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && t.wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        // No IPv6 on this machine: every IPv4 address is the whole of "every address".
        int port = portOf(t.address);
        auto* in = reinterpret_cast<sockaddr_in*>(&t.address);
        *in = {};
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        setPort(t.address, port);
        t.length = sizeof(sockaddr_in);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) failed("socket");
    int on = 1, off = 0;
    if (t.wildcard && t.address.ss_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        failed("setsockopt");
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&t.address), t.length) != 0) {
        failed("bind");
    }
    if (listen(fd, backlog()) != 0) failed("listen");
    // For the failure lines from now on: the port the system chose for :0, too.
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    Listener l;
    l.fd = fd;
    l.local = peerText(local);
    return l;
}

// The connections waiting in the accept queue of a Unix-domain listening socket, which only the
// kernel's socket diagnostics tell: the socket is looked up by its inode.
size_t unixConnectionsWaiting(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return kUnknownWaiting;
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return kUnknownWaiting;
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_ino = uint32_t(st.st_ino);
    request.body.udiag_show = UDIAG_SHOW_RQLEN;
    request.body.udiag_cookie[0] = request.body.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    size_t waiting = kUnknownWaiting;
    alignas(nlmsghdr) char reply[1024];
    // The kernel answers while it takes the request: the reply is there when send returns.
    ssize_t n = send(nl, &request, sizeof request, 0) == ssize_t(sizeof request)
                    ? recv(nl, reply, sizeof reply, MSG_DONTWAIT)
                    : -1;
    auto* header = reinterpret_cast<nlmsghdr*>(reply);
    if (n > 0 && NLMSG_OK(header, size_t(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
        auto* attr = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(header)) +
                                               NLMSG_ALIGN(sizeof(unix_diag_msg)));
        for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
            if (attr->rta_type != UNIX_DIAG_RQLEN || RTA_PAYLOAD(attr) < sizeof(unix_diag_rqlen)) {
                continue;
            }
            // Of a listening socket, the receive queue is its accept queue.
            waiting = static_cast<const unix_diag_rqlen*>(RTA_DATA(attr))->udiag_rqueue;
        }
    }
    close(nl);
    return waiting;
}

}  // namespace

std::string syscallText(const char* op, const std::string& local, const char* call, int err) {
    return std::string(op) + " tcp " + local + ": " + call + ": " + systemReason(err);
}

std::string syscallText(const char* op, const Listener& on, const char* call, int err) {
    if (!on.unixDomain) return syscallText(op, on.local, call, err);
    return std::string(op) + " unix " + on.local + ": " + call + ": " + systemReason(err);
}

void fatalSyscall(const char* op, const std::string& local, const char* call, int err) {
    fatal(syscallText(op, local, call, err));
}

void fatalSyscall(const char* op, const Listener& on, const char* call, int err) {
    fatal(syscallText(op, on, call, err));
}

std::vector<Listener> openListeners(const std::string& listenAddr) {
    // Sockets passed by the service manager stay open while the program restarts, so that no
    // sender is refused meanwhile; the -l text then only names the service.
    std::vector<Listener> listeners = std::move(passedSockets().sink);
    if (listeners.empty()) {
        Result<ListenTarget> target =
            resolveListenAddr(listenAddr, systemHostResolver(), systemServiceResolver());
        if (!target) fatal(target.error().text);
        listeners.push_back(bindAndListen(*target, ""));
    }
    for (const Listener& l : listeners) {
        if (!l.unixDomain) configureConnections(l.fd);
    }
    return listeners;
}

Listener listenOn(const ListenTarget& target, const std::string& context) {
    return bindAndListen(target, context);
}

std::optional<Listener> passedMetricsSocket() {
    return std::exchange(passedSockets().metrics, std::nullopt);
}

std::string listenerText(const Listener& l) {
    return l.unixDomain ? "unix:" + l.local : l.local;
}

std::string connectionText(const Listener& from, int fd, const sockaddr_storage& peer) {
    if (!from.unixDomain) return peerText(peer);
    // A client's own address is most often unnamed: what tells the operator which sender it
    // is, is its process, and the user it runs as.
    std::string text = listenerText(from);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        text += " pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
    }
    return text;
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

size_t connectionsWaiting(const Listener& l) {
    if (l.unixDomain) return unixConnectionsWaiting(l.fd);
    // For a listening socket the kernel reports the length of its accept queue here.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(l.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_unacked;
}

}  // namespace tapcat::sink
