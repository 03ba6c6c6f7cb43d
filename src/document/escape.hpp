// Strings in the printed text: quoted, with '"', '\\', control characters and '<', '>', '&'
// escaped, invalid UTF-8 replaced by U+FFFD and U+2028, U+2029 escaped.
//
// Strings and keys are stored by the arena padded to whole words, so they are scanned and copied a
// chunk at a time (text/json_scan.hpp): a chunk is copied on trust and only the part before the
// first byte to escape is kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document/output.hpp"
#include "text/hex.hpp"
#include "text/json_scan.hpp"

namespace tapcat::document {

static_assert(text::kScanChunk <= kStringPadding);

// What each byte below 0x80 becomes inside a string: itself, or its escape. Eight bytes per entry
// so that an entry is copied as one word.
struct Escape {
    char text[8];
    std::uint8_t size;
};

inline constexpr auto kEscapes = [] {
    std::array<Escape, 128> t{};
    for (int c = 0; c < 128; ++c) {
        Escape& e = t[c];
        const auto two = [&](char x) {
            e.text[0] = '\\';
            e.text[1] = x;
            e.size = 2;
        };
        switch (c) {
            case '"':
                two('"');
                break;
            case '\\':
                two('\\');
                break;
            case '\b':
                two('b');
                break;
            case '\f':
                two('f');
                break;
            case '\n':
                two('n');
                break;
            case '\r':
                two('r');
                break;
            case '\t':
                two('t');
                break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    const char* u = "\\u00";
                    for (int i = 0; i < 4; ++i) e.text[i] = u[i];
                    e.text[4] = text::kHexDigits[c >> 4];
                    e.text[5] = text::kHexDigits[c & 0xF];
                    e.size = 6;
                } else {
                    e.text[0] = static_cast<char>(c);
                    e.size = 1;
                }
        }
    }
    return t;
}();

// The most a string of n bytes takes quoted: no byte becomes more than six characters, and a
// chunk may be stored whole past the last character.
constexpr std::size_t stringRoom(std::size_t n) {
    return 6 * n + 2 + text::kScanChunk;
}

// Writes s quoted into room of stringRoom(s.size()) and returns the end of what it wrote. s must
// be stored by the arena, readable kStringPadding bytes past its end.
char* writeLongString(char* d, std::string_view s);

// writeLongString, with the common case of a string that fits one chunk and needs no escape
// done in line. It pays: a typical document's keys take 30% less CPU time than through the loop
// (bench BM_KeyInline against BM_KeyLoop, 1.8 ns against 2.6 ns each).
[[gnu::always_inline]] inline char* writeString(char* d, std::string_view s) {
    const std::size_t n = s.size();
    if (n < text::kScanChunk) {
        const unsigned mask = text::stopMask<text::Stops::Write>(s.data()) & ((1u << n) - 1);
        if (mask == 0) {
            *d = '"';
            text::copyChunk(d + 1, s.data());
            d[n + 1] = '"';
            return d + n + 2;
        }
    }
    return writeLongString(d, s);
}

}  // namespace tapcat::document
