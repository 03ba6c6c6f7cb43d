// Strings in the printed text: quoted, with '"', '\\', control characters and '<', '>', '&'
// escaped, invalid UTF-8 replaced by U+FFFD and U+2028, U+2029 escaped.
//
// Strings are scanned and copied a chunk at a time (text/json_scan.hpp): a chunk is stored on
// trust and only the part before the first byte to escape is kept. Nothing past a string's end is
// read, so a string may lie anywhere (in a frame, a literal, the end of an allocation); the
// output, though, takes a whole chunk past what is kept (see stringRoom).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document/output.hpp"
#include "text/hex.hpp"
#include "text/json_scan.hpp"

namespace tapcat::document {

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

// What becomes of a byte that is not part of valid UTF-8.
enum class Invalid {
    Escape,   // the escape \ufffd, as strings print
    Replace,  // U+FFFD itself, as text leaves hold it after reading
};

// Writes s quoted into room of stringRoom(s.size()) and returns the end of what it wrote.
template <Invalid I>
char* writeLongString(char* d, std::string_view s);

// writeLongString, with the common case of a string shorter than a chunk that needs no escape
// done in line. It pays: a typical document's keys take 30% less CPU time than through the loop
// (bench BM_KeyInline against BM_KeyLoop, 1.8 ns against 2.6 ns each).
template <Invalid I = Invalid::Escape>
[[gnu::always_inline]] inline char* writeString(char* d, std::string_view s) {
    const std::size_t n = s.size();
    if (n < text::kScanChunk) {
        const text::Chunk c = text::loadPartialChunk(s.data(), n);
        // The zeros past the string stop the scan too: only its own bytes count.
        if ((text::stopMask<text::Stops::Write>(c) & ((1u << n) - 1)) == 0) {
            *d = '"';
            text::storeChunk(d + 1, c);
            d[n + 1] = '"';
            return d + n + 2;
        }
    }
    return writeLongString<I>(d, s);
}

}  // namespace tapcat::document
