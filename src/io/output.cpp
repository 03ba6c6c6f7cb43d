#include "io/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "io/counters.hpp"
#include "io/log.hpp"
#include "io/syserr.hpp"

namespace tapcat {

bool waitReady(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        // Any revents, hangup and error included, means the next call will not block and will
        // report the descriptor's own state.
        if (poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

int writeAll(int fd, const void* data, size_t size) {
    iovec piece{const_cast<void*>(data), size};
    return writeAll(fd, &piece, 1);
}

int writeAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        ssize_t n = count == 1 ? ::write(fd, pieces->iov_base, pieces->iov_len)
                               : ::writev(fd, pieces, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT)) continue;
            return errno;
        }
        // Step over what went out; a partial write continues inside the piece it stopped in.
        size_t done = size_t(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return 0;
}

}  // namespace tapcat

namespace tapcat {

void occupyClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened the wrong way round on purpose: stdin for writing, stdout and stderr for
        // reading, so that their use fails with "bad file descriptor" as before.
        int flags = (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY;
        int got = open("/dev/null", flags);
        // Without /dev/null (a bare chroot), a directory serves: it can be neither read nor
        // written.
        if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);
        if (got < 0) continue;
        // The lowest free number is taken: this one, since the lower ones are open by now.
        if (got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

void OutputBuffer::flush() {
    Counters& c = counters();
    if (!text_.empty()) {
        if (int err = writeAll(1, text_.data(), text_.size())) {
            fatal("write /dev/stdout: " + systemReason(err));
        }
        Counters::add(c.bytesOut, text_.size());
        text_.clear();
    }
    Counters::add(c.written, items_);
    Counters::add(c.bytesIn, bytesIn_);
    items_ = 0;
    bytesIn_ = 0;
}

}  // namespace tapcat
