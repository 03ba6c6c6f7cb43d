#include "text/address.hpp"

#include <cstdint>

#include "text/hex.hpp"

namespace tapcat::text {

namespace {

char* writeDecimalByte(char* dst, unsigned v) {
    if (v >= 100) *dst++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *dst++ = static_cast<char>('0' + v / 10 % 10);
    *dst++ = static_cast<char>('0' + v % 10);
    return dst;
}

char* writeDotted(char* dst, const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *dst++ = '.';
        dst = writeDecimalByte(dst, p[i]);
    }
    return dst;
}

char* writeGroup(char* dst, unsigned g) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = (g >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
            *dst++ = kHexDigits[d];
            started = true;
        }
    }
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
