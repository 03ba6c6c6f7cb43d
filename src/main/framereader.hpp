// Readers: cut frames from a byte source and queue a copy of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "main/queue.hpp"

namespace tapcat {

struct ReadOutcome {
    size_t bytes = 0;     // bytes delivered by this read
    bool ended = false;   // the source has ended or failed; no more bytes will come
    bool failed = false;  // it ended by a failure (the frame reader treats that as the end)
};

// Where the bytes come from: a file descriptor in the program, a scripted source in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads at most `size` bytes (size > 0) into `buffer`.
    virtual ReadOutcome read(uint8_t* buffer, size_t size) = 0;
};

// A file descriptor (stdin or a connection). A failure counts as the end of the source.
class FdSource : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    ReadOutcome read(uint8_t* buffer, size_t size) override;

  private:
    int fd_;
};

// Reads `source` to its end, putting a copy of every non-empty frame on `queue` (waiting while
// it is full), tagged with the connection `from` when the source is one. Incomplete trailing
// data and read failures end it silently; it never closes the source or the queue. Holds one
// fixed buffer of the largest frame's size for its whole life.
void scanReader(ByteSource& source, FrameQueue& queue,
                const std::shared_ptr<Connection>& from = nullptr);

}  // namespace tapcat
