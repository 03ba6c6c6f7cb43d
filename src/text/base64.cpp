#include "text/base64.hpp"

namespace tapcat::text {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

char* writeBase64(char* dst, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3) {
        const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = kAlphabet[(v >> 6) & 0x3F];
        *dst++ = kAlphabet[v & 0x3F];
    }
    if (n == 1) {
        const unsigned v = unsigned{p[0]} << 16;
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = '=';
        *dst++ = '=';
    } else if (n == 2) {
        const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8);
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 0x3F];
        *dst++ = kAlphabet[(v >> 6) & 0x3F];
        *dst++ = '=';
    }
    return dst;
}

void appendBase64(std::string& out, std::string_view bytes) {
    const std::size_t old = out.size();
    out.resize(old + base64Size(bytes.size()));
    writeBase64(out.data() + old, bytes);
}

}  // namespace tapcat::text
