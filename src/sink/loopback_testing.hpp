// For the sink's tests over real loopback connections: a client's connection, its sends, and
// frames of a given size.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tapcat::testing {

// A connection to the loopback address's `port`; a failed connect fails the test.
inline int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    return fd;
}

// Sends all of `bytes`, however the kernel takes them.
inline void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

// A frame of `payload` bytes of `fill`, its prefix included.
inline std::string frame(size_t payload, char fill) {
    std::string f(2 + payload, fill);
    f[0] = char(payload >> 8);
    f[1] = char(payload & 0xff);
    return f;
}

}  // namespace tapcat::testing
