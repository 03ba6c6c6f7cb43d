/*
 * Turns the body of a JSON string into the text it stands for, in one loop that alternates bulk
 * copies with special cases. plainRun finds how far bytes can be copied unchanged, and the byte it
 * stops at decides what follows: the closing quotation mark ends the loop, a control byte is a
 * fault, a byte from 0x80 on is checked by decodeUtf8, and a backslash goes to the escape helpers.
 * Text appended before a fault stays in out.
 */
#include "text/json_read.hpp"

#include <cstddef>
#include <memory_resource>
#include <string>

#include "text/json_scan.hpp"
#include "text/utf8.hpp"

namespace tapcat::text {

namespace {

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape at p, or -1 when there is none.
int unicodeEscape(const unsigned char* p, const unsigned char* end) {
    // The length test comes first because the search for a low surrogate can call this with p at
    // end.
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    int v = 0;
    for (int i = 2; i < 6; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0) return -1;
        // Most significant digit first: for 00e9, v goes 0, 0, 14, then 14 * 16 + 9 = 233, which
        // is U+00E9.
        v = v * 16 + h;
    }
    return v;
}

// The character a one-letter escape stands for, or 0.
char simpleEscape(unsigned char e) {
    switch (e) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

}  // namespace

template <class String>
JsonStringFault readJsonString(const unsigned char*& p, const unsigned char* end, String& out) {
    for (;;) {
        const unsigned char* run = p;
        p = plainRun(p, end);
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) return JsonStringFault::Unterminated;
        const unsigned char c = *p;
        if (c == '"') {
            ++p;
            return JsonStringFault::None;
        }
        if (c < 0x20) return JsonStringFault::ControlCharacter;
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t n = decodeUtf8(p, end, cp);
            if (n == 0) {
                out.append(kReplacementUtf8);
                // Only one byte is passed, so E2 82 cut short by the closing mark gives two
                // U+FFFD.
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
            continue;
        }
        // A backslash.
        if (end - p < 2) return JsonStringFault::Unterminated;
        // 'u' yields 0 here as well and goes on to the tests below.
        if (const char simple = simpleEscape(p[1]); simple != 0) {
            out.push_back(simple);
            p += 2;
            continue;
        }
        if (p[1] != 'u') return JsonStringFault::BadEscape;
        const int u = unicodeEscape(p, end);
        if (u < 0) return JsonStringFault::BadUnicodeEscape;
        p += 6;
        char32_t cp = static_cast<char32_t>(u);
        if (u >= 0xD800 && u < 0xDC00) {
            // Only a directly following low-surrogate escape completes the pair; otherwise the
            // high escape alone becomes U+FFFD and what follows is read on its own.
            const int low = unicodeEscape(p, end);
            if (low >= 0xDC00 && low < 0xE000) {
                // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                p += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u < 0xE000) {
            cp = 0xFFFD;
        }
        // By now cp is no surrogate and at most U+10FFFF, as encodeUtf8 requires, so four bytes
        // are enough.
        char enc[4];
        out.append(enc, encodeUtf8(enc, cp));
    }
}

// The template body is in this file, so a further string type needs its own instantiation here to
// link.
template JsonStringFault readJsonString(const unsigned char*&, const unsigned char*, std::string&);
template JsonStringFault readJsonString(const unsigned char*&, const unsigned char*,
                                        std::pmr::string&);

}  // namespace tapcat::text
