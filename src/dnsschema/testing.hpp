// Random messages of either family, for the tests that hold two decoders of the same payloads to
// each other (tests only): every field filled at random through the family's field tables,
// fields that no message defines, and damaged payloads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dnsschema/fields.hpp"
#include "wire/fields.hpp"
#include "wire/wire.hpp"

namespace tapcat::dnsschema::testing {

class Random {
  public:
    explicit Random(uint64_t seed) : rng_(seed) {}

    uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool OneIn(uint64_t n) { return Below(n) == 0; }

    // Numbers of every varint length, the edges included.
    uint64_t Varint() {
        switch (Below(6)) {
            case 0:
                return Below(2);
            case 1:
                return ~uint64_t{0} - Below(2);
            default: {
                const int bits = static_cast<int>(Below(64)) + 1;
                const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
                return rng_() & mask;
            }
        }
    }

    // Short byte strings, empty ones often.
    std::string Bytes() {
        std::string s(OneIn(4) ? 0 : Below(12), '\0');
        for (char& c : s) c = static_cast<char>(OneIn(2) ? 'a' + Below(26) : Below(256));
        return s;
    }

  private:
    std::mt19937_64 rng_;
};

inline void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t buffer[wire::kMaxVarintBytes];
    out.insert(out.end(), buffer, wire::WriteVarint(buffer, v));
}

