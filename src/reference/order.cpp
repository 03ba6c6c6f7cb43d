#include "reference/order.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

#include "document/output.hpp"
#include "reference/document.hpp"
#include "text/key_order.hpp"

namespace tapcat::document {

namespace {

// The first eight bytes of a key as a big-endian number, zeros after a shorter key (the arena
// stores keys padded with zeros): keys whose prefixes differ are ordered as their prefixes are.
std::uint64_t keyPrefix(std::string_view k) {
    const std::uint64_t w = loadWord(k.data());
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
}

}  // namespace

std::size_t pushMemberOrder(const Member* members, std::size_t count, SlotStack& slots) {
    const std::size_t stackSize = slots.size();
    // Two-way insertion sort: the sorted run grows in the middle of room for twice the members,
    // and each member walks in from the nearer end, so that keys far from their place (those the
    // main loop appends come last and mostly sort first) move half as far. Most keys differ in
    // their first eight bytes, so that most steps are one integer comparison; keys that share
    // them are compared in full. Equal keys keep their building order.
    Slot* buf = slots.extend(2 * count + 1);
    std::size_t lo = count, hi = count + 1;  // the sorted run is buf[lo, hi)
    buf[lo] = Slot{keyPrefix(members[0].key), 0};
    bool duplicates = false;
    for (std::size_t i = 1; i < count; ++i) {
        const std::string_view key = members[i].key;
        const Slot s{keyPrefix(key), static_cast<std::uint32_t>(i)};
        std::size_t j;
        if (s.prefix < buf[(lo + hi) / 2].prefix) {
            // Walks right from the low end, moving the smaller ones down; stops by the middle.
            for (j = lo; buf[j].prefix < s.prefix; ++j) buf[j - 1] = buf[j];
            for (; buf[j].prefix == s.prefix &&
                   text::compareKeys(members[buf[j].index].key, key) <= 0;
                 ++j) {
                buf[j - 1] = buf[j];
            }
            --j;
            --lo;
        } else {
            // Walks left from the high end, moving the larger ones up; stops by the middle.
            for (j = hi; buf[j - 1].prefix > s.prefix; --j) buf[j] = buf[j - 1];
            for (; j > lo && buf[j - 1].prefix == s.prefix &&
                   text::compareKeys(members[buf[j - 1].index].key, key) > 0;
                 --j) {
                buf[j] = buf[j - 1];
            }
            ++hi;
        }
        buf[j] = s;
        // An equal key sits right before it.
        if (j > lo && buf[j - 1].prefix == s.prefix && members[buf[j - 1].index].key == key) {
            duplicates = true;
        }
    }
    const std::size_t start = stackSize + lo;
    Slot* first = slots.data() + start;
    if (duplicates) {
        // Keep the last index of each run of equal keys.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (kept > 0 && members[first[kept - 1].index].key == members[first[i].index].key) {
                first[kept - 1] = first[i];
            } else {
                first[kept++] = first[i];
            }
        }
        count = kept;
    }
    slots.resize(start + count);
    return start;
}

}  // namespace tapcat::document
