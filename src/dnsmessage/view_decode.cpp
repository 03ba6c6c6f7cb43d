#include "dnsmessage/view_decode.hpp"

#include <optional>
#include <tuple>
#include <vector>

#include "wire/codec.hpp"

namespace tapcat::dnsmessage::view {
namespace {

// Every member of the standard family's views is an optional or a list: an optional is reset,
// a list cleared and so keeps its capacity.
template <class T>
void Empty(std::optional<T>& member) {
    member.reset();
}

template <class T>
void Empty(std::vector<T>& member) {
    member.clear();
}

template <wire::Described M>
void Empty(M& m) {
    std::apply([&](const auto&... field) { (Empty(m.*(field.member)), ...); },
               wire::Schema<M>::kFields);
}

}  // namespace

Status Unmarshal(PBDNSMessage& m, std::span<const uint8_t> payload) {
    Empty(m);
    return wire::Unmarshal(m, payload);
}

}  // namespace tapcat::dnsmessage::view
