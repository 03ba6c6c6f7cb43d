// A stack of plain values that starts in place and moves to the heap only for large or deeply
// nested documents: the printer's frames and member orders cost no allocation for a typical one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace tapcat::document {

template <class T, std::size_t N>
class Stack {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    T* data() { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& back() { return data_[size_ - 1]; }
    void pop() { --size_; }
    void push(const T& v) {
        if (size_ == cap_) reserve(size_ + 1);
        data_[size_++] = v;
    }
    // Makes n more elements, uninitialised, and returns the first.
    T* extend(std::size_t n) {
        if (cap_ - size_ < n) reserve(size_ + n);
        T* first = data_ + size_;
        size_ += n;
        return first;
    }
    void resize(std::size_t n) { size_ = n; }  // shrinking only

  private:
    void reserve(std::size_t n) {
        const std::size_t cap = std::max(n, 2 * cap_);
        auto fresh = std::make_unique_for_overwrite<T[]>(cap);
        std::memcpy(static_cast<void*>(fresh.get()), data_, size_ * sizeof(T));
        heap_ = std::move(fresh);
        data_ = heap_.get();
        cap_ = cap;
    }

    T local_[N];
    T* data_ = local_;
    std::size_t size_ = 0;
    std::size_t cap_ = N;
    std::unique_ptr<T[]> heap_;
};

}  // namespace tapcat::document
