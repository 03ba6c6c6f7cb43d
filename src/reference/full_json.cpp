#include "reference/full_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fulldnsmessage/form.hpp"
#include "fulldnsmessage/model.hpp"
#include "fulldnsmessage/net.hpp"
#include "fulldnsmessage/schema.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"
#include "wire/fields.hpp"

namespace tapcat::fulldnsmessage {

namespace {

// Enough for the 20 digits and the sign of any 64-bit value.
constexpr std::size_t kNumberScratch = 32;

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
    return text::writeHexDigits(d + 2, unit, 4, text::kUpperHexDigits);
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

namespace {

// The key, then quoted text that needs no escaping (hex digits, identifiers, address text),
// which `write` puts straight into the buffer in at most `room` bytes, and a comma: no scratch
// area, and no allocation for long values either.
template <class Write>
void writePlainMember(std::string& buf, std::string_view key, std::size_t room, Write write) {
    JSONWriteKey(buf, key);
    const std::size_t old = buf.size();
    buf.resize(old + room + 3);
    char* d = buf.data() + old;
    *d++ = '"';
    d = write(d);
    d[0] = '"';
    d[1] = ',';
    buf.resize(static_cast<std::size_t>(d + 2 - buf.data()));
}

}  // namespace

void JSONWriteHex(std::string& buf, std::string_view key, std::string_view bytes) {
    writePlainMember(buf, key, 2 * bytes.size(), [&](char* d) { return text::writeHex(d, bytes); });
}

void JSONWriteID(std::string& buf, std::string_view key, std::string_view bytes) {
    writePlainMember(buf, key, text::idTextSize(bytes.size()),
                     [&](char* d) { return text::writeIdText(d, bytes); });
}

void JSONWriteIP(std::string& buf, std::string_view key, std::string_view addr) {
    // Address text is plain ASCII without quotation marks or backslashes: its escaped text is
    // the text itself.
    writePlainMember(buf, key, IPTextRoom(addr.size()), [&](char* d) { return IPText(d, addr); });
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

namespace {

// The key and an array of v's elements, each written by `element` and followed by a comma,
// the last comma trimmed.
template <class List, class Element>
void writeArray(std::string& buf, std::string_view key, const List& v, Element element) {
    JSONWriteKey(buf, key);
    buf.push_back('[');
    for (const auto& e : v) {
        element(e);
        buf.push_back(',');
    }
    JSONTrimComma(buf);
    buf.append("],");
}

using form::How;
using form::When;

template <class Form, class M>
void writeMembers(std::string& buf, const M& m, std::int32_t leftOut);

// The form's object of m: '{', its members, '}'.
template <class Form, class M>
void writeObject(std::string& buf, const M& m, std::int32_t leftOut = 0) {
    buf.push_back('{');
    writeMembers<Form>(buf, m, leftOut);
    JSONTrimComma(buf);  // an object without members is just {}
    buf.push_back('}');
}

template <class T>
void writeNumber(std::string& buf, std::string_view key, T v) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        JSONWriteUint32(buf, key, v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        JSONWriteUint64(buf, key, v);
    } else {
        static_assert(std::is_same_v<T, std::int64_t>);
        JSONWriteInt64(buf, key, v);
    }
}

// The member of row I with its value, and a comma; the list kinds close with "]," or "},".
template <class Form, std::size_t I, class T>
void writeValue(std::string& buf, const T& v) {
    constexpr auto row = form::kRow<Form, I>;
    using Nested = form::NestedOf<Form, I>;
    if constexpr (row.how == How::kNumber) {
        writeNumber(buf, row.key, v);
    } else if constexpr (row.how == How::kEnum) {
        JSONWriteUint32(buf, row.key, form::enumBits(v));
    } else if constexpr (row.how == How::kBool) {
        JSONWriteBool(buf, row.key, v);
    } else if constexpr (row.how == How::kText) {
        JSONWriteBytes(buf, row.key, wire::BytesOf(v));
    } else if constexpr (row.how == How::kHex) {
        JSONWriteHex(buf, row.key, wire::BytesOf(v));
    } else if constexpr (row.how == How::kId) {
        JSONWriteID(buf, row.key, wire::BytesOf(v));
    } else if constexpr (row.how == How::kAddress) {
        JSONWriteIP(buf, row.key, wire::BytesOf(v));
    } else if constexpr (row.how == How::kDeviceId) {
        const std::string_view id = wire::BytesOf(v);
        if (form::isBinaryDeviceId(id)) {
            JSONWriteHex(buf, row.key, id);
        } else {
            JSONWriteBytes(buf, row.key, id);
        }
    } else if constexpr (row.how == How::kObject) {
        JSONWriteKey(buf, row.key);
        writeObject<Nested>(buf, v);
        buf.push_back(',');
    } else if constexpr (row.how == How::kObjects) {
        writeArray(buf, row.key, v, [&](const auto& e) { writeObject<Nested>(buf, e); });
    } else if constexpr (row.how == How::kTexts) {
        writeArray(buf, row.key, v, [&](const auto& e) {
            buf.push_back('"');
            JSONWriteEscapedBytes(buf, wire::BytesOf(e));
            buf.push_back('"');
        });
    } else if constexpr (row.how == How::kNumbers) {
        writeArray(buf, row.key, v, [&](std::int64_t e) { JSONWriteBareInt64(buf, e); });
    } else if constexpr (row.how == How::kKeyed) {
        // A name that occurs twice is written twice, and the reader keeps the later one.
        constexpr std::size_t name = form::rowWith<Nested>(How::kName);
        constexpr std::size_t value = form::rowWith<Nested>(How::kObject);
        JSONWriteKey(buf, row.key);
        buf.push_back('{');
        for (const auto& e : v) {
            buf.push_back('"');
            JSONWriteEscapedBytes(buf, wire::BytesOf(form::fieldOf<Nested, name>(e)));
            buf.append("\":");
            writeObject<form::NestedOf<Nested, value>>(buf, form::fieldOf<Nested, value>(e));
            buf.push_back(',');
        }
        JSONTrimComma(buf);
        buf.append("},");
    } else {
        static_assert(row.how != How::kName, "a name row belongs to the element of a keyed row");
    }
}

// Every member of m in row order, each followed by a comma; the field numbered `leftOut` is left
// out.
template <class Form, class M>
void writeMembers(std::string& buf, const M& m, std::int32_t leftOut) {
    form::forEachRow<Form>([&]<std::size_t I>() {
        constexpr auto row = form::kRow<Form, I>;
        if constexpr (row.how != How::kNone) {
            if (row.field.number == leftOut) return;
            const auto& v = form::fieldOf<Form, I>(m);
            if constexpr (row.when == When::kNonEmpty) {
                if (form::isEmpty(v)) return;
            }
            writeValue<Form, I>(buf, v);
        }
    });
}

}  // namespace

std::string SerializeToJSON(const FullPBDNSMessage& msg, std::string buf, bool trace) {
    writeObject<form::Message>(buf, msg, trace ? 0 : form::F::trace.number);
    return buf;
}

}  // namespace tapcat::fulldnsmessage
