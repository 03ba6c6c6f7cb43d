// The system calls behind writeAll and waitReady, replaceable by tests: short writes, a signal in
// the middle of a write, a descriptor that is not ready or a disk that fills up come from a real
// descriptor only by chance, and these are the paths where a byte is lost or written twice.
// Only tests include this; the program always uses the system's own calls.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace tapcat {

struct OutputCalls {
    ssize_t (*write)(int fd, const void* data, size_t size);
    ssize_t (*writev)(int fd, const iovec* pieces, int count);
    int (*poll)(pollfd* fds, nfds_t count, int timeout);
};

// Makes writeAll and waitReady use `calls` from now on, in every thread; returns the ones they
// used until now. Set before the threads that write start, or while none writes.
OutputCalls replaceOutputCalls(const OutputCalls& calls);

}  // namespace tapcat
