// Writing to stdout: one complete write per document or frame, no buffering across frames.
#pragma once

#include <cstddef>

namespace tapcat {

// Writes all `size` bytes to `fd`, continuing partial writes and retrying EINTR. Returns 0, or
// the errno of the failure. A reader that has gone away raises SIGPIPE as usual.
int writeAll(int fd, const void* data, size_t size);

}  // namespace tapcat
