// Readers: cut frames from a byte source and hand each to a sink, or queue a copy of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tapcat {

struct ReadOutcome {
    size_t bytes = 0;      // bytes delivered by this read
    bool ended = false;    // the source has ended or failed; no more bytes will come
    bool failed = false;   // it ended by a failure (the frame reader treats that as the end)
    bool stopped = false;  // a stop signal came first: nothing was read, and nothing more is
};

// Where the bytes come from: a file descriptor in the program, a scripted source in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads at most `size` bytes (size > 0) into `buffer`.
    virtual ReadOutcome read(uint8_t* buffer, size_t size) = 0;
};

// A file descriptor (stdin or a connection). A failure counts as the end of the source. While
// it waits for bytes it also watches for a stop signal (io/signals.hpp), which ends the reading.
class FdSource : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    ReadOutcome read(uint8_t* buffer, size_t size) override;

    // Called, on the reading thread, when SIGUSR1 asks for the counters while it waits.
    std::function<void()> onCountersRequest;

  private:
    bool stoppedWhileWaiting();
    int fd_;
};

// What takes the frames a reader cuts.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // One non-empty frame, prefix included, in the reader's buffer: valid during the call only.
    // False stops the reader.
    virtual bool take(std::span<const uint8_t> frame) = 0;
    // Called before every read that may wait: what the sink holds back must go out now.
    virtual void idle() {}
};

// Reads `source` to its end (or until the sink says stop), handing every non-empty frame to
// `sink` in order. Incomplete trailing data and read failures end it silently; it never closes
// the source. Holds one fixed buffer of the largest frame's size for its whole life. A stop
// signal ends it too, once every whole frame already read has been handed over; an incomplete
// rest is dropped.
void scanFrames(ByteSource& source, FrameSink& sink);

}  // namespace tapcat
