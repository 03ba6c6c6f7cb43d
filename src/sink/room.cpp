#include "sink/room.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sink/assembly.hpp"
#include "sink/readstep.hpp"
#include "sink/socket.hpp"

namespace tapcat::sink {

void ReserveDescriptor::take() {
    if (fd_ < 0) fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool ReserveDescriptor::give() {
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
}

Holding kernelHolding(int fd, uint8_t* buffer, size_t size) {
    if (bytesWaiting(fd) == 0) return Holding::Nothing;
    const ReadResult r = readOnce(fd, buffer, size, MSG_PEEK);
    if (r.bytes == 0) return Holding::Nothing;
    const WholeFrames w = wholeFrames({buffer, r.bytes}, 1);
    if (w.frames > 0) return Holding::Whole;
    const size_t rest = r.bytes - w.bytes;
    if (rest == 0 || (rest == 1 && buffer[w.bytes] == 0)) return Holding::Nothing;
    return Holding::Partial;
}

std::optional<std::string> RoomEpisode::settle(Clock::time_point now, bool atEnd) {
    if (closed() == 0) return std::nullopt;
    if (!atEnd && now - last_ < kQuietEnds && now - reported_ < kSaidAtLeastEvery) {
        return std::nullopt;
    }
    std::string line = "*** Closed " + std::to_string(closed()) +
                       " connections to make room for new ones: " + std::to_string(count_[Idle]) +
                       " idle, " + std::to_string(count_[Refused]) + " refused on arrival, " +
                       std::to_string(count_[Lost]) + " with a frame lost (" + reason_ + ")";
    *this = {};
    reported_ = now;
    return line;
}

}  // namespace tapcat::sink
