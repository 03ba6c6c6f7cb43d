// Diagnostic lines on stderr: "2024/01/31 23:59:05 message\n", each written whole.
#pragma once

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
// to stdout, whose broken pipe has to end the program.
void keepPipeSignalBlocked();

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
// runs after it: no destructors, no queue drain.
[[noreturn]] void fatal(std::string_view message);

// From now on a failed allocation anywhere ends the program with the fatal line "out of memory"
// instead of an uncaught exception.
void fatalOnOutOfMemory();

}  // namespace tapcat
