// The order of keys in printed JSON: by unsigned bytes, a key that is a prefix of another first.
// The printer sorts by it, and the direct writers fix their key order by it when built.
#pragma once

#include <cstddef>
#include <string_view>

namespace tapcat::text {

// Negative, zero or positive as a orders before, equal to or after b. Keys are short: a plain
// loop beats a call.
constexpr int compareKeys(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool keyBefore(std::string_view a, std::string_view b) {
    return compareKeys(a, b) < 0;
}

// Whether a key can be printed as it is, with no character to escape: letters, digits and '_'.
constexpr bool isPlainKey(std::string_view key) {
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace tapcat::text
