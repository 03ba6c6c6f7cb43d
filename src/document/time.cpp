// The duration text of a signed count of nanoseconds, e.g. "1h0m0s", "1.5µs",
// "-2562047h47m16.854775808s". Everything is computed on the unsigned magnitude so that the most
// negative count works too.

#include "document/document.hpp"

namespace tapcat::document {

namespace {

// Writes v's decimal digits backwards ending before *end; returns the new start.
char* digitsBackward(char* end, std::uint64_t v) {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

// Writes frac (with `width` digits, leading zeros kept) after a ".", without its trailing zeros,
// backwards ending before end; writes nothing when frac is 0.
char* fractionBackward(char* end, std::uint64_t frac, int width) {
    if (frac == 0) return end;
    while (frac % 10 == 0) {
        frac /= 10;
        --width;
    }
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    *--end = '.';
    return end;
}

}  // namespace

void appendDuration(std::string& out, std::int64_t nanos) {
    const bool negative = nanos < 0;
    std::uint64_t u =
        negative ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    if (u == 0) {
        out.append("0s");
        return;
    }
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    if (u < 1000000000) {
        if (u < 1000) {
            *--p = 's';
            *--p = 'n';
            p = digitsBackward(p, u);
        } else if (u < 1000000) {
            *--p = 's';
            *--p = '\xB5';  // U+00B5 micro sign
            *--p = '\xC2';
            p = fractionBackward(p, u % 1000, 3);
            p = digitsBackward(p, u / 1000);
        } else {
            *--p = 's';
            *--p = 'm';
            p = fractionBackward(p, u % 1000000, 6);
            p = digitsBackward(p, u / 1000000);
        }
    } else {
        *--p = 's';
        p = fractionBackward(p, u % 1000000000, 9);
        std::uint64_t secs = u / 1000000000;
        p = digitsBackward(p, secs % 60);
        const std::uint64_t mins = secs / 60;
        if (mins != 0) {
            *--p = 'm';
            p = digitsBackward(p, mins % 60);
            const std::uint64_t hours = mins / 60;
            if (hours != 0) {
                *--p = 'h';
                p = digitsBackward(p, hours);
            }
        }
    }
    if (negative) *--p = '-';
    out.append(p, static_cast<std::size_t>(end - p));
}

std::string durationText(std::int64_t nanos) {
    std::string s;
    appendDuration(s, nanos);
    return s;
}

}  // namespace tapcat::document
