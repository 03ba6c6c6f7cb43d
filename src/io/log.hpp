// Diagnostic lines on stderr: "2024/01/31 23:59:05 message\n", each written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tapcat {

// Writes one log line with the local date and time in front. The line feed is added only when
// the message lacks one. Safe from any thread: a line is written whole under the log lock
// (docs/architecture.md lists all that the threads share). Allocates nothing, and never raises
// SIGPIPE: a log reader that has gone (a closed stderr pipe, a restarted journal) loses the line
// but never ends the program.
void logLine(std::string_view message);

// For a thread that never writes stdout (the sink's): SIGPIPE stays blocked in it for good, so
// that its log lines cost one system call each instead of four. Such a thread must never write
// to stdout, whose broken pipe has to end the program. When stdout and stderr are one stream
// (see detectOneStream), its lines never wait for that stream: what it cannot take at once is
// held, and goes out with the next write of records or within a second (settleLimitedLines).
void keepPipeSignalBlocked();

// Standard output and standard error that are one stream: `>out 2>&1`, one pipe or one socket
// for both (the same file, by device and inode). A write of records is not atomic there (a
// pipe takes 128 KiB in pieces as its reader makes room), and a log line written meanwhile
// would land inside a document. So while they are one stream, a log line never goes out while
// a write of records is in progress: it is held (up to kHeldLogBytes; what does not fit is
// counted and said in a line) and goes out, in order and with the date it was logged at, as
// soon as the records are whole again (endRecords). A line logged while no write is in progress
// goes out at once. Streams that differ, the usual case, are left as they were. Called once at
// start, with the standard descriptors in place and before any thread starts.
void detectOneStream();
inline constexpr size_t kHeldLogBytes = size_t(64) << 10;

// The writer of stdout brackets each write of records with these: from beginRecords on, lines
// are held; endRecords, once what was written ends with a whole record (the write completed,
// or a record it tore was cut off the file), writes the held lines and lets lines go out
// again. Both return at once unless the streams are one. beginRecords waits while another
// thread writes lines; endRecords may wait on the stream, never on another thread. In a
// hurried stop the held lines wait at most a second for a stream that takes nothing.
void beginRecords();
void endRecords();

// A fatal line that comes from another thread while a write of records is in progress waits
// this long for the write to end, so that it too lands between records; then it goes out all
// the same (the writer may wait forever on a reader that does not read).
inline constexpr int kFatalWaitSeconds = 2;

// Lines that peers can cause (a connection, a connection closed) come in kinds, and each kind may
// use a burst and then a steady rate, so that no sender can make the log grow faster than a
// known bound: some 100 connection lines and 10 closing lines a second, of at most a few
// hundred bytes each, once the bursts are spent. What is left out is counted and said in one
// line, once a second at most.
enum class LineKind { ConnectionFrom, ClosedConnection, Count };
inline constexpr double kConnectionLinesBurst = 20000;
inline constexpr double kConnectionLinesPerSecond = 100;
inline constexpr double kClosingLinesBurst = 100;
inline constexpr double kClosingLinesPerSecond = 10;

// Writes the line unless its kind has spent its share.
void logLimited(LineKind kind, std::string_view message);

// Writes, for every kind with lines left out, how many ("*** Left out 12 more \"Connection
// from\" lines"), unless that was said less than a second ago. Called once a second, so that a
// count is said also when no further line of its kind comes.
void settleLimitedLines();

// Log lines gathered to be written together, each whole and with its own date, in one system
// call: for a thread that has many at once (the sink, a line per connection it accepts).
class LogBatch {
  public:
    void add(std::string_view message);
    // add(), unless the kind has had its share of the current second (see logLimited).
    void addLimited(LineKind kind, std::string_view message);
    // Writes what was added; the owner calls it before anything that must come after the lines.
    void write();

  private:
    std::string text_;
};

// Writes a log line and ends the whole program at once with status 1, from any thread. Nothing
// runs after it: no destructors, no queue drain. Held lines (see detectOneStream) go out
// before it.
[[noreturn]] void fatal(std::string_view message);

// Where the log's dates take the local zone's offset from UTC at a time (false: none known), in
// place of the C library's local time, which in a zone whose file counts leap seconds is
// shifted by them and wrong after the file's last change. Set once, before any thread starts.
using LocalOffsetAt = bool (*)(std::int64_t seconds, long& offset);
void useLocalOffsetsForDates(LocalOffsetAt offsetAt);

// From now on a failed allocation anywhere ends the program with the fatal line "out of memory"
// instead of an uncaught exception.
void fatalOnOutOfMemory();

}  // namespace tapcat
