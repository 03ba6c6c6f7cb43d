// Hexadecimal text: two lower-case digits per byte, high half first, no separators; no bytes give
// the empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tapcat::text {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the 2 * n digits of the n bytes at p to dst and returns the end of what it wrote. dst
// must have room for 2 * n characters.
inline char* writeHex(char* dst, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        *dst++ = kHexDigits[p[i] >> 4];
        *dst++ = kHexDigits[p[i] & 0x0F];
    }
    return dst;
}

inline char* writeHex(char* dst, std::string_view bytes) {
    return writeHex(dst, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Appends the hexadecimal text of bytes to out, growing out once.
inline void appendHex(std::string& out, std::string_view bytes) {
    const std::size_t old = out.size();
    out.resize(old + 2 * bytes.size());
    writeHex(out.data() + old, bytes);
}

// "% x": every byte as two digits, single spaces between bytes; 3n - 1 characters for n > 0.
inline std::size_t spacedHexSize(std::size_t n) {
    return n == 0 ? 0 : 3 * n - 1;
}

// Appends the spaced hexadecimal text of bytes to out, growing out once: a dump of a large
// payload is built in its final place, never copied.
inline void appendSpacedHex(std::string& out, const unsigned char* p, std::size_t n) {
    const std::size_t old = out.size();
    out.resize(old + spacedHexSize(n));
    char* dst = out.data() + old;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) *dst++ = ' ';
        *dst++ = kHexDigits[p[i] >> 4];
        *dst++ = kHexDigits[p[i] & 0x0F];
    }
}

}  // namespace tapcat::text
