/*
 * Maps enumeration numbers to names and back by binary search over the two sorted tables an
 * EnumInfo refers to, and reads JSON values into numbers. The first byte of a JSON value picks the
 * route: an opening quote leads through the string reader to the name table, anything else to the
 * integer reader, which does not consult the tables, so unlisted numbers pass. The helpers signal
 * failure with an empty optional, which UnmarshalJSONEnum turns into error text.
 */
#include "wire/enums.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "text/json_read.hpp"
#include "text/quote.hpp"

namespace tapcat::wire {

std::optional<std::string_view> EnumInfo::NameOf(int32_t number) const {
    // Relies on byNumber being ascending. If members share a number, the first one in the table
    // supplies the name.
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

std::string_view TrimJSONSpace(std::string_view s) {
    while (!s.empty() && text::isJsonSpace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && text::isJsonSpace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Reads a complete JSON string value (trailing white space allowed).
std::optional<std::string> ReadJSONString(std::string_view json) {
    // The caller must have seen the opening quote; with an empty view this would step past the
    // end.
    const auto* p = reinterpret_cast<const unsigned char*>(json.data()) + 1;  // after the '"'
    const auto* end = reinterpret_cast<const unsigned char*>(json.data()) + json.size();
    std::string out;
    if (text::readJsonString(p, end, out) != text::JsonStringFault::None) return std::nullopt;
    const std::string_view rest(reinterpret_cast<const char*>(p),
                                static_cast<std::size_t>(end - p));
    // Only white space may follow the closing quote, so `"ON"x` is refused.
    if (!TrimJSONSpace(rest).empty()) return std::nullopt;
    return out;
}

// A JSON integer literal that fits a signed 32-bit number; JSON null reads as 0.
std::optional<int32_t> ReadJSONInt32(std::string_view json) {
    const std::string_view s = TrimJSONSpace(json);
    if (s == "null") return 0;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return std::nullopt;
    // A leading zero must be the last character: "0" and "-0" read as 0, while "01" and "0.5" are
    // refused.
    if (s[i] == '0') {
        if (i + 1 != s.size()) return std::nullopt;
    } else {
        for (std::size_t k = i; k < s.size(); ++k) {
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        }
    }
    int32_t value;
    // The digits are already checked, so this mainly catches range: -2147483648 fits, 2147483648
    // does not.
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<int32_t> UnmarshalJSONEnum(const EnumInfo& info, std::string_view json) {
    if (!json.empty() && json.front() == '"') {
        // A malformed string falls through to the final error; a readable but unlisted name gets
        // its own.
        if (auto name = ReadJSONString(json)) {
            if (auto number = info.ValueOf(*name)) return *number;
            return Error{"unrecognized enum " + std::string(info.fullName) + " value " +
                         text::quote(*name)};
        }
    } else if (auto number = ReadJSONInt32(json)) {
        return *number;
    }
    return Error{"cannot unmarshal " + text::quoteRaw(json) + " into enum " +
                 std::string(info.fullName)};
}

}  // namespace tapcat::wire
