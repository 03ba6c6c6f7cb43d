// The signals the program answers: SIGTERM and SIGINT stop it without losing or tearing output,
// SIGUSR1 asks for a line of counters, and SIGHUP stops it reading standard input but not
// listening.
//
// The stop signals are caught, never left to their default action while the program runs, so
// that none ends it in the middle of a write; a write they interrupt is continued. Each is
// counted and wakes whoever waits on one descriptor. The first asks for a stop: the program stops
// taking input, writes what it has already received, and then ends by the same signal, restored to
// its default action and raised again, so that whoever started it sees the ending it would have
// seen without the drain. A second one asks to end at once: no further frame is converted, but the
// write in progress is completed, so that standard output holds whole documents and frames only.
// A write that takes no byte for a second by then (a reader that does not read, a full disk) is
// not waited for: a service manager would otherwise kill the program when its stop times out,
// and lose all it held. Such a hurried end says in its last line how many frames it did not
// write (see whenHurriedEnd).
//
// SIGHUP is a stop signal while standard input is read: the terminal or the session went away,
// and what was read is still written whole. A sink is a service: it has nothing to reload, and a
// hang-up sent out of habit (after a log rotation, say) must neither lose what it holds nor end a
// service that a manager would then take for stopped on purpose and leave down. There SIGHUP is
// only counted, for a log line (see hangupToSay).
//
// SIGXFSZ is ignored, so that a file-size limit fails the write (EFBIG) instead of killing the
// program in the middle of a record.
#pragma once

#include <cstdint>
#include <functional>

namespace tapcat::signals {

// What SIGHUP does: stop the program like SIGTERM (reading standard input), or nothing but a
// log line (listening).
enum class Hangup { Stops, GoesOn };

// Catches SIGTERM, SIGINT, SIGHUP and SIGUSR1, ignores SIGXFSZ, and opens the descriptor they
// wake. A signal that whoever started the program left ignored (nohup, a background job's
// SIGINT) stays ignored. Called once, at start.
void install(Hangup hangup);

// An eventfd that becomes readable when one of those signals comes; -1 before install(). Others
// may use it to wake the same waiter (the frame queue does, when it has room again).
int fd();

// True once per SIGUSR1 (or several that came together): the caller writes the counters line.
bool takeCountersRequest();

// With Hangup::GoesOn: true when a SIGHUP came since the last call and none was said in the
// last second, so that a burst of them gives one line. One thread calls it.
bool hangupToSay();

// Empties the descriptor's counter after it was seen readable.
void settle();

// The first stop signal taken, or 0.
int stopSignal();

// True once a second stop signal was taken: no further frame is converted.
bool hurried();

// Ends the program by `sig` as its default action does. Never returns. When the stop was
// hurried, the function given to whenHurriedEnd runs first, once, on the calling thread.
[[noreturn]] void endBy(int sig);

// What to do before a hurried stop ends the program: the program says there what it leaves
// unwritten. It runs on the thread that ends the program, which is the one that writes stdout
// unless nothing was being written.
void whenHurriedEnd(std::function<void()> say);

// The writer of stdout, as it gives up a write in a hurried stop: how many whole records of
// that write had gone out all the same. What the count of unwritten frames takes off.
void gaveUpWriteAfter(uint64_t wholeRecords);
uint64_t recordsOfWriteGivenUp();

// Ends the program by the stop signal when one came; returns otherwise.
void endIfStopped();

// The writes to stdout, watched once a stop is hurried. One thread writes stdout; it brackets
// each write with beginWrite() and endWrite(). While a stop is hurried, a timer then interrupts
// a write that has taken no byte for a second (SIGALRM to that thread alone, caught without
// SA_RESTART, and only from the second stop signal on, so that SIGALRM keeps its default
// action until then).
void beginWrite();
void endWrite();
// After bytes went out: the second starts again.
void wrote();
// After a signal interrupted the write before a further byte went out: whether a stop is
// hurried and the write has taken nothing for a second, so that waiting on is pointless.
bool writeStalled();

}  // namespace tapcat::signals
