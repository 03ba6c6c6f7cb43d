/*
 * Writes a whole buffer by advancing past whatever each write call accepted, repeating a call that
 * a signal interrupted before it wrote anything.
 */
#include "main/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace tapcat {

int writeAll(int fd, const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= size_t(n);
    }
    return 0;
}

}  // namespace tapcat
