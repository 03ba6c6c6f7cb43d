/*
 * Encodes three bytes at a time as two table look-ups of two characters each, then finishes one or
 * two leftover bytes six bits at a time with padding.
 */
#include "text/base64.hpp"

#include <array>
#include <cstring>

namespace tapcat::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit half of a group, so that three bytes take two look-ups.
constexpr auto kPairs = [] {
    std::array<char, 2 * 4096> t{};
    for (int v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 0x3F];
    }
    return t;
}();

}  // namespace

char* writeBase64(char* dst, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3) {
        // The bytes 4D 61 6E make v = 0x4D616E: the upper half 0x4D6 gives "TW" and the lower half
        // 0x16E gives "Fu".
        const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
        std::memcpy(dst, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(dst + 2, &kPairs[2 * (v & 0xFFF)], 2);
        dst += 4;
    }
    if (n == 1) {
        // Absent bytes count as zero bits: 4D alone gives the indexes 19 and 16, so "TQ==".
        const unsigned v = unsigned{p[0]} << 16;
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = '=';
        *dst++ = '=';
    } else if (n == 2) {
        const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8);
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = kAlphabet[(v >> 6) & 0x3F];
        *dst++ = '=';
    }
    return dst;
}

void appendBase64(std::string& out, std::string_view bytes) {
    const std::size_t old = out.size();
    // Growing may move the storage, so data() is taken afterwards and bytes must not view out
    // itself.
    out.resize(old + base64Size(bytes.size()));
    writeBase64(out.data() + old, bytes);
}

}  // namespace tapcat::text
