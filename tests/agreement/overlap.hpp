// Whether a classic and a full message hold the same values where the two models overlap:
// a plain full value equals the classic one, or zero when that is absent; byte strings agree in
// presence and bytes; an absent classic nested message is an all-zero full one. Used by the
// tests and the fuzz target that hold the two decoders to each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "dnsmessage/dnsmessage.hpp"
#include "fulldnsmessage/fulldnsmessage.hpp"
#include "wire/fields.hpp"

namespace tapcat::fulldnsmessage {

template <wire::Described S, wire::Described F>
bool SameAsStandard(const S& standard, const F& full, std::string& where);

namespace detail {

template <class S, class F>
bool SameValue(const S& s, const F& f, std::string& where) {
    if constexpr (wire::Described<S>) {
        return SameAsStandard(s, f, where);
    } else if constexpr (std::is_enum_v<S>) {
        return static_cast<int32_t>(s) == static_cast<int32_t>(f);
    } else if constexpr (std::is_same_v<S, std::string> && std::is_same_v<F, wire::ByteView>) {
        return s == Text(f);
    } else {
        return s == f;
    }
}

template <class S, class F>
bool SameMember(const S& s, const F& f, std::string& where) {
    if constexpr (wire::IsVector<S>::value) {
        if (s.size() != f.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (!SameValue(s[i], f[i], where)) return false;
        }
        return true;
    } else if constexpr (wire::IsOptional<F>::value) {
        return s == f;  // byte strings keep presence in both families
    } else if (s.has_value()) {
        return SameValue(*s, f, where);
    } else {
        return f == F{};
    }
}

}  // namespace detail

template <wire::Described S, wire::Described F>
bool SameAsStandard(const S& standard, const F& full, std::string& where) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ([&] {
            constexpr const auto& sf = std::get<I>(wire::Schema<S>::kFields);
            constexpr const auto& ff = std::get<I>(wire::Schema<F>::kFields);
            static_assert(sf.info.number == ff.info.number);
            if (detail::SameMember(standard.*(sf.member), full.*(ff.member), where)) return true;
            if (where.empty())
                where = std::string(sf.info.name);
            else
                where = std::string(sf.info.name) + "." + where;
            return false;
        }() && ...);
    }
    (std::make_index_sequence<wire::kFieldInfos<S>.size()>{});
}

}  // namespace tapcat::fulldnsmessage
