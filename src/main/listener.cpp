#include "main/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <thread>

#include "main/connection.hpp"
#include "main/log.hpp"
#include "main/reader.hpp"
#include "main/syserr.hpp"
#include "text/address.hpp"

namespace tapcat {

namespace {

// A connection reader needs little stack: its frame buffer lives on the heap. Sanitizers need
// far more for their bookkeeping.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kReaderStack = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kReaderStack = 1 << 20;
#else
constexpr size_t kReaderStack = 128 << 10;
#endif
#else
constexpr size_t kReaderStack = 128 << 10;
#endif

Error addressError(const std::string& listenAddr, const char* reason) {
    return Error{"listen tcp: address " + listenAddr + ": " + reason};
}

std::string addressText(const void* bytes, size_t size) {
    char buf[text::kMaxAddressText];
    size_t n = text::writeAddressText(buf, {static_cast<const char*>(bytes), size});
    return std::string(buf, n);
}

std::string ipText(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return addressText(&in->sin_addr, sizeof in->sin_addr);
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string text = addressText(&in6->sin6_addr, sizeof in6->sin6_addr);
    if (in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE];
        text += '%';
        text += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                         : std::to_string(in6->sin6_scope_id);
    }
    return text;
}

int portOf(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

void setPort(sockaddr_storage& ss, int port) {
    if (ss.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(uint16_t(port));
    } else {
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(uint16_t(port));
    }
}

socklen_t lengthOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Parses a literal IPv4 or IPv6 address (the latter possibly with a "%zone").
bool parseLiteral(const std::string& host, sockaddr_storage& out) {
    out = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    std::string ip = host;
    std::string zone;
    if (size_t pct = host.find('%'); pct != std::string::npos) {
        ip = host.substr(0, pct);
        zone = host.substr(pct + 1);
    }
    if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) != 1) return false;
    in6->sin6_family = AF_INET6;
    if (!zone.empty()) {
        unsigned index = if_nametoindex(zone.c_str());
        if (index == 0) {
            auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
            if (ec != std::errc() || p != zone.data() + zone.size()) return false;
        }
        in6->sin6_scope_id = index;
    }
    return true;
}

int backlog() {
    // The largest backlog the system allows; listen() caps larger values to it anyway.
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (in >> value && value > 0) return value;
    return SOMAXCONN;
}

std::string syscallText(const char* op, const std::string& local, const char* call, int err) {
    return std::string(op) + " tcp " + local + ": " + call + ": " + systemReason(err);
}

[[noreturn]] void fatalSyscall(const char* op, const std::string& local, const char* call,
                               int err) {
    fatal(syscallText(op, local, call, err));
}

void configureConnection(int fd) {
    int on = 1;
    int secs = kKeepAliveSeconds;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

struct ReaderArgs {
    std::shared_ptr<Connection> connection;
    FrameQueue* queue;
};

void* connectionReader(void* raw) {
    std::unique_ptr<ReaderArgs> args(static_cast<ReaderArgs*>(raw));
    {
        FdSource source(args->connection->fd());
        scanReader(source, *args->queue, args->connection);
    }
    // Nothing reads the connection once its reader has ended; frames of it still queued keep
    // the object, not the descriptor, alive.
    args->connection->release();
    return nullptr;
}

// Returns 0, or the error of pthread_create.
int startReader(std::shared_ptr<Connection> connection, FrameQueue& queue) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kReaderStack);
    auto* args = new ReaderArgs{std::move(connection), &queue};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, connectionReader, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete args;
    return rc;
}

// Running out of descriptors or memory is a state the system recovers from (clients leave,
// memory is freed): the listener waits, logs the first failure of each such episode, and keeps
// serving the connections it has.
bool isExhaustion(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

class Backoff {
  public:
    // Logs `text` unless this episode has already been logged, then sleeps: a few milliseconds
    // at first, doubling up to a second.
    void failed(const std::string& text) {
        if (!logged_) logLine(text);
        logged_ = true;
        delay_ =
            delay_ == std::chrono::milliseconds(0) ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
        std::this_thread::sleep_for(delay_);
    }
    void succeeded() {
        logged_ = false;
        delay_ = std::chrono::milliseconds(0);
    }

  private:
    static constexpr std::chrono::milliseconds kFirstDelay{5};
    static constexpr std::chrono::milliseconds kMaxDelay{1000};
    bool logged_ = false;
    std::chrono::milliseconds delay_{0};
};

void acceptLoop(int listenFd, FrameQueue& queue) {
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &localLen);
    const std::string localText = peerText(local);
    Backoff acceptBackoff, readerBackoff;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // A connection the peer aborted before we took it is not our failure.
            if (err == ECONNABORTED || err == EINTR) continue;
            if (isExhaustion(err)) {
                acceptBackoff.failed(syscallText("accept", localText, "accept", err));
                continue;
            }
            fatalSyscall("accept", localText, "accept", err);
        }
        acceptBackoff.succeeded();
        configureConnection(fd);
        auto connection = std::make_shared<Connection>(fd, peerText(peer));
        logLine("*** Connection from " + connection->peer());
        if (int err = startReader(connection, queue)) {
            // Without a reader nobody would ever read it: this connection only is closed. The
            // failure is a lack of threads or memory, so the next accept waits as well.
            connection.reset();
            readerBackoff.failed(syscallText("accept", localText, "pthread_create", err));
            continue;
        }
        readerBackoff.succeeded();
    }
}

}  // namespace

