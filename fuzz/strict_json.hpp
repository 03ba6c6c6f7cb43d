// The independent judge of JSON text for the fuzz targets: a strict RFC 8259 parser from outside
// the project (test-only), and helpers that owe nothing to the project's own code, so that a
// fault in the document reader or in the text helpers cannot hide a fault in what they judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reference/document.hpp"

namespace tapcat::fuzz {

using Json = nlohmann::json;

// The value of `text`, or nullopt when it is not one strictly valid JSON value (which includes
// valid UTF-8 throughout and no lone surrogate escapes).
inline std::optional<Json> strictJson(std::string_view text) {
    // The parser takes a zero byte for the end of the input, as in a C string, and would accept
    // "{}" followed by anything. No valid JSON text holds a raw zero byte.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // It also skips a leading byte order mark, which the grammar does not allow (a parser may
    // ignore one, the document reader does not). Judged by the grammar here.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Length of the valid UTF-8 sequence at the front of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
inline size_t utf8Sequence(std::string_view s) {
    const auto at = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : uint8_t(0); };
    const uint8_t c = at(0);
    const auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
        return at(i) >= lo && at(i) <= hi;
    };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// The bytes with each byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
inline std::string validUtf8(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const size_t n = utf8Sequence(s);
        out.append(n ? s.substr(0, n) : std::string_view("\xEF\xBF\xBD"));
        s.remove_prefix(n ? n : 1);
    }
    return out;
}

// Whether a document value holds exactly what a strictly parsed JSON value holds: numbers as
// doubles (the document keeps no other kind of number), objects by their last member per key.
// Walks with a stack of its own, so deep nesting cannot exhaust the call stack.
inline bool sameValue(const document::Value& top, const Json& want) {
    using document::Kind;
    std::vector<std::pair<const document::Value*, const Json*>> todo{{&top, &want}};
    while (!todo.empty()) {
        auto [v, j] = todo.back();
        todo.pop_back();
        switch (v->kind()) {
            case Kind::Object: {
                if (!j->is_object()) return false;
                std::unordered_set<std::string_view> keys;
                for (const document::Member& m : v->members()) keys.insert(m.key);
                if (keys.size() != j->size()) return false;
                for (const auto& [key, value] : j->items()) {
                    const document::Value* mine = v->find(key);
                    if (mine == nullptr) return false;
                    todo.emplace_back(mine, &value);
                }
                break;
            }
            case Kind::Array: {
                if (!j->is_array() || v->items().size() != j->size()) return false;
                for (size_t i = 0; i < j->size(); ++i) todo.emplace_back(&v->items()[i], &(*j)[i]);
                break;
            }
            case Kind::String:
                if (!j->is_string() || j->get_ref<const std::string&>() != v->asString()) {
                    return false;
                }
                break;
            case Kind::Number:
                if (!j->is_number() || j->get<double>() != v->asNumber()) return false;
                break;
            case Kind::Bool:
                if (!j->is_boolean() || j->get<bool>() != v->asBool()) return false;
                break;
            case Kind::Null:
                if (!j->is_null()) return false;
                break;
            default:
                return false;  // typed leaves never come from reading
        }
    }
    return true;
}

}  // namespace tapcat::fuzz
