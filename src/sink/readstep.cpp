#include "sink/readstep.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tapcat::sink {

ReadResult readOnce(int fd, uint8_t* buffer, size_t want, int flags) {
    for (;;) {
        const ssize_t n =
            flags == 0 ? ::read(fd, buffer, want) : recv(fd, buffer, want, flags | MSG_DONTWAIT);
        if (n > 0) {
            return {size_t(n) == want ? ReadOutcome::Full : ReadOutcome::Short, size_t(n)};
        }
        if (n == 0) return {ReadOutcome::End, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadOutcome::Nothing, 0};
        return {ReadOutcome::End, 0};
    }
}

}  // namespace tapcat::sink