HostResolver systemHostResolver() {
    return [](const std::string& host) {
        std::vector<sockaddr_storage> result;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
        for (addrinfo* a = list; a; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            sockaddr_storage ss{};
            std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
            result.push_back(ss);
        }
        freeaddrinfo(list);
        return result;
    };
}

ServiceResolver systemServiceResolver() {
    return [](const std::string& service) {
        servent entry{};
        servent* found = nullptr;
        char buf[1024];
        if (getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
            !found) {
            return -1;
        }
        return int(ntohs(uint16_t(found->s_port)));
    };
}

Result<ListenTarget> resolveListenAddr(const std::string& listenAddr, const HostResolver& hosts,
                                       const ServiceResolver& services) {
    const std::string& hp = listenAddr;
    size_t colon = hp.rfind(':');
    if (colon == std::string::npos) return addressError(hp, "missing port in address");
    std::string host;
    size_t afterOpen = 0, afterClose = 0;
    if (hp[0] == '[') {
        size_t end = hp.find(']');
        if (end == std::string::npos) return addressError(hp, "missing ']' in address");
        if (end + 1 == hp.size()) return addressError(hp, "missing port in address");
        if (end + 1 != colon) {
            return addressError(
                hp, hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        }
        host = hp.substr(1, end - 1);
        afterOpen = 1;
        afterClose = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string::npos) {
            return addressError(hp, "too many colons in address");
        }
    }
    if (hp.find('[', afterOpen) != std::string::npos) {
        return addressError(hp, "unexpected '[' in address");
    }
    if (hp.find(']', afterClose) != std::string::npos) {
        return addressError(hp, "unexpected ']' in address");
    }
    std::string portText = hp.substr(colon + 1);

    int port = -1;
    bool numeric =
        !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        // By value, not by length: leading zeros are allowed ("0000080" is port 80).
        long value = 0;
        for (char c : portText) {
            value = value * 10 + (c - '0');
            if (value > 65535) return addressError(hp, "invalid port");
        }
        port = int(value);
    } else if (portText.empty()) {
        port = 0;
    } else {
        port = services(portText);
        if (port < 0) return addressError(hp, "unknown port");
    }

    ListenTarget target;
    if (host.empty()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&target.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(uint16_t(port));
        target.wildcard = true;
        target.text = ":" + std::to_string(port);
    } else {
        if (!parseLiteral(host, target.address)) {
            if (afterOpen) return addressError(hp, "no such host");
            std::vector<sockaddr_storage> found = hosts(host);
            if (found.empty()) return addressError(hp, "no such host");
            // An IPv4 address first, as a plain TCP listener prefers.
            target.address = found.front();
            for (auto& a : found) {
                if (a.ss_family == AF_INET) {
                    target.address = a;
                    break;
                }
            }
        }
        setPort(target.address, port);
        target.text = peerText(target.address);
    }
    target.length = lengthOf(target.address);
    return target;
}

std::string peerText(const sockaddr_storage& peer) {
    std::string ip = ipText(peer);
    std::string port = std::to_string(portOf(peer));
    if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
    return ip + ":" + port;
}

void startListener(const std::string& listenAddr, FrameQueue& queue) {
    Result<ListenTarget> target =
        resolveListenAddr(listenAddr, systemHostResolver(), systemServiceResolver());
    if (!target) fatal(target.error().text);

    int fd = socket(target->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && target->wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        // No IPv6 on this machine: every IPv4 address is the whole of "every address".
        int port = portOf(target->address);
        auto* in = reinterpret_cast<sockaddr_in*>(&target->address);
        *in = {};
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        setPort(target->address, port);
        target->length = sizeof(sockaddr_in);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

    logLine("*** Listening on " + listenAddr);
    std::thread([fd, &queue] { acceptLoop(fd, queue); }).detach();
}

}  // namespace tapcat
