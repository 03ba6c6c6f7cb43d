// Holding decoded messages from one payload to the next without giving up their storage: the
// nested-message holder of the view types, and the rule that empties a message for the next
// decode while its lists keep their capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wire/fields.hpp"

namespace tapcat::wire {

// A nested message that may be absent, like std::optional, but whose value stays in place while
// absent: when the message arrives again, the lists inside it still have their capacity. Only
// the operations the codec and the renderers use.
template <class N>
class Kept {
  public:
    explicit operator bool() const { return present_; }
    bool has_value() const { return present_; }
    const N& operator*() const { return value_; }
    N& operator*() { return value_; }
    const N* operator->() const { return &value_; }
    N* operator->() { return &value_; }

    void reset() { present_ = false; }
    // Present, and as empty as a fresh value.
    N& emplace();

    friend bool operator==(const Kept& a, const Kept& b) {
        return a.present_ == b.present_ && (!a.present_ || a.value_ == b.value_);
    }

  private:
    N value_{};
    bool present_ = false;
};

// A list of nested messages whose elements stay in place when it is cleared: the next message
// with such a list refills them, and the lists inside them still have their capacity. Only the
// operations the codec and the renderers use.
template <class N>
class KeptList {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return items_.capacity(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    const N* begin() const { return items_.data(); }
    const N* end() const { return items_.data() + size_; }
    const N& operator[](std::size_t i) const { return items_[i]; }
    N& back() { return items_[size_ - 1]; }

    void clear() { size_ = 0; }
    // A new last element, as empty as a fresh value.
    N& emplace_back();

    friend bool operator==(const KeptList& a, const KeptList& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

  private:
    std::vector<N> items_;
    std::size_t size_ = 0;
};

template <class T>
struct IsKept : std::false_type {};
template <class N>
struct IsKept<Kept<N>> : std::true_type {};

template <class T>
struct IsKeptList : std::false_type {};
template <class N>
struct IsKeptList<KeptList<N>> : std::true_type {};

// Returns m to the state of a fresh message, keeping the capacity of its lists (of lists inside
// the elements of a std::vector only when it is a KeptList instead).
template <Described M>
void Empty(M& m);

template <class T>
void EmptyMember(T& member) {
    if constexpr (Described<T>) {
        Empty(member);
    } else if constexpr (IsOptional<T>::value || IsKept<T>::value) {
        member.reset();
    } else if constexpr (IsVector<T>::value || IsKeptList<T>::value) {
        member.clear();
    } else {
        member = T{};
    }
}

template <Described M>
void Empty(M& m) {
    std::apply([&](const auto&... field) { (EmptyMember(m.*(field.member)), ...); },
               Schema<M>::kFields);
}

template <class N>
N& Kept<N>::emplace() {
    Empty(value_);
    present_ = true;
    return value_;
}

template <class N>
N& KeptList<N>::emplace_back() {
    if (size_ < items_.size()) {
        Empty(items_[size_]);
    } else {
        items_.emplace_back();
    }
    return items_[size_++];
}

}  // namespace tapcat::wire
