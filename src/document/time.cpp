// The text of times: local time for time values, and durations.

#include "document/time.hpp"

#include <time.h>

#include "document/digits.hpp"
#include "document/document.hpp"

namespace tapcat::document {

namespace {

void loadZoneOnce() {
    // localtime_r need not read the zone itself; tzset reads TZ (or the system's zone, or UTC
    // when neither can be loaded) once for the process.
    [[maybe_unused]] static const bool loaded = [] {
        tzset();
        return true;
    }();
}

}  // namespace

char* writeTime(char* p, std::int64_t seconds, std::uint32_t nanos) {
    loadZoneOnce();
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr ||
        tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
        return nullptr;
    }
    *p++ = '"';
    const int year = tm.tm_year + 1900;
    p = writeTwoDigits(p, year / 100);
    p = writeTwoDigits(p, year % 100);
    *p++ = '-';
    p = writeTwoDigits(p, tm.tm_mon + 1);
    *p++ = '-';
    p = writeTwoDigits(p, tm.tm_mday);
    *p++ = 'T';
    p = writeTwoDigits(p, tm.tm_hour);
    *p++ = ':';
    p = writeTwoDigits(p, tm.tm_min);
    *p++ = ':';
    p = writeTwoDigits(p, tm.tm_sec);
    if (nanos != 0) {
        *p++ = '.';
        // All nine digits, then only up to the last that is not zero.
        const std::uint32_t low = nanos % 100000000;
        p[0] = static_cast<char>('0' + nanos / 100000000);
        writeTwoDigits(p + 1, static_cast<int>(low / 1000000));
        writeTwoDigits(p + 3, static_cast<int>(low / 10000 % 100));
        writeTwoDigits(p + 5, static_cast<int>(low / 100 % 100));
        writeTwoDigits(p + 7, static_cast<int>(low % 100));
        int len = 9;
        while (p[len - 1] == '0') --len;
        p += len;
    }
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
        *p++ = 'Z';
    } else {
        *p++ = offset < 0 ? '-' : '+';
        const long minutes = (offset < 0 ? -offset : offset) / 60;  // seconds are dropped
        p = writeTwoDigits(p, static_cast<int>(minutes / 60 % 100));
        *p++ = ':';
        p = writeTwoDigits(p, static_cast<int>(minutes % 60));
    }
    *p++ = '"';
    return p;
}

// The duration text of a signed count of nanoseconds, e.g. "1h0m0s", "1.5µs",
// "-2562047h47m16.854775808s". Everything is computed on the unsigned magnitude so that the most
// negative count works too.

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
