// Helpers for the codec tests of both families (tests only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/hex.hpp"

namespace tapcat::wire::testing {

// "08 01 a0 06" -> {0x08, 0x01, 0xa0, 0x06}; spaces are ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair until its second arrives; -1 means none is waiting.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            // Skipping leaves a waiting digit in place, so "a 0" still gives 0xa0. Upper-case
            // digits are skipped too.
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            // For "a0", high is 10 and v is 0, giving 10 * 16 + 0 = 160.
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // A last digit without a partner is dropped: "08 1" yields only 0x08.
    return out;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    std::string out;
    text::appendSpacedHex(out, bytes.data(), bytes.size());
    return out;
}

// Parses the text once and appends the bytes times over: "08 01" repeated 3 times gives six bytes,
// and 0 times gives none.
inline std::vector<uint8_t> Repeat(std::string_view hex, std::size_t times) {
    const std::vector<uint8_t> unit = Hex(hex);
    std::vector<uint8_t> out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace tapcat::wire::testing
