// What the program has done so far, for the line SIGUSR1 asks for, the status a service manager
// shows and the metrics a scraper reads. Each counter has one writer, the thread that does the
// counted thing (or whoever holds the lock named beside it); readers may see them a moment apart,
// never torn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tapcat {

struct Counters {
    // Set once at start, before any other thread.
    bool framesOut = false;  // -b: frames are written, not documents
    bool listening = false;  // -l: connections and the queue are counted too

    // The writer, each time it writes out what it gathered.
    std::atomic<uint64_t> written{0};    // documents, or frames with -b
    std::atomic<uint64_t> bytesIn{0};    // of the frames taken, prefixes included
    std::atomic<uint64_t> bytesOut{0};   // written to stdout
    std::atomic<uint64_t> closedBad{0};  // connections closed for a frame that did not convert
    // Pauses of the output for want of room (a full disk, a file at its size limit): how many
    // began, whether one lasts now (1 or 0), and the time paused, brought up to date at least
    // once a second while a pause lasts, so that it only ever grows.
    std::atomic<uint64_t> outputPauses{0};
    std::atomic<uint64_t> outputPausedNow{0};
    std::atomic<uint64_t> outputPausedNanoseconds{0};
    // The sink's thread.
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> open{0};
    std::atomic<uint64_t> closedBySender{0};  // the sender ended the connection
    std::atomic<uint64_t> closedStalled{0};   // connections closed on an incomplete frame
    std::atomic<uint64_t> closedForRoom{0};   // closed, or newcomers refused, to make room
    std::atomic<uint64_t> emptyFrames{0};     // zero-length frames skipped
    // Connections whose input ends in an incomplete frame as last seen, in the sink or still in
    // the kernel, and the bytes of those frames.
    std::atomic<uint64_t> partialConnections{0};
    std::atomic<uint64_t> partialBytes{0};
    // Whoever holds the log lock: log lines left out, by the limits on lines that peers cause,
    // or for want of room to hold them while records are written to the same stream.
    std::atomic<uint64_t> logLinesLeftOut{0};

    // Adds to a counter that only the calling thread writes: no locked instruction needed.
    static void add(std::atomic<uint64_t>& counter, uint64_t n) {
        counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

// The program's counters.
Counters& counters();

// When the program started, in seconds since the epoch.
double startTimeSeconds();

// The counters as one line of text ("12 documents written, 3456 bytes in, ..."); when listening,
// the connections and the `queued` frames follow. Ends with the time running.
std::string countersText(size_t queued = 0);

}  // namespace tapcat
