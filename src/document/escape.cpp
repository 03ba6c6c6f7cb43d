#include "document/escape.hpp"

#include <bit>
#include <cstring>

#include "document/output.hpp"
#include "text/utf8.hpp"

namespace tapcat::document {

template <Invalid I>
[[gnu::noinline]] char* writeLongString(char* d, std::string_view s) {
    constexpr std::size_t kChunk = text::kScanChunk;
    const char* p = s.data();
    const char* const end = p + s.size();
    *d++ = '"';
    while (p != end) {
        // Store a chunk on trust, then keep the part of it before the first byte to escape. The
        // last part of the string is gathered without reading past its end.
        const auto left = static_cast<std::size_t>(end - p);
        const bool whole = left >= kChunk;
        const text::Chunk c = whole ? text::loadChunk(p) : text::loadPartialChunk(p, left);
        text::storeChunk(d, c);
        unsigned mask = text::stopMask<text::Stops::Write>(c);
        if (!whole) mask &= (1u << left) - 1;  // the zeros past the end are no stops
        if (mask == 0) {
            const std::size_t k = whole ? kChunk : left;
            p += k;
            d += k;
            continue;
        }
        const auto k = static_cast<std::size_t>(std::countr_zero(mask));
        p += k;
        d += k;
        const auto c0 = static_cast<unsigned char>(*p);
        if (c0 < 0x80) {
            const Escape& e = kEscapes[c0];
            std::memcpy(d, e.text, 8);
            d += e.size;
            ++p;
            continue;
        }
        char32_t cp;
        const std::size_t n = text::decodeUtf8(reinterpret_cast<const unsigned char*>(p),
                                               reinterpret_cast<const unsigned char*>(end), cp);
        if (n == 0) {
            if constexpr (I == Invalid::Escape) {
                d = put(d, "\\ufffd");
            } else {
                d = put(d, text::kReplacementUtf8);
            }
            ++p;
        } else if (cp == 0x2028 || cp == 0x2029) {
            // Valid JSON, but line terminators to some readers of the text.
            d = put(d, cp == 0x2028 ? "\\u2028" : "\\u2029");
            p += n;
        } else {
            // Two to four bytes, all within the string: the first two and the last two.
            std::memcpy(d, p, 2);
            std::memcpy(d + n - 2, p + n - 2, 2);
            d += n;
            p += n;
        }
    }
    *d++ = '"';
    return d;
}

template char* writeLongString<Invalid::Escape>(char*, std::string_view);
template char* writeLongString<Invalid::Replace>(char*, std::string_view);

}  // namespace tapcat::document
