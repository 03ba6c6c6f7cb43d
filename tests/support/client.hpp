// A loopback TCP client for the end-to-end tests of the listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tapcat::testing {

// A connection to `port` on 127.0.0.1 (AF_INET) or ::1 (AF_INET6).
class Client {
  public:
    explicit Client(int port, int family = AF_INET) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons(uint16_t(port));
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(uint16_t(port));
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        }
        connected = connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
        // Each send is a segment of its own: the sink sees the writes as they were cut.
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLen);
        localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }
    ~Client() { closeNow(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends all of `bytes`, waiting for room; false when the connection failed.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    // What the peer sends back within `wait`, up to the peer's close; `peerClosed` tells
    // whether the connection ended (a close or a reset).
    std::string received(std::chrono::milliseconds wait) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return got;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                peerClosed = true;
                return got;
            }
            got.append(buf, size_t(n));
        }
    }

    int fd() const { return fd_; }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool connected = false;
    bool peerClosed = false;
    int localPort = 0;

  private:
    int fd_ = -1;
};

}  // namespace tapcat::testing
