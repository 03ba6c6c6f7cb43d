#include "sink/assembly.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tapcat::sink {

WholeFrames wholeFrames(std::span<const uint8_t> data, size_t room) {
    WholeFrames w;
    while (data.size() - w.bytes >= 2) {
        const size_t size = frameSizeAt(data.data() + w.bytes);
        if (size == 2) {
            ++w.empty;
            w.bytes += 2;
            continue;
        }
        if (w.frames == room) {
            w.roomOut = true;
            break;
        }
        if (data.size() - w.bytes < size) break;
        ++w.frames;
        w.bytes += size;
    }
    return w;
}

size_t FrameAssembly::complete(std::span<const uint8_t> data) {
    size_t used = 0;
    if (size_ == 1 && !data.empty()) {
        append(data.first(1));
        used = 1;
    }
    if (size_ < 2) return used;
    const size_t whole = frameSizeAt(bytes_.get());
    if (whole == 2) {
        ++empty_;
        clear();
        return used;
    }
    const size_t take = std::min(whole - size_, data.size() - used);
    append(data.subspan(used, take));
    return used + take;
}

void FrameAssembly::append(std::span<const uint8_t> data) {
    if (data.empty()) return;
    const size_t need = size_ + data.size();
    if (need > cap_) {
        // Grown by half again at least, so that a frame trickling in costs few copies, but
        // never beyond the frame it is the start of: memory follows what is held, not what a
        // prefix declares.
        size_t cap = std::max(need, size_t(cap_) + cap_ / 2);
        const size_t firstBytes = size_ > 0 ? size_ : data.size();
        const uint8_t* first = size_ > 0 ? bytes_.get() : data.data();
        if (firstBytes >= 2) cap = std::min(cap, std::max(need, frameSizeAt(first)));
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
        if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
        bytes_ = std::move(grown);
        cap_ = uint32_t(cap);
    }
    std::memcpy(bytes_.get() + size_, data.data(), data.size());
    size_ = uint32_t(need);
}

void FrameAssembly::dropFront(size_t bytes) {
    if (bytes == 0) return;
    if (bytes == size_) return clear();
    const size_t rest = size_ - bytes;
    if (cap_ > 2 * rest) {
        // What is left is far smaller than what held the frames before it: it moves into a
        // buffer of its size, so that a connection that sent a burst does not keep its room.
        auto smaller = std::make_unique_for_overwrite<uint8_t[]>(rest);
        std::memcpy(smaller.get(), bytes_.get() + bytes, rest);
        bytes_ = std::move(smaller);
        cap_ = uint32_t(rest);
    } else {
        std::memmove(bytes_.get(), bytes_.get() + bytes, rest);
    }
    size_ = uint32_t(rest);
}

}  // namespace tapcat::sink
