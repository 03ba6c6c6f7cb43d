#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tapcat::text {

namespace {

// Index of the first byte that is not part of a valid sequence, or s.size().
std::size_t validPrefix(std::string_view s) {
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = begin + s.size();
    const auto* p = begin;
    // Text is mostly ASCII: pass eight bytes at a time while none has its high bit set.
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if ((w & 0x8080808080808080) != 0) break;
        p += 8;
    }
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t cp;
        const std::size_t n = decodeUtf8(p, end, cp);
        if (n == 0) break;
        p += n;
    }
    return static_cast<std::size_t>(p - begin);
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    return validPrefix(s) == s.size();
}

void appendValidUtf8(std::string& out, std::string_view s) {
    std::size_t good = validPrefix(s);
    if (good == s.size()) {
        out.append(s);
        return;
    }
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = begin + s.size();
    const auto* p = begin + good;
    const auto* run = begin;  // start of the valid bytes not yet copied
    while (p != end) {
        char32_t cp;
        const std::size_t n = *p < 0x80 ? 1 : decodeUtf8(p, end, cp);
        if (n != 0) {
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out.append(kReplacementUtf8);
        ++p;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

}  // namespace tapcat::text
