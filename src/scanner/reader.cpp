#include "scanner/reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "io/output.hpp"
#include "io/signals.hpp"
#include "scanner/split.hpp"

namespace tapcat {

// Waits until the descriptor is readable or a stop signal is pending. True when a stop came
// first.
bool FdSource::stoppedWhileWaiting() {
    const int wake = signals::fd();
    if (wake < 0) return false;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (signals::stopSignal() != 0) return true;
        if (signals::takeCountersRequest() && onCountersRequest) onCountersRequest();
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A failing poll leaves the read itself to say what is wrong.
        if (n < 0) return false;
        if (p[1].revents != 0) {
            signals::settle();
            continue;
        }
        if (p[0].revents != 0) return false;
    }
}

ReadOutcome FdSource::read(uint8_t* buffer, size_t size) {
    for (;;) {
        if (stoppedWhileWaiting()) return {0, true, false, true};
        ssize_t n = ::read(fd_, buffer, size);
        if (n > 0) return {size_t(n), false};
        if (n < 0 && errno == EINTR) continue;
        // A stdin left in non-blocking mode by whoever started us is not at its end when empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd_, POLLIN)) continue;
        return {0, true, n < 0};
    }
}

void scanFrames(ByteSource& source, FrameSink& sink) {
    constexpr size_t kSize = scanner::kMaxFrameSize;
    constexpr size_t kCompactAfter = kSize / 2;  // beyond half the buffer: move the rest down
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kSize);
    size_t start = 0;
    size_t end = 0;
    bool open = true;

    for (;;) {
        // Cut every frame already in the buffer before reading again.
        while (start < end || !open) {
            scanner::Split s = scanner::splitFunc({buffer.get() + start, end - start}, !open);
            if (s.error) return;  // incomplete trailing data: dropped without a word
            start += s.advance;
            if (s.token) {
                if (!sink.take(*s.token)) return;
                continue;
            }
            if (s.advance == 0) break;  // more bytes needed, or a clean end
        }
        if (!open) return;

        sink.idle();
        if (start > 0 && (end == kSize || start > kCompactAfter)) {
            std::memmove(buffer.get(), buffer.get() + start, end - start);
            end -= start;
            start = 0;
        }
        ReadOutcome r = source.read(buffer.get() + end, kSize - end);
        // Stopped: every whole frame in the buffer has been handed over already; the
        // incomplete rest is dropped as at the end of the input.
        if (r.stopped) return;
        end += r.bytes;
        if (r.ended) open = false;
    }
}

}  // namespace tapcat
