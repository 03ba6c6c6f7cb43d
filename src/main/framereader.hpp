// Readers: cut frames from a byte source and hand each to a sink, or queue a copy of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

// What takes the frames a reader cuts.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // One non-empty frame, prefix included, in the reader's buffer: valid during the call only.
    // False stops the reader.
    virtual bool take(std::span<const uint8_t> frame) = 0;
};

// Reads `source` to its end (or until the sink says stop), handing every non-empty frame to
// `sink` in order. Incomplete trailing data and read failures end it silently; it never closes
// the source. Holds one fixed buffer of the largest frame's size for its whole life.
void scanFrames(ByteSource& source, FrameSink& sink);

// scanFrames, putting a copy of every frame on `queue` (waiting while it is full), tagged with
// the connection `from` when the source is one; it stops once that connection is closed. It
// never closes the queue.
void scanReader(ByteSource& source, FrameQueue& queue,
                const std::shared_ptr<Connection>& from = nullptr);

}  // namespace tapcat
