// Hexadecimal text: two lower-case digits per byte, high half first, no separators; no bytes give
// the empty text. Also the spaced dump, the dashed identifier text and fixed-width hexadecimal
// numbers, all from the one digit table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tapcat::text {

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Writes the `width` low hexadecimal digits of v, high digit first (zeros in front), from the
// given digit table, and returns the end of what it wrote.
inline char* writeHexDigits(char* dst, std::uint64_t v, int width,
                            const char* digits = kHexDigits) {
    for (int i = width - 1; i >= 0; --i) {
        dst[i] = digits[v & 0xF];
        v >>= 4;
    }
    return dst + width;
}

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

// The identifier text: a 16-byte identifier is its hexadecimal text in groups of 8, 4, 4, 4 and
// 12 digits joined by dashes; bytes of any other length are plain hexadecimal text.
inline std::size_t idTextSize(std::size_t n) {
    return n == 16 ? 36 : 2 * n;
}

// Writes the identifier text of bytes to dst (room for idTextSize) and returns its end.
inline char* writeIdText(char* dst, std::string_view bytes) {
    if (bytes.size() != 16) return writeHex(dst, bytes);
    static constexpr std::size_t kGroups[] = {4, 2, 2, 2, 6};  // bytes per dash-separated group
    std::size_t at = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        if (g > 0) *dst++ = '-';
        dst = writeHex(dst, bytes.substr(at, kGroups[g]));
        at += kGroups[g];
    }
    return dst;
}

}  // namespace tapcat::text
