// Writing to stdout and stderr: one complete write per document, frame or log line, no buffering
// across them; and waiting on descriptors that were handed to us in non-blocking mode.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace tapcat {

// Writes all `size` bytes to `fd`, continuing partial writes and retrying EINTR. A descriptor
// inherited in non-blocking mode is waited on rather than failed. Returns 0, or the errno of the
// failure. A reader that has gone away raises SIGPIPE as usual.
int writeAll(int fd, const void* data, size_t size);

// The same for several pieces written as one: one system call while the descriptor takes it all,
// so that a line made of parts is never interleaved with another writer's. `pieces` is consumed.
int writeAll(int fd, iovec* pieces, int count);

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT). Used after EAGAIN from a descriptor
// that someone else put in non-blocking mode: treating that as an end or a failure would drop
// data. Returns false only when waiting itself fails.
bool waitReady(int fd, short events);

}  // namespace tapcat
