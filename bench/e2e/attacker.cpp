// The attacker of the attack benchmark (bench/attack.sh): connections that a stranger holds
// against the sink on 127.0.0.1 while honest senders send beside them.
//
//   tapcat_attacker PORT KIND CONNECTIONS SECONDS
//
// Opens CONNECTIONS connections to 127.0.0.1:PORT, each sending what KIND opens with, prints
// "ready CONNECTIONS" once all are open, then keeps the attack up until SECONDS have passed or
// SIGTERM or SIGINT comes, closes everything and prints what it sent. KIND is one of:
//   idle          nothing: the connection only takes a descriptor
//   length-only   ff ff, the length of the largest frame, and nothing of its payload
//   short-by-one  the largest frame but its last byte
//   http          an HTTP request that waits for an answer ("GE" reads as a length of 18,245)
//   tls           a TLS ClientHello record that waits for an answer
//   trickle       ff ff, then one more byte of that frame every 100 ms
//   renew         ff ff, then every few seconds the rest of that frame and the start of the next
//   reconnect     ff ff, and a tenth of the connections are replaced every 100 ms
//   bad-frame     a 65,537-byte frame that is no message, then a new connection that sends it
//                 again, every 100 ms per connection
//   empty         a stream of empty frames (00 00) as fast as the sink takes them
//
// Sends never block: a sink that reads none of the connections holds up nothing here.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tool.hpp"

using namespace e2e;

const char* const e2e::toolName = "tapcat_attacker";

namespace {

volatile sig_atomic_t stopped = 0;
void onStop(int) {
    stopped = 1;
}

std::string clientHello() {
    std::string body = "\x03\x03";
    for (int i = 0; i < 32; ++i) body += char(i * 7);
    body += std::string("\x00\x00\x02\x13\x01\x01\x00\x00\x00", 9);
    std::string handshake = std::string("\x01\x00\x00", 3) + char(body.size()) + body;
    return std::string("\x16\x03\x01\x00", 4) + char(handshake.size()) + handshake;
}

struct Peer {
    int fd = -1;
    std::string pending;
    size_t pos = 0;
};

class Attacker {
  public:
    Attacker(int port, std::string kind) : kind_(std::move(kind)), to_(loopback(port)) {
        const std::string largest("\xff\xff", 2);
        if (kind_ == "idle" || kind_ == "empty") {
            opening_ = "";
        } else if (kind_ == "length-only" || kind_ == "trickle" || kind_ == "renew" ||
                   kind_ == "reconnect") {
            opening_ = largest;
        } else if (kind_ == "short-by-one") {
            opening_ = largest + std::string(65534, 'x');
        } else if (kind_ == "http") {
            opening_ = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        } else if (kind_ == "tls") {
            opening_ = clientHello();
        } else if (kind_ == "bad-frame") {
            opening_ = largest + std::string(65535, '\xff');
        } else {
            die("unknown kind: " + kind_);
        }
    }

    void open(size_t count, double deadline) {
        peers_.resize(count);
        for (Peer& p : peers_) connect(p, deadline);
    }

    // One step of the attack, every 100 ms.
    void tick() {
        ++ticks_;
        if (kind_ == "trickle") {
            for (Peer& p : peers_)
                if (p.pending.empty()) p.pending = "\xff";
        } else if (kind_ == "renew") {
            // Each connection every 5 s.
            const size_t each = std::max<size_t>(1, peers_.size() / 50);
            for (size_t k = 0; k < each; ++k, ++next_) {
                Peer& p = peers_[next_ % peers_.size()];
                if (p.pending.empty()) p.pending = std::string(65535, '\xff') + opening_;
            }
        } else if (kind_ == "reconnect") {
            const size_t each = std::max<size_t>(1, peers_.size() / 10);
            for (size_t k = 0; k < each; ++k, ++next_) reconnect(peers_[next_ % peers_.size()]);
        } else if (kind_ == "bad-frame") {
            for (Peer& p : peers_) reconnect(p);
        }
    }

    // Sends what is pending, as much as the sockets take, and waits up to `ms` for room. False
    // when nothing is left to send.
    bool flush(int ms) {
        if (kind_ == "empty") {
            for (Peer& p : peers_) {
                if (p.pending.empty()) p.pending.assign(65536, '\0');
            }
        }
        std::vector<pollfd> polled;
        for (Peer& p : peers_) {
            send(p);
            if (!p.pending.empty()) polled.push_back({p.fd, POLLOUT, 0});
        }
        if (polled.empty()) return false;
        if (ms > 0) poll(polled.data(), polled.size(), ms);
        return true;
    }

    void closeAll() {
        for (Peer& p : peers_) {
            if (p.fd >= 0) close(p.fd);
            p.fd = -1;
        }
    }

    unsigned long long sent() const { return sent_; }
    unsigned long long reconnects() const { return reconnects_; }

  private:
    void connect(Peer& p, double deadline) {
        for (int tries = 0;; ++tries) {
            p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (p.fd < 0) die(std::string("socket: ") + std::strerror(errno));
            if (::connect(p.fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0) break;
            const int err = errno;
            close(p.fd);
            p.fd = -1;
            if (monotonic() > deadline) die(std::string("connect: ") + std::strerror(err));
            usleep(useconds_t(std::min(100000, 1000 << std::min(tries, 7))));
        }
        int on = 1;
        setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        p.pending = opening_;
        p.pos = 0;
        send(p);
    }

    void reconnect(Peer& p) {
        if (p.fd >= 0) close(p.fd);
        ++reconnects_;
        connect(p, monotonic() + 10);
    }

    void send(Peer& p) {
        while (p.pos < p.pending.size()) {
            ssize_t n = ::send(p.fd, p.pending.data() + p.pos, p.pending.size() - p.pos,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                // Closed by the sink (a bad frame, a stalled one): the attack goes on elsewhere.
                if (n < 0 && errno != EAGAIN && errno != EINTR) p.pending.clear();
                if (p.pending.empty()) p.pos = 0;
                return;
            }
            p.pos += size_t(n);
            sent_ += size_t(n);
        }
        p.pending.clear();
        p.pos = 0;
    }

    std::string kind_;
    std::string opening_;
    sockaddr_in to_;
    std::vector<Peer> peers_;
    size_t next_ = 0;
    unsigned long long ticks_ = 0;
    unsigned long long sent_ = 0;
    unsigned long long reconnects_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tapcat_attacker PORT KIND CONNECTIONS SECONDS\n");
        return 2;
    }
    const int port = portNumber(argv[1]);
    const long count = connectionCount(argv[3]);
    const long seconds = number(argv[4], "time limit");
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    raiseDescriptorLimit();

    const double end = monotonic() + double(seconds);
    Attacker attacker(port, argv[2]);
    attacker.open(size_t(count), end);
    std::printf("ready %ld\n", count);
    std::fflush(stdout);
    double nextTick = monotonic() + 0.1;
    while (!stopped && monotonic() < end) {
        const double now = monotonic();
        if (now >= nextTick) {
            attacker.tick();
            nextTick = now + 0.1;
        }
        if (attacker.flush(std::max(1, int((nextTick - monotonic()) * 1000)))) continue;
        const double left = nextTick - monotonic();
        if (left > 0) usleep(useconds_t(std::min(left, 0.1) * 1e6));
    }
    attacker.closeAll();
    std::printf("sent %llu reconnects %llu\n", attacker.sent(), attacker.reconnects());
    return 0;
}
