#include "main/framereader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "main/connection.hpp"
#include "main/output.hpp"
#include "scanner/split.hpp"

namespace tapcat {

ReadOutcome FdSource::read(uint8_t* buffer, size_t size) {
    for (;;) {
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

        if (start > 0 && (end == kSize || start > kCompactAfter)) {
            std::memmove(buffer.get(), buffer.get() + start, end - start);
            end -= start;
            start = 0;
        }
        ReadOutcome r = source.read(buffer.get() + end, kSize - end);
        end += r.bytes;
        if (r.ended) open = false;
    }
}

void scanReader(ByteSource& source, FrameQueue& queue, const std::shared_ptr<Connection>& from) {
    struct Queueing : FrameSink {
        FrameQueue& queue;
        const std::shared_ptr<Connection>& from;
        Queueing(FrameQueue& q, const std::shared_ptr<Connection>& f) : queue(q), from(f) {}
        bool take(std::span<const uint8_t> frame) override {
            // A connection the main loop has closed has nothing more to say.
            if (from && from->closed()) return false;
            queue.push(frame, from);
            return true;
        }
    } queueing(queue, from);
    scanFrames(source, queueing);
}

}  // namespace tapcat
