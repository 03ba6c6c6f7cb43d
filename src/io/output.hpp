// Writing to stdout and stderr: complete writes that never tear a document, frame or log line;
// the output buffer that gathers what is ready into one write; and waiting on descriptors that
// were handed to us in non-blocking mode.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

// Descriptors 0, 1 and 2 that are closed at start are taken by /dev/null, opened so that using
// it fails as using the closed descriptor would (reading a closed stdin, writing a closed stdout
// or stderr). Otherwise the first sockets would take those numbers, and documents or log lines
// would go to a peer.
void occupyClosedStandardStreams();

// Documents or frames gathered for one write to stdout. Whatever was converted from the input
// at hand goes out together: the owner writes it (flush) before it waits for anything, before
// it writes a log line, and before it ends; and it goes out by itself once it passes
// kFlushBytes. Only whole documents and frames are appended, so a write never tears one.
class OutputBuffer {
  public:
    // Large enough that a write costs little per document, small enough to stay in the cache.
    static constexpr size_t kFlushBytes = size_t(128) << 10;

    OutputBuffer() { text_.reserve(kFlushBytes + (size_t(64) << 10)); }

    // Where the next document is appended; call added() after each.
    std::string& text() { return text_; }
    // Counts a document or frame appended, and writes the buffer out once it has passed the
    // bound.
    void added() {
        ++items_;
        if (text_.size() >= kFlushBytes) flush();
    }
    // Counts the bytes of a frame taken from the input, converted or not.
    void took(size_t frameBytes) { bytesIn_ += frameBytes; }
    // Writes all of it (a failed write is a fatal log line), and counts what went out.
    void flush();

  private:
    std::string text_;
    uint64_t items_ = 0;
    uint64_t bytesIn_ = 0;
};

}  // namespace tapcat
