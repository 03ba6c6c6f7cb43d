// The load generator and the counting reader of the sink benchmark (bench/sink.sh).
//
//   tapcat_loadgen PORT CONNECTIONS STREAMFILE [SECONDS]
//       Deals the whole frames of STREAMFILE round-robin over CONNECTIONS connections to
//       127.0.0.1:PORT, opens every connection first, then sends each one's share as fast as the
//       sink takes it (non-blocking sockets, one epoll loop), then closes them all. Prints what it
//       sent on stdout. Gives up after SECONDS (default 300).
//   tapcat_loadgen --count MESSAGES
//       Reads stdin until it has seen MESSAGES line feeds (or end of input) and prints how many it
//       saw and the wall-clock time of the last one, so that a run can be timed to the arrival of
//       its last document whatever produced it.
//
// Times are printed as seconds of CLOCK_REALTIME, which the script compares with its own clock.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool.hpp"

using namespace e2e;

const char* const e2e::toolName = "tapcat_loadgen";

namespace {

double realtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int countLines(long want) {
    std::vector<char> buf(1 << 20);
    long seen = 0;
    unsigned long long bytes = 0;
    double first = 0, last = 0;
    while (seen < want) {
        ssize_t n = read(0, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        double now = realtime();
        if (first == 0) first = now;
        const char* p = buf.data();
        const char* end = p + n;
        long before = seen;
        while (seen < want) {
            auto* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (!nl) {
                p = end;
                break;
            }
            ++seen;
            p = nl + 1;
        }
        bytes += size_t(p - buf.data());
        if (seen > before) last = now;
    }
    std::printf("documents %ld bytes %llu first %.6f last %.6f\n", seen, bytes, first, last);
    return seen == want ? 0 : 1;
}

std::vector<uint8_t> readFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(std::string("open ") + path + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) die(std::string("stat ") + path + ": " + std::strerror(errno));
    std::vector<uint8_t> data(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(std::string("read ") + path + ": short read");
        got += size_t(n);
    }
    close(fd);
    return data;
}

struct Connection {
    int fd = -1;
    std::vector<uint8_t> data;  // this connection's frames, back to back
    size_t sent = 0;
    long frames = 0;
    bool failed = false;
};

// The whole frames within the first `bytes` of a connection's share.
long framesWithin(const std::vector<uint8_t>& data, size_t bytes) {
    long frames = 0;
    for (size_t pos = 0; bytes - pos >= 2;) {
        size_t n = 2 + (size_t(data[pos]) << 8 | data[pos + 1]);
        if (bytes - pos < n) break;
        pos += n;
        ++frames;
    }
    return frames;
}

// One connection to the sink, retried while the sink is slow to take it (its accept queue full:
// the kernel then drops the handshake, and a later attempt gets through). Gives up at the
// deadline or on an error that waiting does not cure.
int connectOne(const sockaddr_in& to, double deadline, long& retries) {
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                die(std::string("socket: ") + std::strerror(errno) + " (descriptor limit " +
                    std::to_string(limit.rlim_cur) + ")");
            }
            die(std::string("socket: ") + std::strerror(errno));
        }
        int err = 0;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int wait = int((deadline - monotonic()) * 1000);
            int r = wait > 0 ? poll(&p, 1, wait) : 0;
            if (r == 0) {
                close(fd);
                die("connect: no answer before the deadline (the sink's accept queue stays full)");
            }
            socklen_t len = sizeof err;
            if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        if (err == 0) return fd;
        close(fd);
        bool transient = err == ECONNREFUSED || err == ETIMEDOUT || err == EAGAIN ||
                         err == ECONNRESET || err == EADDRNOTAVAIL || err == EINTR;
        if (!transient) die(std::string("connect: ") + std::strerror(err));
        if (monotonic() > deadline) {
            die(std::string("connect: ") + std::strerror(err) + ", still after the deadline");
        }
        ++retries;
        usleep(std::min<useconds_t>(useconds_t(1000) << std::min<long>(retries, 7), 100000));
    }
}

