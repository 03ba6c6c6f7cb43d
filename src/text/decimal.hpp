// Decimal text. Numbers of their natural width are written by std::to_chars, which measured as
// fast as hand-written digits in the printer; this adds the one thing it does not do, fixed-width
// fields with leading zeros.
#pragma once

#include <cstdint>

namespace tapcat::text {

// Writes the `width` low decimal digits of v, zeros in front, and returns the end of what it
// wrote.
inline char* writeFixedDecimal(char* dst, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        dst[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return dst + width;
}

}  // namespace tapcat::text
