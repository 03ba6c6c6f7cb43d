#include "text/address.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/hex.hpp"

namespace tapcat::text {

namespace {

// Each byte in decimal followed by a dot, in four bytes (what follows the dot is never kept), and
// the length of that text.
struct Dotted {
    char text[4];
    unsigned char size;
};

constexpr auto kDotted = [] {
    std::array<Dotted, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        Dotted& d = t[v];
        unsigned n = 0;
        if (v >= 100) d.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) d.text[n++] = static_cast<char>('0' + v / 10 % 10);
        d.text[n++] = static_cast<char>('0' + v % 10);
        d.text[n++] = '.';
        d.size = static_cast<unsigned char>(n);
    }
    return t;
}();

// The two hexadecimal digits of every byte.
constexpr auto kHexPairs = [] {
    std::array<char, 512> t{};
    for (unsigned v = 0; v < 256; ++v) {
        t[2 * v] = kHexDigits[v >> 4];
        t[2 * v + 1] = kHexDigits[v & 0xF];
    }
    return t;
}();

// Writes up to 16 bytes for up to 15 characters.
char* writeDotted(char* dst, const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        const Dotted& d = kDotted[p[i]];
        std::memcpy(dst, d.text, 4);
        dst += d.size;
    }
    return dst - 1;  // no dot after the last byte
}

// A group without leading zeros, a byte at a time.
char* writeGroup(char* dst, unsigned g) {
    const unsigned hi = g >> 8;
    const unsigned lo = g & 0xFF;
    if (hi != 0) {
        if (hi >= 0x10) {
            std::memcpy(dst, &kHexPairs[2 * hi], 2);
            dst += 2;
        } else {
            *dst++ = kHexDigits[hi];
        }
        std::memcpy(dst, &kHexPairs[2 * lo], 2);
        return dst + 2;
    }
    if (lo >= 0x10) {
        std::memcpy(dst, &kHexPairs[2 * lo], 2);
        return dst + 2;
    }
    *dst++ = kHexDigits[lo];
    return dst;
}

}  // namespace

std::size_t writeAddressText(char* dst, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    char* const start = dst;
    if (bytes.size() == 4) return static_cast<std::size_t>(writeDotted(dst, p) - start);
    if (bytes.size() != 16) return 0;

    bool mapped = p[10] == 0xFF && p[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = p[i] == 0;
    if (mapped) return static_cast<std::size_t>(writeDotted(dst, p + 12) - start);

    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned{p[2 * i]} << 8) | p[2 * i + 1];

    // The longest run of zero groups; a strictly longer run is needed to displace an earlier one.
    int bestStart = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }

    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            *dst++ = ':';
            *dst++ = ':';
            i += bestLen - 1;
            continue;
        }
        if (i > 0 && i != bestStart + bestLen) *dst++ = ':';
        dst = writeGroup(dst, groups[i]);
    }
    return static_cast<std::size_t>(dst - start);
}

}  // namespace tapcat::text
