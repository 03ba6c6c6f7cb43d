// What the command-line tools of the benchmark scripts share (tapcat_loadgen, tapcat_attacker):
// their clock, how they fail, and how they read their arguments. Each tool defines e2e::toolName,
// which begins its messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace e2e {

extern const char* const toolName;

inline double monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

[[noreturn]] inline void die(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", toolName, text.c_str());
    std::exit(1);
}

// A whole number of at least 0, or the end with a word on what `what` was given.
inline long number(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < 0) die(std::string("bad ") + what + ": " + text);
    return value;
}

inline int portNumber(const char* text) {
    const long port = number(text, "port");
    if (port == 0 || port > 65535) die(std::string("bad port: ") + text);
    return int(port);
}

inline long connectionCount(const char* text) {
    const long count = number(text, "connection count");
    if (count == 0) die("at least one connection is needed");
    return count;
}

// Every connection of a run at once needs a descriptor each.
inline void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// 127.0.0.1:port, where the sink listens.
inline sockaddr_in loopback(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

}  // namespace e2e
