/*
 * Shuts the socket down or closes its descriptor under one mutex, setting the closed flag before
 * the shutdown.
 */
#include "sink/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace tapcat {

void Connection::close() {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void Connection::release() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    // The destructor calls release() again; -1 makes that call do nothing.
    fd_ = -1;
}

}  // namespace tapcat