// One complete field at a number neither schema defines, of any wire type; groups hold further
// such fields.
inline void AppendUnknownField(std::vector<uint8_t>& out, Random& r, int depth = 0) {
    const uint64_t number = r.OneIn(3) ? 536870911 : 50 + r.Below(200);
    const uint64_t type = r.Below(depth > 1 ? 4 : 5);
    const uint64_t wireType[] = {wire::kVarint, wire::kFixed64, wire::kLengthDelimited,
                                 wire::kFixed32, wire::kStartGroup};
    AppendVarint(out, number << 3 | wireType[type]);
    switch (type) {
        case 0:
            AppendVarint(out, r.Varint());
            break;
        case 1:
        case 3:
            for (int i = 0; i < (type == 1 ? 8 : 4); ++i) out.push_back(uint8_t(r.Below(256)));
            break;
        case 2: {
            const std::string bytes = r.Bytes();
            AppendVarint(out, bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
            break;
        }
        default:
            for (uint64_t i = 0, n = r.Below(3); i < n; ++i) AppendUnknownField(out, r, depth + 1);
            AppendVarint(out, number << 3 | wire::kEndGroup);
    }
}

// Damages a payload one to three times: cuts it short, overwrites, inserts or removes bytes.
inline void Damage(std::vector<uint8_t>& payload, Random& r) {
    for (uint64_t i = 0, n = 1 + r.Below(3); i < n; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(r.Below(payload.size() + 1));
        switch (r.Below(4)) {
            case 0:
                payload.resize(static_cast<std::size_t>(at));
                break;
            case 1:
                if (at < static_cast<std::ptrdiff_t>(payload.size())) {
                    payload[static_cast<std::size_t>(at)] = uint8_t(r.Below(256));
                }
                break;
            case 2:
                payload.insert(payload.begin() + at, uint8_t(r.OneIn(2) ? 0x80 : r.Below(256)));
                break;
            default:
                payload.erase(
                    payload.begin() + at,
                    payload.begin() +
                        std::min<std::ptrdiff_t>(at + 1 + static_cast<std::ptrdiff_t>(r.Below(4)),
                                                 static_cast<std::ptrdiff_t>(payload.size())));
        }
    }
}

// Calls f(info, member) for every field of m, members mutable.
template <wire::Described M, class F>
void ForEachField(M& m, F&& f) {
    std::apply([&](const auto&... field) { (f(field.info, m.*(field.member)), ...); },
               wire::Schema<M>::kFields);
}

// Fills model messages of either family at random: required fields always, optional ones half
// the time (all of them with `everything`), lists with zero to three elements (one to three).
// Enumerations take any int32_t now and then. Byte views refer into strings the filler keeps.
class Filler {
  public:
    explicit Filler(Random& r, bool everything = false) : r_(r), everything_(everything) {}

    template <wire::Described M>
    void Fill(M& m) {
        ForEachField(m,
                     [&](const wire::FieldInfo& info, auto& member) { FillMember(member, info); });
        if constexpr (wire::KeepsUnknown<M>) {
            if (r_.OneIn(4)) {
                std::vector<uint8_t> bytes;
                AppendUnknownField(bytes, r_);
                m.unknownFields.assign(bytes.begin(), bytes.end());
            }
        }
    }

  private:
    bool Present(const wire::FieldInfo& info) {
        return info.required() || everything_ || r_.OneIn(2);
    }

    template <class T>
    void FillMember(T& member, const wire::FieldInfo& info) {
        if constexpr (wire::IsVector<T>::value) {
            const uint64_t n = everything_ ? 1 + r_.Below(3) : r_.Below(4);
            for (uint64_t i = 0; i < n; ++i) member.push_back(Make<typename T::value_type>());
        } else if constexpr (wire::IsOptional<T>::value) {
            if (Present(info)) member = Make<typename T::value_type>();
        } else if (Present(info)) {
            member = Make<T>();
        }
    }

    template <class V>
    V Make() {
        if constexpr (wire::Described<V>) {
            V v{};
            Fill(v);
            return v;
        } else if constexpr (std::is_same_v<V, std::string>) {
            return r_.Bytes();
        } else if constexpr (std::is_same_v<V, wire::ByteView>) {
            const std::string& s = held_.emplace_back(r_.Bytes());
            return wire::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        } else if constexpr (std::is_same_v<V, bool>) {
            return r_.OneIn(2);
        } else if constexpr (std::is_enum_v<V>) {
            return static_cast<V>(static_cast<int32_t>(r_.OneIn(4) ? r_.Varint() : r_.Below(20)));
        } else {
            return static_cast<V>(r_.Varint());
        }
    }

    Random& r_;
    bool everything_;
    std::deque<std::string> held_;  // what the filled byte views refer to
};

// The payload of a random message of type M, filled by `fill`; now and then one or two unknown
// fields are appended and the bytes damaged, so that some payloads do not decode.
template <wire::Described M>
std::vector<uint8_t> RandomPayload(Filler& fill, Random& r) {
    M source;
    fill.Fill(source);
    auto encoded = source.Marshal();  // the bytes, or a result holding them, as the family has it
    std::vector<uint8_t> payload;
    if constexpr (std::is_same_v<decltype(encoded), std::vector<uint8_t>>) {
        payload = std::move(encoded);
    } else {
        payload = std::move(*encoded);
    }
    for (uint64_t k = r.OneIn(3) ? 1 + r.Below(2) : 0; k > 0; --k) AppendUnknownField(payload, r);
    if (r.OneIn(2)) Damage(payload, r);
    return payload;
}

// Empties the unknown-field store of a classic-family message and of every message inside it.
template <wire::Described M>
void DropUnknown(M& m) {
    if constexpr (wire::KeepsUnknown<M>) m.unknownFields.clear();
    ForEachField(m, [&](const wire::FieldInfo&, auto& mut) {
        using T = std::remove_cvref_t<decltype(mut)>;
        if constexpr (wire::Described<T>) {
            DropUnknown(mut);
        } else if constexpr (wire::IsOptional<T>::value) {
            if constexpr (wire::Described<typename T::value_type>) {
                if (mut) DropUnknown(*mut);
            }
        } else if constexpr (wire::IsVector<T>::value) {
            if constexpr (wire::Described<typename T::value_type>) {
                for (auto& v : mut) DropUnknown(v);
            }
        }
    });
}

}  // namespace tapcat::dnsschema::testing
