// The one rule for "valid UTF-8" that every writer of text shares: a valid sequence is the
// shortest encoding of a code point no greater than U+10FFFF that is not a surrogate. A byte that
// does not start such a sequence (a stray continuation byte, a lead byte cut short by the end or
// by a byte that does not continue it, an overlong or surrogate form) is one invalid byte on its
// own: the caller replaces it and decoding goes on at the very next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tapcat::text {

// U+FFFD in UTF-8, the replacement for each invalid byte.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes the character that starts at p (p < end). Returns the length of the valid sequence
// (1 to 4) and stores its code point in cp, or returns 0 when the byte at p is invalid (cp is then
// left unspecified). Never reads at or past end.
inline std::size_t decodeUtf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
    const unsigned b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
    if (b0 < 0xC2) return 0;  // continuation byte, or the overlong leads C0 and C1
    if (b0 < 0xE0) {
        if (avail < 2 || !cont(p[1])) return 0;
        cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xF5) return 0;  // would be above U+10FFFF
    // Three- and four-byte forms. The second byte's range is narrower than 80..BF where the full
    // range would admit overlongs (E0: A0..BF, F0: 90..BF), surrogates (ED: 80..9F) or code
    // points above U+10FFFF (F4: 80..8F).
    const std::size_t len = b0 < 0xF0 ? 3 : 4;
    if (avail < len) return 0;
    const unsigned b1 = p[1];
    const unsigned lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(p[2])) return 0;
    if (len == 3) {
        cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (!cont(p[3])) return 0;
    cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
}

// True when every byte of s belongs to a valid sequence.
bool isValidUtf8(std::string_view s);

// Appends s to out with every invalid byte replaced by U+FFFD (three bytes each). A string that is
// already valid is appended in one copy.
void appendValidUtf8(std::string& out, std::string_view s);

// Writes the UTF-8 encoding of cp (at most U+10FFFF, not a surrogate) to dst, which must have room
// for 4 bytes, and returns its length.
inline std::size_t encodeUtf8(char* dst, char32_t cp) {
    if (cp < 0x80) {
        dst[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        dst[0] = static_cast<char>(0xC0 | (cp >> 6));
        dst[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        dst[0] = static_cast<char>(0xE0 | (cp >> 12));
        dst[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        dst[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    dst[0] = static_cast<char>(0xF0 | (cp >> 18));
    dst[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    dst[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    dst[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace tapcat::text
