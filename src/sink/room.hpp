// Making room at the descriptor limit, around the choice of who gives way (sink/eviction.hpp):
// the descriptor kept in reserve so that a connection that finds none left can still be
// accepted and its source known, what the kernel holds for a connection, and the one summary
// line of an episode of connections closed to make room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sink/eviction.hpp"

namespace tapcat::sink {

// A descriptor held only to be given back when none is left for a connection that waits.
class ReserveDescriptor {
  public:
    ReserveDescriptor() = default;
    ~ReserveDescriptor() { give(); }
    ReserveDescriptor(const ReserveDescriptor&) = delete;
    ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

    // Holds one again unless it does; without a descriptor to be had it holds none, and is
    // taken again later.
    void take();
    // Closes the one it holds, for the next descriptor made to be free. False when it held none.
    bool give();
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// What the kernel holds for connection `fd`, of which the sink holds nothing: Whole when a whole
// non-empty frame waits; Nothing when nothing but empty frames does, perhaps followed by one
// byte 0 (too little of a frame to be worth keeping); else Partial, the start of a frame. Looks
// into at most `size` bytes, with `buffer`, and leaves them where they were.
Holding kernelHolding(int fd, uint8_t* buffer, size_t size);

// The connections closed to make room in one episode, and its one line: said once the episode
// has had a second without another closing, or once a minute while it lasts, and at the end.
class RoomEpisode {
  public:
    using Clock = EvictionClock;
    enum Closed {
        Idle,     // an idle connection gave way
        Refused,  // the newcomer was refused on arrival
        Lost,     // a connection gave way with the frame it was sending lost
    };

    // One more closed at `now`; `reason()` gives the failure that began the episode, asked only
    // for its first.
    template <class Reason>
    void note(Closed what, Reason&& reason, Clock::time_point now) {
        if (closed() == 0) reason_ = std::forward<Reason>(reason)();
        last_ = now;
        ++count_[what];
    }

    uint64_t closed() const { return count_[Idle] + count_[Refused] + count_[Lost]; }

    // "*** Closed N connections to make room for new ones: ..." when it is due at `now` (or at
    // once when `atEnd`); the next episode then begins.
    std::optional<std::string> settle(Clock::time_point now, bool atEnd);

  private:
    static constexpr std::chrono::seconds kQuietEnds{1};
    static constexpr std::chrono::seconds kSaidAtLeastEvery{60};
    uint64_t count_[3] = {};
    std::string reason_;
    Clock::time_point last_{};
    Clock::time_point reported_{};
};

}  // namespace tapcat::sink
