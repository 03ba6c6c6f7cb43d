#include "wire/enums.hpp"

#include <charconv>
#include <cstdio>

namespace tapcat::wire {

std::optional<std::string_view> EnumInfo::NameOf(int32_t number) const {
    auto it = std::lower_bound(byNumber.begin(), byNumber.end(), number,
                               [](const EnumMember& m, int32_t n) { return m.number < n; });
    if (it == byNumber.end() || it->number != number) return std::nullopt;
    return it->name;
}

std::optional<int32_t> EnumInfo::ValueOf(std::string_view name) const {
    auto it = std::lower_bound(byName.begin(), byName.end(), name,
                               [](const EnumMember& m, std::string_view n) { return m.name < n; });
    if (it == byName.end() || it->name != name) return std::nullopt;
    return it->number;
}

std::string EnumString(const EnumInfo& info, int32_t number) {
    if (auto name = info.NameOf(number)) return std::string(*name);
    return std::to_string(number);
}

namespace {

bool IsJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view TrimJSONSpace(std::string_view s) {
    while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte there does not
// begin a valid (shortest-form, non-surrogate, at most U+10FFFF) sequence.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& rune) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    std::size_t n;
    char32_t r;
    char32_t min;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2, r = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3, r = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4, r = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        r = (r << 6) | (b & 0x3f);
    }
    if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
    rune = r;
    return n;
}

void AppendUTF8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xc0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xe0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    }
}

void AppendHexEscape(std::string& out, const char* prefix, uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
}

// A double-quoted text with backslash escapes, printable characters kept as they are.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t r;
        const std::size_t n = DecodeRune(s, i, r);
        if (n == 0) {
            AppendHexEscape(out, "\\x", static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        i += n;
        switch (r) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (r < 0x20 || r == 0x7f) {
            AppendHexEscape(out, "\\x", r, 2);
        } else if (r >= 0x80 && r < 0xa0) {
            AppendHexEscape(out, "\\u", r, 4);
        } else {
            AppendUTF8(out, r);
        }
    }
    out += '"';
    return out;
}

// Between backquotes when the text holds neither a backquote nor a control character;
// otherwise quoted with escapes.
std::string QuoteRaw(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '`' || b < 0x20 || b == 0x7f) return Quote(s);
    }
    std::string out(1, '`');
    out.append(s);
    out += '`';
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a complete JSON string value (trailing white space allowed). Invalid UTF-8 and lone
// surrogates become U+FFFD, as JSON readers commonly do.
std::optional<std::string> ReadJSONString(std::string_view json) {
    std::string out;
    std::size_t i = 1;  // json[0] is the opening quotation mark
    for (;;) {
        if (i >= json.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(json[i]);
        if (b == '"') {
            ++i;
            break;
        }
        if (b < 0x20) return std::nullopt;
        if (b != '\\') {
            char32_t r;
            const std::size_t n = DecodeRune(json, i, r);
            if (n == 0) {
                AppendUTF8(out, 0xfffd);
                ++i;
            } else {
                out.append(json.substr(i, n));
                i += n;
            }
            continue;
        }
        if (++i >= json.size()) return std::nullopt;
        const char e = json[i++];
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto read4 = [&](char32_t& v) {
                    if (i + 4 > json.size()) return false;
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int d = HexDigit(json[i + k]);
                        if (d < 0) return false;
                        v = v * 16 + static_cast<char32_t>(d);
                    }
                    i += 4;
                    return true;
                };
                char32_t r;
                if (!read4(r)) return std::nullopt;
                if (r >= 0xd800 && r < 0xdc00 && i + 1 < json.size() && json[i] == '\\' &&
                    json[i + 1] == 'u') {
                    const std::size_t save = i;
                    i += 2;
                    char32_t lo;
                    if (!read4(lo)) return std::nullopt;
                    if (lo >= 0xdc00 && lo < 0xe000) {
                        r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
                    } else {
                        i = save;  // the second escape stands on its own
                        r = 0xfffd;
                    }
                } else if (r >= 0xd800 && r < 0xe000) {
                    r = 0xfffd;
                }
                AppendUTF8(out, r);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    if (!TrimJSONSpace(json.substr(i)).empty()) return std::nullopt;
    return out;
}

// A JSON integer literal that fits a signed 32-bit number; JSON null reads as 0.
std::optional<int32_t> ReadJSONInt32(std::string_view json) {
    const std::string_view s = TrimJSONSpace(json);
    if (s == "null") return 0;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '0') {
        if (i + 1 != s.size()) return std::nullopt;
    } else {
        for (std::size_t k = i; k < s.size(); ++k) {
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        }
    }
    int32_t value;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<int32_t> UnmarshalJSONEnum(const EnumInfo& info, std::string_view json) {
    if (!json.empty() && json.front() == '"') {
        if (auto name = ReadJSONString(json)) {
            if (auto number = info.ValueOf(*name)) return *number;
            return Error{"unrecognized enum " + std::string(info.fullName) + " value " +
                         Quote(*name)};
        }
    } else if (auto number = ReadJSONInt32(json)) {
        return *number;
    }
    return Error{"cannot unmarshal " + QuoteRaw(json) + " into enum " + std::string(info.fullName)};
}

}  // namespace tapcat::wire
