#include "document/escape.hpp"

#include <bit>
#include <cstring>

#include "document/output.hpp"
#include "text/utf8.hpp"

namespace tapcat::document {

[[gnu::noinline]] char* writeLongString(char* d, std::string_view s) {
    constexpr std::size_t kChunk = text::kScanChunk;
    const char* p = s.data();
    const char* const end = p + s.size();
    *d++ = '"';
    while (p < end) {
        // Copy a chunk on trust, then keep the part of it before the first byte to escape.
        text::copyChunk(d, p);
        unsigned mask = text::stopMask<text::Stops::Write>(p);
        const auto left = static_cast<std::size_t>(end - p);
        if (left < kChunk) mask &= (1u << left) - 1;
        if (mask == 0) {
            const std::size_t k = left < kChunk ? left : kChunk;
            p += k;
            d += k;
            continue;
        }
        const auto k = static_cast<std::size_t>(std::countr_zero(mask));
        p += k;
        d += k;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            const Escape& e = kEscapes[c];
            std::memcpy(d, e.text, 8);
            d += e.size;
            ++p;
            continue;
        }
        char32_t cp;
        const std::size_t n = text::decodeUtf8(reinterpret_cast<const unsigned char*>(p),
                                               reinterpret_cast<const unsigned char*>(end), cp);
        if (n == 0) {
            d = put(d, "\\ufffd");
            ++p;
        } else if (cp == 0x2028 || cp == 0x2029) {
            // Valid JSON, but line terminators to some readers of the text.
            d = put(d, cp == 0x2028 ? "\\u2028" : "\\u2029");
            p += n;
        } else {
            std::memcpy(d, p, 4);  // within the padding past the end
            d += n;
            p += n;
        }
    }
    *d++ = '"';
    return d;
}

}  // namespace tapcat::document
