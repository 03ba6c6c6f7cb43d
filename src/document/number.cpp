#include "document/number.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "document/output.hpp"

namespace tapcat::document {

[[gnu::noinline]] char* writeFraction(char* d, double v) {
    const double a = std::fabs(v);
    // The scientific form of the shortest round trip: d[.ddd]e±XX[X].
    char sci[32];
    const char* last = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* e = std::find(static_cast<const char*>(sci), last, 'e');
    if (a < 1e-6 || a >= 1e21) {
        d = put(d, {sci, static_cast<std::size_t>(e - sci)});
        // A negative exponent loses its padding zero.
        if (e[1] == '-' && e[2] == '0' && last - e == 4) {
            d = put(d, "e-");
            *d++ = e[3];
        } else {
            d = put(d, {e, static_cast<std::size_t>(last - e)});
        }
        return d;
    }
    // Positional: the digits (without the point) and where the point goes.
    char digits[24];
    std::size_t nd = 0;
    const char* q = sci;
    if (*q == '-') {
        *d++ = '-';
        ++q;
    }
    for (; q != e; ++q) {
        if (*q != '.') digits[nd++] = *q;
    }
    int exp10 = 0;
    std::from_chars(e + 1 + (e[1] == '+'), last, exp10);
    const int point = exp10 + 1;  // the number is 0.DIGITS times ten to the power of point
    if (point <= 0) {
        d = put(d, "0.");
        std::memset(d, '0', static_cast<std::size_t>(-point));
        d += -point;
        d = put(d, {digits, nd});
    } else if (static_cast<std::size_t>(point) >= nd) {
        d = put(d, {digits, nd});
        std::memset(d, '0', static_cast<std::size_t>(point) - nd);
        d += static_cast<std::size_t>(point) - nd;
    } else {
        d = put(d, {digits, static_cast<std::size_t>(point)});
        *d++ = '.';
        d = put(d, {digits + point, nd - static_cast<std::size_t>(point)});
    }
    return d;
}

}  // namespace tapcat::document
