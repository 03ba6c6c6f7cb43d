#include "fulldnsmessage/json.hpp"

#include <charconv>
#include <cstring>

#include "fulldnsmessage/net.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tapcat::fulldnsmessage {

namespace {

// Enough for the 20 digits and the sign of any 64-bit value.
constexpr std::size_t kNumberScratch = 32;

constexpr char kUpperHex[] = "0123456789ABCDEF";

template <class Int>
void writeNumberMember(std::string& buf, std::string_view key, Int v) {
    char scratch[kNumberScratch];
    char* end = std::to_chars(scratch, scratch + sizeof scratch, v).ptr;
    *end++ = ',';
    JSONWriteKey(buf, key);
    buf.append(scratch, static_cast<std::size_t>(end - scratch));
}

char* writeUnit(char* d, unsigned unit) {
    d[0] = '\\';
    d[1] = 'u';
    d[2] = kUpperHex[(unit >> 12) & 0xF];
    d[3] = kUpperHex[(unit >> 8) & 0xF];
    d[4] = kUpperHex[(unit >> 4) & 0xF];
    d[5] = kUpperHex[unit & 0xF];
    return d + 6;
}

// True when the byte can be copied as it is: 0x20 to 0x7F, but not " or \.
bool plain(unsigned char c) {
    return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\';
}

// Writes the escaped text of [p, end) from the first byte on to d, which has room for six
// characters per byte (the most any byte needs: an invalid one becomes \uFFFD, and a four-byte
// sequence becomes twelve), and returns the end of what it wrote.
char* walk(char* d, const unsigned char* p, const unsigned char* end) {
    while (p != end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            if (plain(c)) {
                *d++ = static_cast<char>(c);
            } else if (c == '"' || c == '\\') {
                *d++ = '\\';
                *d++ = static_cast<char>(c);
            } else if (c == '\n') {
                *d++ = '\\';
                *d++ = 'n';
            } else if (c == '\r') {
                *d++ = '\\';
                *d++ = 'r';
            } else if (c == '\t') {
                *d++ = '\\';
                *d++ = 't';
            } else {
                d = writeUnit(d, c);
            }
            continue;
        }
        char32_t cp;
        const std::size_t n = text::decodeUtf8(p, end, cp);
        if (n == 0) {
            d = writeUnit(d, 0xFFFD);
            ++p;
            continue;
        }
        p += n;
        if (cp <= 0xFFFF) {
            d = writeUnit(d, cp);
        } else {
            d = writeUnit(d, 0xD800 + ((cp - 0x10000) >> 10));
            d = writeUnit(d, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return d;
}

// Appends a quotation mark, text that needs no escaping, a quotation mark and a comma.
void appendQuotedPlain(std::string& buf, std::string_view key, std::string_view text) {
    JSONWriteKey(buf, key);
    const std::size_t old = buf.size();
    buf.resize(old + text.size() + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    std::memcpy(d, text.data(), text.size());
    d += text.size();
    d[0] = '"';
    d[1] = ',';
}

}  // namespace

void JSONWriteKey(std::string& buf, std::string_view key) {
    const std::size_t old = buf.size();
    buf.resize(old + key.size() + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    std::memcpy(d, key.data(), key.size());
    d += key.size();
    d[0] = '"';
    d[1] = ':';
}

void JSONWriteUint32(std::string& buf, std::string_view key, std::uint32_t v) {
    writeNumberMember(buf, key, v);
}

void JSONWriteUint64(std::string& buf, std::string_view key, std::uint64_t v) {
    writeNumberMember(buf, key, v);
}

void JSONWriteInt64(std::string& buf, std::string_view key, std::int64_t v) {
    writeNumberMember(buf, key, v);
}

void JSONWriteBareInt64(std::string& buf, std::int64_t v) {
    char scratch[kNumberScratch];
    buf.append(scratch, static_cast<std::size_t>(
                            std::to_chars(scratch, scratch + sizeof scratch, v).ptr - scratch));
}

void JSONWriteBool(std::string& buf, std::string_view key, bool v) {
    JSONWriteKey(buf, key);
    buf.append(v ? "true," : "false,");
}

void JSONWriteBytes(std::string& buf, std::string_view key, std::string_view bytes) {
    JSONWriteKey(buf, key);
    buf.push_back('"');
    JSONWriteEscapedBytes(buf, bytes);
    buf.append("\",");
}

void JSONWriteHex(std::string& buf, std::string_view key, std::string_view bytes) {
    JSONWriteKey(buf, key);
    const std::size_t old = buf.size();
    buf.resize(old + 2 * bytes.size() + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    d = text::writeHex(d, bytes);
    d[0] = '"';
    d[1] = ',';
}

void JSONWriteID(std::string& buf, std::string_view key, std::string_view bytes) {
    // The digits need no escaping, so they go straight into the buffer: no scratch area, and no
    // allocation for long identifiers either.
    JSONWriteKey(buf, key);
    const std::size_t dashes = bytes.size() == 16 ? 4 : 0;
    const std::size_t old = buf.size();
    buf.resize(old + 2 * bytes.size() + dashes + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    if (dashes != 0) {
        static constexpr std::size_t kGroups[] = {4, 2, 2, 2, 6};  // bytes per dash-separated group
        std::size_t at = 0;
        for (std::size_t g = 0; g < 5; ++g) {
            if (g > 0) *d++ = '-';
            d = text::writeHex(d, bytes.substr(at, kGroups[g]));
            at += kGroups[g];
        }
    } else {
        d = text::writeHex(d, bytes);
    }
    d[0] = '"';
    d[1] = ',';
}

void JSONWriteIP(std::string& buf, std::string_view key, std::string_view addr) {
    // Address text is plain ASCII without quotation marks or backslashes, so its escaped text is
    // the text itself. The "?" form of a long byte string goes straight into the buffer.
    if (addr.size() != 0 && addr.size() != 4 && addr.size() != 16) {
        JSONWriteKey(buf, key);
        const std::size_t old = buf.size();
        buf.resize(old + 2 * addr.size() + 4);
        char* d = buf.data() + old;
        *d++ = '"';
        *d++ = '?';
        d = text::writeHex(d, addr);
        d[0] = '"';
        d[1] = ',';
        return;
    }
    char scratch[kIPScratchSize];
    std::string unused;
    appendQuotedPlain(buf, key, IPToString(addr, scratch, unused));
}

void JSONWriteEscapedBytes(std::string& buf, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    const auto* q = p;
    while (q != end && plain(*q)) ++q;
    if (q == end) {
        buf.append(bytes);
        return;
    }
    // Walk the whole string, from its first byte.
    const std::size_t old = buf.size();
    buf.resize(old + 6 * bytes.size());
    char* d = walk(buf.data() + old, p, end);
    buf.resize(static_cast<std::size_t>(d - buf.data()));
}

void writeUTF16Single(std::string& buf, std::uint16_t unit) {
    char u[6];
    writeUnit(u, unit);
    buf.append(u, 6);
}

void JSONTrimComma(std::string& buf) {
    if (!buf.empty() && buf.back() == ',') buf.pop_back();
}

}  // namespace tapcat::fulldnsmessage
