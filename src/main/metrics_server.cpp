#include "main/metrics_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "io/log.hpp"
#include "io/metrics.hpp"
#include "io/output.hpp"
#include "sink/listenaddr.hpp"
#include "sink/socket.hpp"
#include "text/quote.hpp"

namespace tapcat {

namespace {

using Clock = std::chrono::steady_clock;

// After a draining reply, how long the peer may take to close its end. Closing ours while its
// bytes are still unread would reset the connection, and the reset could overtake the reply.
constexpr std::chrono::seconds kCloseWait{1};
// Out of descriptors, accepting waits this long rather than spin on a connection it cannot take.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Set by readMetricsSetting.
std::optional<ListenTarget> settingTarget;

// The status line and headers of a reply with `body`.
std::string reply(std::string_view status, std::string_view type, std::string_view body) {
    std::string r = "HTTP/1.1 ";
    r.append(status).append("\r\nContent-Type: ").append(type);
    r.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    r.append("\r\nConnection: close\r\n\r\n").append(body);
    return r;
}

class MetricsServer {
  public:
    explicit MetricsServer(sink::Listener listener) : listener_(std::move(listener)) {}

    [[noreturn]] void run() {
        std::vector<pollfd> polled;
        for (;;) {
            const Clock::time_point now = Clock::now();
            const bool accepting = conns_.size() < kMetricsConnections && now >= acceptAgain_;
            polled.clear();
            for (const Conn& c : conns_) {
                polled.push_back({c.fd, short(c.state == State::Writing ? POLLOUT : POLLIN), 0});
            }
            if (accepting) polled.push_back({listener_.fd, POLLIN, 0});
            poll(polled.data(), polled.size(), waitMs(now, accepting));
            const Clock::time_point then = Clock::now();
            for (size_t i = 0; i < conns_.size(); ++i) {
                if (polled[i].revents != 0 || then >= conns_[i].deadline) serve(conns_[i], then);
            }
            std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
            if (accepting && polled.back().revents != 0) accept(then);
        }
    }

  private:
    enum class State { Reading, Writing, Closing };
    struct Conn {
        int fd = -1;
        State state = State::Reading;
        std::string in;
        std::string out;
        size_t sent = 0;
        Clock::time_point deadline;
    };

    // Until the first deadline, or until accepting may go on; for ever when neither comes.
    int waitMs(Clock::time_point now, bool accepting) const {
        std::optional<Clock::time_point> until;
        if (!accepting && conns_.size() < kMetricsConnections) until = acceptAgain_;
        for (const Conn& c : conns_) until = until ? std::min(*until, c.deadline) : c.deadline;
        if (!until) return -1;
        if (*until <= now) return 0;
        // Rounded up, so that a wake-up never comes a moment before the deadline it is for.
        return int(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
    }

    void accept(Clock::time_point now) {
        while (conns_.size() < kMetricsConnections) {
            const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                conns_.push_back({fd, State::Reading, {}, {}, 0, now + kMetricsTimeout});
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // None waits (EAGAIN), or none can be taken now (no descriptor, no memory).
            if (errno != EAGAIN && errno != EWOULDBLOCK) acceptAgain_ = now + kAcceptPause;
            return;
        }
    }

    void serve(Conn& c, Clock::time_point now) {
        if (now >= c.deadline) return finish(c);
        if (c.state == State::Reading) read(c);
        if (c.state == State::Writing) write(c, now);
        if (c.state == State::Closing) drain(c);
    }

    void read(Conn& c) {
        char buf[4096];
        for (;;) {
            // One byte beyond the bound at most: enough to tell that the request passes it.
            const size_t room = std::min(sizeof buf, kMetricsRequestBytes + 1 - c.in.size());
            const ssize_t n = recv(c.fd, buf, room, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // Gone, or ended before its request was whole: there is nobody to answer.
            if (n <= 0) return finish(c);
            c.in.append(buf, size_t(n));
            const std::string_view head(c.in.data(), std::min(c.in.size(), kMetricsRequestBytes));
            const size_t end = requestHeadEnd(head);
            if (end != std::string_view::npos) {
                c.out = metricsReply(head.substr(0, end), metricsText);
                break;
            }
            if (c.in.size() > kMetricsRequestBytes) {
                c.out = reply("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                              "request too large\n");
                break;
            }
        }
        c.in.clear();
        c.in.shrink_to_fit();
        c.state = State::Writing;
    }

    void write(Conn& c, Clock::time_point now) {
        while (c.sent < c.out.size()) {
            const ssize_t n =
                send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) return finish(c);
            c.sent += size_t(n);
        }
        // The reply is whole: the peer hears the end, and closes its own.
        shutdown(c.fd, SHUT_WR);
        c.state = State::Closing;
        c.deadline = std::min(c.deadline, now + kCloseWait);
    }

    // Reads what the peer still sends until it closes.
    void drain(Conn& c) {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            return finish(c);
        }
    }

    void finish(Conn& c) {
        close(c.fd);
        c.fd = -1;
    }

    sink::Listener listener_;
    std::vector<Conn> conns_;
    Clock::time_point acceptAgain_{};
};

}  // namespace

bool readMetricsSetting() {
    const char* value = std::getenv(kMetricsVariable);
    if (value == nullptr || *value == '\0') return true;
    Result<ListenTarget> target =
        resolveListenAddr(value, systemHostResolver(), systemServiceResolver());
    if (!target) {
        std::string text = "invalid value " + text::quote(value) + " for " + kMetricsVariable +
                           ": " + target.error().text + "\n";
        writeAll(2, text.data(), text.size());
        return false;
    }
    settingTarget = std::move(*target);
    return true;
}

void startMetricsServer() {
    std::optional<sink::Listener> listener = sink::passedMetricsSocket();
    const bool passed = listener.has_value();
    if (!passed) {
        if (!settingTarget) return;
        listener = sink::listenOn(*settingTarget, "metrics: ");
    }
    const std::string where = listener->unixDomain ? sink::listenerText(*listener)
                                                   : "http://" + listener->local + "/metrics";
    logLine("*** Serving metrics on " + where + (passed ? " (passed by the service manager)" : ""));
    std::thread([server = MetricsServer(std::move(*listener))]() mutable {
        keepPipeSignalBlocked();
        pthread_setname_np(pthread_self(), "tapcat-metrics");
        server.run();
    }).detach();
}

size_t requestHeadEnd(std::string_view received) {
    // Lines end in CR LF; a bare LF is taken too, as most servers take it.
    const size_t crlf = received.find("\r\n\r\n");
    const size_t lf = received.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::string_view::npos;
    }
    return std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                    lf == std::string_view::npos ? lf : lf + 2);
}

std::string metricsReply(std::string_view head, std::string (*metrics)()) {
    constexpr const char* kPlain = "text/plain; charset=utf-8";
    // The request line: METHOD SP TARGET SP HTTP/x.y
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 5) != "HTTP/") {
        return reply("400 Bad Request", kPlain, "bad request\n");
    }
    const std::string_view method = line.substr(0, sp1);
    std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" || path != "/metrics") return reply("404 Not Found", kPlain, "not found\n");
    return reply("200 OK", kMetricsContentType, metrics());
}

}  // namespace tapcat
