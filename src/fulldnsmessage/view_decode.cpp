#include "fulldnsmessage/view_decode.hpp"

#include <optional>
#include <tuple>
#include <vector>

#include "wire/codec.hpp"

namespace tapcat::fulldnsmessage::view {
namespace {

// Plain values return to zero and nested messages are emptied in place; byte strings lose
// their presence; lists are cleared and so keep their capacity.
template <class T>
void Empty(T& member);

template <wire::Described M>
void EmptyMessage(M& m) {
    std::apply([&](const auto&... field) { (Empty(m.*(field.member)), ...); },
               wire::Schema<M>::kFields);
}

template <class T>
void Empty(T& member) {
    if constexpr (wire::Described<T>) {
        EmptyMessage(member);
    } else if constexpr (wire::IsOptional<T>::value) {
        member.reset();
    } else if constexpr (wire::IsVector<T>::value) {
        member.clear();
    } else {
        member = T{};
    }
}

}  // namespace

Status Unmarshal(FullPBDNSMessage& m, std::span<const uint8_t> payload) {
    EmptyMessage(m);
    return wire::Unmarshal(m, payload);
}

}  // namespace tapcat::fulldnsmessage::view
