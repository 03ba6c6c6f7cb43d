// One read of a connection, the same for every way the sink reads one: the ordinary read, the
// look at what the kernel holds when memory is short, and the stop's drain. A read cut by a
// signal is made again; 0 bytes is the end of the input, and a failure (a reset) ends it the
// same way; "nothing yet" is not an end. The caller decides what to do with what came.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tapcat::sink {

enum class ReadOutcome {
    Full,     // as many bytes as were asked for: more may wait behind them
    Short,    // fewer: the kernel held no more just then
    Nothing,  // the kernel holds nothing yet (EAGAIN): wait for the next readiness
    End,      // the sender's end, or a failure, which ends the input the same way
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::End;
    size_t bytes = 0;  // landed in the buffer; 0 unless Full or Short
};

// Reads up to `want` (> 0) bytes of `fd` into `buffer`. With `flags` 0 it is a plain read();
// otherwise a recv() with those flags and MSG_DONTWAIT: MSG_PEEK looks without taking,
// MSG_TRUNC takes bytes already looked at, and over TCP without copying them again (`buffer`
// then still holds what was looked at; a Unix-domain socket copies the same bytes again).
ReadResult readOnce(int fd, uint8_t* buffer, size_t want, int flags = 0);

}  // namespace tapcat::sink
