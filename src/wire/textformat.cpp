// The one-line text form's pieces that do not depend on a message type: escaping, and showing
// the unknown-field store field by field, the way the reference protocol-buffer library shows
// fields it cannot name.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "text/hex.hpp"
#include "wire/codec.hpp"
#include "wire/wire.hpp"

namespace tapcat::wire {

void AppendEscaped(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\\':
                out += "\\\\";
                break;
            default: {
                const auto b = static_cast<unsigned char>(c);
                if (b < 0x20 || b >= 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", b);
                    out += buf;
                } else {
                    out += c;
                }
            }
        }
    }
}

namespace {

// How deep the text form looks into length-delimited unknown fields for an embedded message.
constexpr int kUnknownRecursionBudget = 10;

// ReadVarint by offset into text; either failure just ends what the text form shows.
bool ReadVarint64(std::string_view s, std::size_t& pos, uint64_t& out) {
    const auto* begin = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* p = begin + pos;
    Failure ignored;
    if (!ReadVarint(p, begin + s.size(), out, ignored)) return false;
    pos = static_cast<std::size_t>(p - begin);
    return true;
}

// Whether `s` reads as a complete, strictly well-formed sequence of fields: no field number 0,
// groups closed by the end key of their own number and nested at most `budget` deep, lengths
// below 2^31. Only then is a length-delimited unknown field shown as an embedded message.
bool ParsesAsFields(std::string_view s, std::size_t& pos, int budget, int64_t groupNumber) {
    for (;;) {
        if (pos == s.size()) return groupNumber < 0;
        uint64_t key;
        if (!ReadVarint64(s, pos, key)) return false;
        const auto tag = static_cast<uint32_t>(key);
        const uint32_t number = tag >> 3;
        if (number == 0) return false;
        switch (tag & 7) {
            case kVarint: {
                uint64_t ignored;
                if (!ReadVarint64(s, pos, ignored)) return false;
                break;
            }
            case kFixed64:
                if (s.size() - pos < 8) return false;
                pos += 8;
                break;
            case kLengthDelimited: {
                uint64_t raw;
                if (!ReadVarint64(s, pos, raw)) return false;
                const auto length = static_cast<uint32_t>(raw);
                if (length > 0x7fffffffu || s.size() - pos < length) return false;
                pos += length;
                break;
            }
            case kStartGroup:
                if (budget <= 0) return false;
                if (!ParsesAsFields(s, pos, budget - 1, number)) return false;
                break;
            case kEndGroup:
                return groupNumber >= 0 && number == static_cast<uint64_t>(groupNumber);
            case kFixed32:
                if (s.size() - pos < 4) return false;
                pos += 4;
                break;
            default:
                return false;
        }
    }
}

bool ParsesAsMessage(std::string_view s, int budget) {
    std::size_t pos = 0;
    return ParsesAsFields(s, pos, budget, -1);
}

void AppendFixed(std::string_view s, std::size_t pos, int bytes, std::string& out) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && pos + i < s.size(); ++i) {
        v |= static_cast<uint64_t>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
    }
    char buf[2 + 16] = {'0', 'x'};
    out.append(buf, static_cast<std::size_t>(text::writeHexDigits(buf + 2, v, 2 * bytes) - buf));
}

// Groups are followed with a counter, not by recursion, so any nesting depth is safe; only an
// embedded message recurses, and that at most kUnknownRecursionBudget levels.
void AppendFields(std::string_view s, int budget, std::string& out) {
    std::size_t pos = 0;
    int64_t depth = 0;
    while (pos < s.size()) {
        uint64_t key;
        if (!ReadVarint64(s, pos, key)) return;
        const std::string number =
            std::to_string(static_cast<int32_t>(static_cast<uint32_t>(key >> 3)));
        switch (key & 7) {
            case kVarint: {
                uint64_t v;
                if (!ReadVarint64(s, pos, v)) return;
                out += number + ": " + std::to_string(v) + " ";
                break;
            }
            case kFixed64:
            case kFixed32: {
                const int bytes = (key & 7) == kFixed64 ? 8 : 4;
                out += number + ": ";
                AppendFixed(s, pos, bytes, out);
                out += ' ';
                pos += bytes;
                break;
            }
            case kLengthDelimited: {
                uint64_t length;
                if (!ReadVarint64(s, pos, length) || length > s.size() - pos) return;
                const std::string_view value = s.substr(pos, length);
                pos += length;
                const int64_t left = budget - depth;
                if (!value.empty() && left > 0 && ParsesAsMessage(value, static_cast<int>(left))) {
                    out += number + " { ";
                    AppendFields(value, static_cast<int>(left) - 1, out);
                    out += "} ";
                } else {
                    out += number + ": \"";
                    AppendEscaped(value, out);
                    out += "\" ";
                }
                break;
            }
            case kStartGroup:
                out += number + " { ";
                ++depth;
                break;
            case kEndGroup:
                if (depth > 0) {
                    out += "} ";
                    --depth;
                }
                break;
            default:
                return;
        }
    }
}

}  // namespace

void AppendUnknownText(std::string_view bytes, std::string& out) {
    AppendFields(bytes, kUnknownRecursionBudget, out);
}

}  // namespace tapcat::wire
