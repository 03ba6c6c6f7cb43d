// Integer digits for the printer: written forwards into room the caller checked, with the digit
// count found first so that no copy is needed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tapcat::document {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr std::uint64_t kPowersOfTen[20] = {1,
                                                   10,
                                                   100,
                                                   1000,
                                                   10000,
                                                   100000,
                                                   1000000,
                                                   10000000,
                                                   100000000,
                                                   1000000000,
                                                   10000000000,
                                                   100000000000,
                                                   1000000000000,
                                                   10000000000000,
                                                   100000000000000,
                                                   1000000000000000,
                                                   10000000000000000,
                                                   100000000000000000,
                                                   1000000000000000000,
                                                   10000000000000000000u};

// The decimal digits of v, written from the last pair back to the first. Most numbers of a
// document fit 32 bits, where the division by 100 is cheaper.
template <class U>
[[gnu::always_inline]] inline char* writeDigits(char* d, U v) {
    // log10(2) is about 1233 / 4096: the bit width gives the digit count or one more.
    const U w = v | 1;
    const int t = ((static_cast<int>(sizeof(U)) * 8 - std::countl_zero(w)) * 1233) >> 12;
    const int n = t + 1 - (w < kPowersOfTen[t]);
    char* p = d + n;
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        std::memcpy(p - 2, kDigitPairs + 2 * v, 2);
    } else {
        p[-1] = static_cast<char>('0' + v);
    }
    return d + n;
}

[[gnu::always_inline]] inline char* writeUnsigned(char* d, std::uint64_t v) {
    if (v <= 0xFFFFFFFF) return writeDigits(d, static_cast<std::uint32_t>(v));
    return writeDigits(d, v);
}

// At most 20 characters.
[[gnu::always_inline]] inline char* writeInteger(char* d, std::int64_t v) {
    if (v < 0) {
        *d++ = '-';
        return writeUnsigned(d, 0 - static_cast<std::uint64_t>(v));
    }
    return writeUnsigned(d, static_cast<std::uint64_t>(v));
}

// The two digits of v (0 to 99).
inline char* writeTwoDigits(char* p, int v) {
    std::memcpy(p, kDigitPairs + 2 * v, 2);
    return p + 2;
}

}  // namespace tapcat::document
