// Cutting a byte stream into frames: a 2-byte big-endian payload length, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tapcat::scanner {

// The prefix plus the largest payload a 16-bit length can announce.
inline constexpr size_t kMaxFrameSize = 2 + 65535;

// The payload length that the prefix at `prefix` (2 bytes, both there) announces.
inline size_t payloadLength(const uint8_t* prefix) {
    return size_t(prefix[0]) << 8 | prefix[1];
}

// The bytes left at the end of the input that do not form a whole frame: everything from the
// first byte of the incomplete frame to the end. A view into the caller's buffer.
struct RemainingData {
    std::span<const uint8_t> data;
    static constexpr std::string_view kText = "has remaining data";
    std::string_view text() const { return kText; }
};

struct Split {
    size_t advance = 0;                             // bytes to consume from the front
    std::optional<std::span<const uint8_t>> token;  // a whole frame, prefix included
    std::optional<RemainingData> error;             // set only at the end of the input
};

// Cuts the next frame from `data`, the unread bytes. `atEOF` says that no more bytes will come.
// A zero-length frame is consumed (advance 2) without a token; a clean end gives advance 0 and
// nothing else; more bytes needed gives advance 0 and nothing else.
Split splitFunc(std::span<const uint8_t> data, bool atEOF);

}  // namespace tapcat::scanner
