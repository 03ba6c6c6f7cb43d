// A byte buffer that grows without writing its new room first. Documents are written into room
// asked for ahead (up to six times a string's length for its escapes), most of which is never
// used: a std::string would zero all of it on every growth and every resize to capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tapcat {

class ByteBuffer {
  public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
        other.size_ = other.capacity_ = 0;
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = other.capacity_ = 0;
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }
    std::string str() const { return std::string(view()); }

    void clear() { size_ = 0; }
    // Keeps the first `size` bytes (size <= size()).
    void truncate(std::size_t size) { size_ = size; }

    // Room for n more bytes past the end, not yet part of the content: fill it through the
    // pointer, then commit() where what was written ends. Earlier pointers into the buffer are
    // void once it grows.
    char* room(std::size_t n) {
        if (capacity_ - size_ < n) grow(size_ + n);
        return data_.get() + size_;
    }
    // The content now ends at `end`, a pointer into the room last asked for.
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }

    void append(const void* bytes, std::size_t n) {
        char* d = room(n);
        if (n != 0) std::memcpy(d, bytes, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push_back(char c) {
        *room(1) = c;
        ++size_;
    }

  private:
    // Geometric growth, the content copied and the rest left as it is.
    [[gnu::noinline]] void grow(std::size_t need) {
        const std::size_t capacity = std::max({need, capacity_ * 2, std::size_t(64)});
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tapcat
