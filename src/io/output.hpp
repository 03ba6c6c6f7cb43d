// Writing to stdout and stderr: complete writes that never tear a document, frame or log line;
// the output buffer that gathers what is ready into one write; and waiting on descriptors that
// were handed to us in non-blocking mode.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace tapcat {

// Follows a write that may take long: told of every part that went out, and asked whether to go
// on when a signal handler interrupted the write before a further byte went out.
class WriteWatch {
  public:
    virtual void wrote(size_t bytes) = 0;
    // False gives the write up: writeAll then returns EINTR.
    virtual bool goOn() = 0;

  protected:
    ~WriteWatch() = default;
};

// Writes all `size` bytes to `fd`, continuing partial writes and retrying EINTR. A descriptor
// inherited in non-blocking mode is waited on rather than failed. Returns 0, or the errno of the
// failure. A reader that has gone away raises SIGPIPE as usual.
int writeAll(int fd, const void* data, size_t size, WriteWatch* watch = nullptr);

// The same for several pieces written as one: one system call while the descriptor takes it all,
// so that a line made of parts is never interleaved with another writer's. `pieces` is consumed.
int writeAll(int fd, iovec* pieces, int count, WriteWatch* watch = nullptr);

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT). Used after EAGAIN from a descriptor
// that someone else put in non-blocking mode: treating that as an end or a failure would drop
// data. Returns false only when waiting itself fails.
bool waitReady(int fd, short events);

// Descriptors 0, 1 and 2 that are closed at start are taken by /dev/null, opened so that using
// it fails as using the closed descriptor would (reading a closed stdin, writing a closed stdout
// or stderr). Otherwise the first sockets would take those numbers, and documents or log lines
// would go to a peer.
void occupyClosedStandardStreams();

// A stdout that is a pipe smaller than kPipeBytes is grown to it, or to the most the system lets
// a pipe have (/proc/sys/fs/pipe-max-size). A flush of the output buffer is larger than the
// usual 64 KiB of a pipe: each would wait until the reader had drained the pipe, and the
// converter would stall on every flush although the reader keeps up. In a pipe that holds more
// than a flush, the reader drains one flush while the next is converted. A pipe that is already
// as large is never shrunk; one that may not grow so far (its user is near the pipe memory an
// unprivileged user may have) is grown by as many halves as it may, or stays as it is. Called
// once at start.
void fitStandardOutputPipe();

// Documents or frames gathered for one write to stdout. Whatever was converted from the input
// at hand goes out together: the owner writes it (flush) before it waits for anything, before
// it writes a log line, and before it ends; and it goes out by itself once it passes
// kFlushBytes. Only whole documents and frames are appended, so a write never tears one.
//
// A write that fails is a fatal log line; before it, a regular file is cut back to the end of
// its last whole record, so that a recording can be continued with >> and a document file holds
// whole documents only, and on a pipe or socket the line says how much of the record went out.
// In listening mode no room for the output is not a failure: a full disk or quota (ENOSPC,
// EDQUOT), or a file at its size limit (EFBIG: `ulimit -f`, LimitFSIZE=), all of which an
// operator can mend while the program runs. The write pauses, retries every second, and goes on
// when there is room, while the sink holds the senders back; a record it tore meanwhile is cut
// off the file and written again whole, and a file that was cut meanwhile (a rotation by
// copytruncate) is written on at its new end. A hurried stop (a second stop signal) ends the
// program once a write takes no byte for a second (see signals::writeStalled), a regular file
// cut back first.
//
// When stdout and stderr are one stream, each write is bracketed by beginRecords and
// endRecords (src/io/log.hpp), so that no log line lands inside a record.
class OutputBuffer {
  public:
    // Large enough that a write costs little per document, small enough to stay in the cache.
    static constexpr size_t kFlushBytes = size_t(128) << 10;
    // What a pipe on stdout is grown to: room for a flush with a large document, so that a
    // reader that keeps up has drained one flush before the next arrives. Larger pipes were no
    // faster, and each takes kernel memory counted against its user.
    static constexpr size_t kPipeBytes = size_t(256) << 10;
    // The most one write system call puts out, records whole (a larger record goes alone). A
    // pipe's write holds the pipe locked while it copies, and wakes the reader only when it has
    // copied everything: one large write keeps the reader waiting for all of it, smaller ones
    // let it read each while the next is copied.
    static constexpr size_t kWriteBytes = size_t(64) << 10;

    OutputBuffer() : text_(kFlushBytes + (size_t(64) << 10)) { ends_.reserve(4096); }

    // Where the next document is appended; call added() after each.
    ByteBuffer& text() { return text_; }
    // Counts a document or frame appended, and writes the buffer out once it has passed the
    // bound.
    void added() {
        ++items_;
        ends_.push_back(text_.size());
        if (text_.size() >= kFlushBytes) flush();
    }
    // Appends whole records given back to back in `records`, the i-th ending at ends[i]: as
    // many appends and added() calls, but an empty buffer takes the records' buffer itself in
    // exchange for its own (of the same use), instead of copying them.
    void addRecords(ByteBuffer& records, const std::vector<size_t>& ends) {
        if (ends.empty()) return;
        const size_t base = text_.size();
        if (base == 0) {
            std::swap(text_, records);
            ends_.insert(ends_.end(), ends.begin(), ends.end());
        } else {
            text_.append(records.data(), ends.back());
            for (size_t end : ends) ends_.push_back(base + end);
        }
        items_ += ends.size();
        if (text_.size() >= kFlushBytes) flush();
    }
    // Counts the bytes of a frame taken from the input, converted or not.
    void took(size_t frameBytes) { bytesIn_ += frameBytes; }
    // Writes all of it, and counts what went out. Returns only once all of it went out.
    void flush();

  private:
    // Writes text_ from `done` on, which it advances; 0 or the errno of the failure.
    int writeOut(size_t& done);
    // Writes text_ from `done` on in pieces of whole records of at most kWriteBytes (a longer
    // record, or the rest of a torn one, alone), advanced through `watch`.
    int writePieces(const size_t& done, WriteWatch& watch) const;
    // Where the piece that starts at `done` ends.
    size_t pieceEnd(size_t done) const;
    // The record that `done` bytes of text_ end inside: where it starts and ends.
    struct Record {
        size_t start, end;
    };
    Record tornAt(size_t done) const;
    // Cuts a regular file stdout back by the `written` bytes of a torn record, its position
    // with it; false when stdout is something else or the cut failed. A file that someone else
    // cut shorter meanwhile has lost the torn bytes already: the position goes to its end.
    static bool cutBack(size_t written);
    [[noreturn]] void failed(int err, size_t done);
    [[noreturn]] void endHurried(size_t done);

    ByteBuffer text_;
    // Where each record of text_ ends, in order; cleared with it, its room kept.
    std::vector<size_t> ends_;
    uint64_t items_ = 0;
    uint64_t bytesIn_ = 0;
};

}  // namespace tapcat
