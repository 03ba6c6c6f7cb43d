// Numbers in the printed text: integers, and doubles in the shortest digits that read back to
// the same value.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tapcat::document {

// The decimal digits of v, at most 20 characters.
[[gnu::always_inline]] inline char* writeInteger(char* d, std::int64_t v) {
    return std::to_chars(d, d + 20, v).ptr;
}

// The shortest digits that read back to v (finite), in the positional form for 0 and magnitudes
// from 1e-6 up to (not including) 1e21, otherwise in the exponent form with "e-07" shortened to
// "e-7". At most 32 characters.
char* writeFraction(char* d, double v);

// writeFraction, with whole numbers below 2^53 done in line: they are their own shortest digits
// and the common case. It pays: a typical document's numbers take a seventh of the CPU time of
// the general path (bench BM_NumberWhole against BM_NumberShortest, 3 ns against 23 ns each).
[[gnu::always_inline]] inline char* writeNumber(char* d, double v) {
    if (std::fabs(v) < 9007199254740992.0) {
        const auto i = static_cast<std::int64_t>(v);
        if (static_cast<double>(i) == v) {
            if (i == 0 && std::signbit(v)) *d++ = '-';
            return writeInteger(d, i);
        }
    }
    return writeFraction(d, v);
}

}  // namespace tapcat::document