int generate(int port, long count, const char* path, long seconds) {
    double start = monotonic();
    double deadline = start + double(seconds);
    signal(SIGPIPE, SIG_IGN);

    raiseDescriptorLimit();

    std::vector<Connection> conns(static_cast<size_t>(count));
    {
        std::vector<uint8_t> stream = readFile(path);
        // First pass sizes each share so that the second copies without growing.
        std::vector<size_t> sizes(conns.size());
        for (int pass = 0; pass < 2; ++pass) {
            size_t pos = 0, next = 0;
            while (stream.size() - pos >= 2) {
                size_t n = 2 + (size_t(stream[pos]) << 8 | stream[pos + 1]);
                if (stream.size() - pos < n) break;  // an incomplete frame at the end is dropped
                if (pass == 0) {
                    sizes[next] += n;
                } else {
                    conns[next].data.insert(conns[next].data.end(), stream.begin() + long(pos),
                                            stream.begin() + long(pos + n));
                    ++conns[next].frames;
                }
                pos += n;
                next = next + 1 == conns.size() ? 0 : next + 1;
            }
            if (pass == 0)
                for (size_t i = 0; i < conns.size(); ++i) conns[i].data.reserve(sizes[i]);
        }
    }

    const sockaddr_in to = loopback(port);
    long retries = 0;
    double connecting = monotonic();
    for (auto& c : conns) c.fd = connectOne(to, deadline, retries);
    double connected = monotonic();
    double sendStart = realtime();

    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die(std::string("epoll_create1: ") + std::strerror(errno));
    size_t pending = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].data.empty()) continue;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        ev.data.u64 = i;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev) != 0)
            die(std::string("epoll_ctl: ") + std::strerror(errno));
        ++pending;
    }
    unsigned long long bytes = 0;
    long frames = 0, failed = 0;
    std::vector<epoll_event> events(1024);
    while (pending > 0) {
        int wait = int((deadline - monotonic()) * 1000);
        if (wait <= 0) break;
        int n = epoll_wait(ep, events.data(), int(events.size()), std::min(wait, 1000));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die(std::string("epoll_wait: ") + std::strerror(errno));
        for (int e = 0; e < n; ++e) {
            Connection& c = conns[events[size_t(e)].data.u64];
            // Edge-triggered: write until the socket takes no more, or the share is all sent.
            while (c.sent < c.data.size()) {
                ssize_t w = send(c.fd, c.data.data() + c.sent, c.data.size() - c.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    c.sent += size_t(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                std::fprintf(stderr, "tapcat_loadgen: send: %s\n", std::strerror(errno));
                ++failed;
                c.failed = true;
                break;
            }
            if (c.sent == c.data.size() || c.failed) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                --pending;
            }
        }
    }
    double sent = monotonic();
    close(ep);
    for (auto& c : conns) {
        bytes += c.sent;
        frames += c.sent == c.data.size() ? c.frames : framesWithin(c.data, c.sent);
        close(c.fd);
    }
    std::printf(
        "connections %ld frames %ld bytes %llu connect_s %.3f connect_retries %ld send_start "
        "%.6f send_s %.3f unsent %zu failed %ld\n",
        count, frames, bytes, connected - connecting, retries, sendStart, sent - connected, pending,
        failed);
    if (pending > 0) std::fprintf(stderr, "tapcat_loadgen: gave up after %ld s\n", seconds);
    return pending > 0 || failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--count") == 0)
        return countLines(number(argv[2], "message count"));
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr,
                     "usage: tapcat_loadgen PORT CONNECTIONS STREAMFILE [SECONDS]\n"
                     "       tapcat_loadgen --count MESSAGES < documents\n");
        return 2;
    }
    int port = portNumber(argv[1]);
    long count = connectionCount(argv[2]);
    long seconds = argc == 5 ? number(argv[4], "time limit") : 300;
    return generate(port, count, argv[3], seconds);
}
