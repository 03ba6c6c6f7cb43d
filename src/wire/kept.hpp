// Holding decoded messages from one payload to the next without giving up their storage: the
// nested-message holder of the view types, and the rule that empties a message for the next
// decode while its lists keep their capacity.
#pragma once

#include <optional>
#include <tuple>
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

template <class T>
struct IsKept : std::false_type {};
template <class N>
struct IsKept<Kept<N>> : std::true_type {};

// Returns m to the state of a fresh message, keeping the capacity of its lists (not of lists
// inside the elements of a list, which are destroyed with them).
template <Described M>
void Empty(M& m);

template <class T>
void EmptyMember(T& member) {
    if constexpr (Described<T>) {
        Empty(member);
    } else if constexpr (IsOptional<T>::value || IsKept<T>::value) {
        member.reset();
    } else if constexpr (IsVector<T>::value) {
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

}  // namespace tapcat::wire
