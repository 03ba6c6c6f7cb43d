// The storage behind Document, shared by the builder, the reader and the printer. Not part of the
// public interface.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string_view>
#include <type_traits>

#include "document/document.hpp"

namespace tapcat::document {

static_assert(std::is_trivially_copyable_v<Value>);
static_assert(std::is_trivially_copyable_v<Member>);

struct ObjectBody {
    Member* data = nullptr;
    std::size_t size = 0;
    std::size_t cap = 0;
};

struct ArrayBody {
    Value* data = nullptr;
    std::size_t size = 0;
    std::size_t cap = 0;
};

// Every value of one document lives here. The first few kilobytes sit inside the arena itself,
// so a typical document costs a single allocation; larger ones take further blocks, all freed at
// once with the document.
class Arena {
  public:
    Arena() : resource_(initial_, sizeof initial_) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    template <class T>
    T* allocate(std::size_t count) {
        return static_cast<T*>(resource_.allocate(count * sizeof(T), alignof(T)));
    }

    char* allocateBytes(std::size_t n) { return n == 0 ? nullptr : allocate<char>(n); }

    std::string_view copy(std::string_view bytes) {
        char* p = allocateBytes(bytes.size());
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        return {p, bytes.size()};
    }

    ObjectBody* newObject(std::size_t cap) {
        auto* body = new (allocate<ObjectBody>(1)) ObjectBody{};
        if (cap != 0) {
            body->data = allocate<Member>(cap);
            body->cap = cap;
        }
        return body;
    }

    ArrayBody* newArray(std::size_t cap) {
        auto* body = new (allocate<ArrayBody>(1)) ArrayBody{};
        if (cap != 0) {
            body->data = allocate<Value>(cap);
            body->cap = cap;
        }
        return body;
    }

    // Makes room for one more element; the old block stays in the arena unused.
    template <class T>
    void grow(T*& data, std::size_t size, std::size_t& cap) {
        if (size < cap) return;
        const std::size_t next = cap == 0 ? 4 : cap * 2;
        T* fresh = allocate<T>(next);
        if (size != 0) std::memcpy(static_cast<void*>(fresh), data, size * sizeof(T));
        data = fresh;
        cap = next;
    }

    Value top;

  private:
    alignas(std::max_align_t) std::byte initial_[4096];
    std::pmr::monotonic_buffer_resource resource_;
};

// Makes values from the outside of Value, for the reader and the handles.
class Builder {
  public:
    static Value null() { return Value{}; }
    static Value boolean(bool v) {
        Value x;
        x.kind_ = Kind::Bool;
        x.u_.b = v;
        return x;
    }
    static Value number(double v) {
        Value x;
        x.kind_ = Kind::Number;
        x.u_.d = v;
        return x;
    }
    static Value integer(std::int64_t v) {
        Value x;
        x.kind_ = Kind::Integer;
        x.u_.i = v;
        return x;
    }
    static Value time(std::int64_t seconds, std::uint32_t nanos) {
        Value x;
        x.kind_ = Kind::Time;
        // Wrapping arithmetic: only absurd seconds near the int64 limit could wrap, and those fail
        // to print (their year is out of range) rather than invoke undefined behaviour.
        x.u_.i =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) + nanos / 1000000000);
        x.aux_ = nanos % 1000000000;
        return x;
    }
    static Value bytes(Kind kind, std::string_view stored) {
        Value x;
        x.kind_ = kind;
        x.u_.s = stored.data();
        x.len_ = stored.size();
        return x;
    }
    static Value object(ObjectBody* body) {
        Value x;
        x.kind_ = Kind::Object;
        x.u_.o = body;
        return x;
    }
    static Value array(ArrayBody* body) {
        Value x;
        x.kind_ = Kind::Array;
        x.u_.a = body;
        return x;
    }
    static ObjectBody* objectBody(const Value& v) { return v.u_.o; }
    static ArrayBody* arrayBody(const Value& v) { return v.u_.a; }
    static Arena& arena(const Document& doc) { return *doc.arena_; }
};

}  // namespace tapcat::document
