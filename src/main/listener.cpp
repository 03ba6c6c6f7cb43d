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
#include "main/framereader.hpp"
#include "main/listenaddr.hpp"
#include "main/log.hpp"
#include "main/syserr.hpp"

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

// The listener task: accepts connections until the program ends and starts a reader for each.
void handleConnections(int listenFd, FrameQueue& queue) {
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
    std::thread([fd, &queue] { handleConnections(fd, queue); }).detach();
}

}  // namespace tapcat
