/*
 * Builds quoted text one decoded character at a time, giving each the first form that fits: a
 * backslashed quote or backslash, the character itself, a C control letter, then a numeric escape
 * by size. What may be shown as it is depends on a table of code point ranges. The backquoted form
 * does no escaping, so it hands any text it cannot hold to the escaping one.
 */
#include "text/quote.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tapcat::text {

namespace {

// Code points from U+0080 on that are escaped rather than shown: controls, format characters,
// separators other than the plain space, surrogates, private use and unassigned ones.
struct CodeRange {
    std::uint32_t first, last;
};
// The ranges must be in ascending order and must not overlap: printable searches them by halves
// and then checks a single range.
constexpr CodeRange kUnprintable[] = {
#include "text/unprintable.inc"
};

bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
    auto it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    // Only the last range starting at or before cp can hold it. With ranges 10-20 and 30-40, 25 is
    // checked against 10-20 and lies past its end, so it prints.
    return it == std::begin(kUnprintable) || cp > std::prev(it)->last;
}

// A backslash, the letter and `width` hexadecimal digits of v.
void appendEscape(std::string& out, char letter, std::uint32_t v, int width) {
    // Room for the widest escape, \U with eight digits; width must not exceed 8.
    char buf[10] = {'\\', letter};
    out.append(buf, static_cast<std::size_t>(writeHexDigits(buf + 2, v, width) - buf));
}

// The C escape letter of a control character, or 0.
char controlLetter(char32_t cp) {
    switch (cp) {
        case '\a':
            return 'a';
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '\v':
            return 'v';
        default:
            return 0;
    }
}

}  // namespace

std::string quote(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    std::string out = "\"";
    while (p != end) {
        char32_t cp = 0;
        const std::size_t n = decodeUtf8(p, end, cp);
        if (n == 0) {
            appendEscape(out, 'x', *p++, 2);
            continue;
        }
        // Tested before printable, which would let both through unescaped.
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (printable(cp)) {
            out.append(reinterpret_cast<const char*>(p), n);
        } else if (const char letter = controlLetter(cp); letter != 0) {
            out += '\\';
            out += letter;
        } else if (cp < 0x80) {
            appendEscape(out, 'x', cp, 2);
        } else if (cp < 0x10000) {
            appendEscape(out, 'u', cp, 4);
        } else {
            appendEscape(out, 'U', cp, 8);
        }
        p += n;
    }
    out += '"';
    return out;
}

std::string quoteRaw(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // A backquote inside would end the text early. Double quotes and backslashes are no
        // obstacle: a\b is shown unchanged.
        if (c == '`' || b < 0x20 || b == 0x7f) return quote(s);
    }
    std::string out(1, '`');
    out.append(s);
    out += '`';
    return out;
}

}  // namespace tapcat::text
