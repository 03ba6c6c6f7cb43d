// One connection's frame assembly: the bytes read from it, cut into whole frames, and what is
// left of a frame that a read split, held until its rest comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "scanner/split.hpp"

namespace tapcat::sink {

// The total length of the frame that `bytes` (at least 2 of them) begins with.
inline size_t frameSizeAt(const uint8_t* bytes) {
    return 2 + scanner::payloadLength(bytes);
}

// How far the whole frames at the front of `data` reach, taking at most `room` frames; empty
// frames are stepped over without counting against the room.
struct WholeFrames {
    size_t bytes = 0;      // the length of the whole frames, empty ones included
    size_t frames = 0;     // non-empty frames among them
    size_t empty = 0;      // empty frames among them
    bool roomOut = false;  // stopped because `room` frames were taken, not at a partial frame
};
WholeFrames wholeFrames(std::span<const uint8_t> data, size_t room);

class FrameAssembly {
  public:
    FrameAssembly() = default;
    FrameAssembly(const FrameAssembly&) = delete;
    FrameAssembly& operator=(const FrameAssembly&) = delete;

    // Bytes held, from a frame boundary on.
    size_t held() const { return size_; }
    // The memory that holds them: what it costs, as opposed to what a prefix declares.
    size_t capacity() const { return cap_; }
    // True when it holds no whole frame: nothing, or the start of one.
    bool onlyPartial() const { return size_ < 2 || size_ < frameSizeAt(bytes_.get()); }
    // The bytes that complete the frame it holds the start of: 0 when it holds none or a whole
    // one, 1 while only the first byte of the length is there.
    size_t missing() const {
        if (size_ == 0) return 0;
        if (size_ == 1) return 1;
        const size_t whole = frameSizeAt(bytes_.get());
        return size_ < whole ? whole - size_ : 0;
    }
    // Empty frames stepped over since the last call.
    uint64_t takeEmptyFrames() {
        const uint64_t n = empty_;
        empty_ = 0;
        return n;
    }

    // Takes `data`, just read: completes the frame held, hands each whole frame to `emit` (as a
    // span valid during the call) while fewer than `room` were handed over, and keeps the rest:
    // whole frames beyond the room and the start of a split frame. Returns the frames emitted.
    template <class Emit>
    size_t take(std::span<const uint8_t> data, size_t room, Emit&& emit) {
        if (size_ > 0) {
            if (!onlyPartial()) {
                append(data);
                return cutHeld(room, emit);
            }
            const size_t used = complete(data);
            data = data.subspan(used);
            if (size_ == 0) return cut(data, room, emit);  // it was an empty frame
            if (onlyPartial()) return 0;
            if (room == 0) {
                append(data);
                return 0;
            }
            emit(std::span<const uint8_t>(bytes_.get(), size_));
            clear();
            return 1 + cut(data, room - 1, emit);
        }
        return cut(data, room, emit);
    }

    // Hands the whole frames it holds to `emit` while fewer than `room` were. Returns how many.
    template <class Emit>
    size_t cutHeld(size_t room, Emit&& emit) {
        if (size_ == 0) return 0;
        const WholeFrames w = wholeFrames({bytes_.get(), size_}, room);
        emitWhole(bytes_.get(), w, emit);
        dropFront(w.bytes);
        return w.frames;
    }

    // Forgets what it holds and frees its memory.
    void clear() {
        bytes_.reset();
        size_ = 0;
        cap_ = 0;
    }

  private:
    template <class Emit>
    size_t cut(std::span<const uint8_t> data, size_t room, Emit& emit) {
        const WholeFrames w = wholeFrames(data, room);
        emitWhole(data.data(), w, emit);
        if (w.bytes < data.size()) append(data.subspan(w.bytes));
        return w.frames;
    }

    template <class Emit>
    void emitWhole(const uint8_t* at, const WholeFrames& w, Emit& emit) {
        empty_ += w.empty;
        for (size_t done = 0; done < w.bytes;) {
            const size_t size = frameSizeAt(at + done);
            if (size > 2) emit(std::span<const uint8_t>(at + done, size));
            done += size;
        }
    }

    // Moves bytes from the front of `data` into the held frame until it is whole; returns how
    // many. A held empty frame is stepped over.
    size_t complete(std::span<const uint8_t> data);
    void append(std::span<const uint8_t> data);
    void dropFront(size_t bytes);

    std::unique_ptr<uint8_t[]> bytes_;
    uint32_t size_ = 0;
    uint32_t cap_ = 0;
    uint64_t empty_ = 0;
};

}  // namespace tapcat::sink
