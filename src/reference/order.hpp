// The order in which an object's members are printed: sorted by key in unsigned byte order, and of
// equal keys only the last one added, which is the member.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reference/document.hpp"
#include "reference/internal.hpp"
#include "reference/stack.hpp"

namespace tapcat::document {

// A member of an object being printed, in the order of printing.
struct Slot {
    std::uint64_t prefix;  // the first eight bytes of its key (keyPrefix)
    std::uint32_t index;   // into the object's members
};

using SlotStack = Stack<Slot, 128>;

// Pushes the printing order of the count (> 0) members onto slots, and returns where it starts;
// slots then ends after it. The order may be shorter than count when keys repeat.
std::size_t pushMemberOrder(const Member* members, std::size_t count, SlotStack& slots);

}  // namespace tapcat::document
