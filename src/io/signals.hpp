// The signals the program answers: SIGTERM and SIGINT stop it without losing or tearing output,
// SIGUSR1 asks for a line of counters.
//
// The two signals are caught, never left to their default action while the program runs, so
// that none ends it in the middle of a write; a write they interrupt is continued. Each is
// counted and wakes whoever waits on one descriptor. The first asks for a stop: the program stops
// taking input, writes what it has already received, and then ends by the same signal, restored to
// its default action and raised again, so that whoever started it sees the ending it would have
// seen without the drain. A second one asks to end at once: no further frame is converted, but the
// write in progress is completed, so that standard output holds whole documents and frames only.
#pragma once

namespace tapcat::signals {

// Catches SIGTERM, SIGINT and SIGUSR1 and opens the descriptor they wake. Called once, at
// start.
void install();

// An eventfd that becomes readable when one of those signals comes; -1 before install(). Others
// may use it to wake the same waiter (the frame queue does, when it has room again).
int fd();

// True once per SIGUSR1 (or several that came together): the caller writes the counters line.
bool takeCountersRequest();

// Empties the descriptor's counter after it was seen readable.
void settle();

// The first stop signal taken, or 0.
int stopSignal();

// True once a second stop signal was taken: no further frame is converted.
bool hurried();

// Ends the program by `sig` as its default action does. Never returns.
[[noreturn]] void endBy(int sig);

// Ends the program by the stop signal when one came; returns otherwise.
void endIfStopped();

}  // namespace tapcat::signals
