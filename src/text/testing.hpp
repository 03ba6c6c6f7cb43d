// Helpers for the tests of what writes text (tests only): byte strings built from readable parts.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tapcat::text::testing {

// s, n times over.
inline std::string Repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The 16 bytes of an IPv6 address written as its eight 16-bit groups, most significant byte
// first: Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}) is 2001:db8::1.
inline std::string Groups(std::initializer_list<unsigned> groups) {
    std::string s;
    for (unsigned v : groups) {
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v & 0xFF));
    }
    return s;
}

}  // namespace tapcat::text::testing
