#include "io/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tapcat::notify {

namespace {

// The address, or a family of AF_UNSPEC when there is none. An abstract socket is named with a
// leading '@' that stands for the zero byte.
struct Target {
    sockaddr_un address{};
    socklen_t length = 0;
};

const Target& target() {
    static const Target t = [] {
        Target t;
        const char* path = std::getenv("NOTIFY_SOCKET");
        if (path == nullptr) return t;
        const size_t n = std::strlen(path);
        if (n < 2 || n >= sizeof t.address.sun_path || (path[0] != '/' && path[0] != '@')) return t;
        t.address.sun_family = AF_UNIX;
        std::memcpy(t.address.sun_path, path, n);
        if (path[0] == '@') t.address.sun_path[0] = '\0';
        t.length = socklen_t(offsetof(sockaddr_un, sun_path) + n);
        return t;
    }();
    return t;
}

}  // namespace

bool enabled() {
    return target().length != 0;
}

void send(std::string_view message) {
    if (!enabled()) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n =
        sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&target().address), target().length);
    close(fd);
}

}  // namespace tapcat::notify
