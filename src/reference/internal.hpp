// The storage behind Document, shared by the builder, the reader and the printer. Not part of the
// public interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "document/output.hpp"
#include "reference/document.hpp"

namespace tapcat::document {

static_assert(std::is_trivially_copyable_v<Value>);
static_assert(std::is_trivially_copyable_v<Member>);

struct ObjectBody {
    Member* data = nullptr;
    std::size_t size = 0;
    std::size_t cap = 0;
    // One bit per key present (keyBit): a set*() whose bit is clear adds without searching.
    std::uint64_t keyBits = 0;
    // For each bit set in keyBits, the index of the last member added with that bit (or
    // kManyMembers when it is too large to hold): where set*() looks first. Unset entries are
    // never read.
    std::uint8_t lastWithBit[64];
    static constexpr std::uint8_t kManyMembers = 255;

    void noteKey(std::size_t index, unsigned bit) {
        keyBits |= std::uint64_t{1} << bit;
        lastWithBit[bit] = static_cast<std::uint8_t>(index < kManyMembers ? index : kManyMembers);
    }

    // No filter: every set*() searches all members. For objects that are not expected to be set
    // to, where building the filter would be wasted.
    void withoutFilter() {
        keyBits = ~std::uint64_t{0};
        std::memset(lastWithBit, kManyMembers, sizeof lastWithBit);
    }
};

struct ArrayBody {
    Value* data = nullptr;
    std::size_t size = 0;
    std::size_t cap = 0;
};

// The bit of a key for ObjectBody::keyBits: cheap to compute from any key, spread enough over the
// handful of keys the main loop sets that most of them find their bit clear.
inline unsigned keyBit(std::string_view key) {
    const std::size_t n = key.size();
    if (n == 0) return 0;
    const auto first = static_cast<unsigned char>(key[0]);
    const auto last = static_cast<unsigned char>(key[n - 1]);
    return (first * 5u + last * 3u + static_cast<unsigned>(n)) & 63;
}

// Every value of one document lives here. The first block sits inside the arena itself, so a
// typical document costs a single allocation; larger ones take further blocks, all freed at once
// with the document. Everything is allocated in whole, aligned words.
class Arena {
  public:
    // Provided, not defaulted: make_unique would otherwise zero the first block.
    Arena() {}  // NOLINT(modernize-use-equals-default)
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        while (blocks_ != nullptr) {
            Block* next = blocks_->next;
            ::operator delete(blocks_);
            blocks_ = next;
        }
    }

    template <class T>
    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= kWord && std::is_trivially_destructible_v<T>);
        return static_cast<T*>(words(count * sizeof(T)));
    }

    // Room for a string of n bytes (n > 0) in whole words, zero past the string to the end of
    // its last word: the key of a member is compared and ordered by its first word.
    char* allocateString(std::size_t n) {
        const std::size_t size = (n + kWord - 1) & ~(kWord - 1);
        char* p = static_cast<char*>(words(size));
        storeWord(p + size - kWord, 0);  // the last word holding bytes of the string
        return p;
    }

    // A copy of the bytes laid out as allocateString describes.
    std::string_view copy(std::string_view bytes) {
        const std::size_t n = bytes.size();
        if (n == 0) return {kNoBytes, 0};
        char* p = allocateString(n);
        copySmall(p, bytes.data(), n);
        return {p, n};
    }

    // An empty object or array with room for cap elements.
    ObjectBody* newObject(std::size_t cap) { return newBody<ObjectBody>(cap); }
    ArrayBody* newArray(std::size_t cap) { return newBody<ArrayBody>(cap); }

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
    static constexpr std::size_t kWord = 8;
    // What an empty string points at: a readable word of zeros like any stored string's.
    alignas(kWord) static constexpr char kNoBytes[kWord] = {};

    struct Block {
        Block* next;
    };

    template <class Body>
    Body* newBody(std::size_t cap) {
        auto* body = new (allocate<Body>(1)) Body{};
        if (cap != 0) {
            body->data = allocate<std::remove_pointer_t<decltype(Body::data)>>(cap);
            body->cap = cap;
        }
        return body;
    }

    // Keys and strings are mostly shorter than a word or two: copy them without a call.
    static void copySmall(char* dst, const char* src, std::size_t n) {
        if (n >= 8 && n <= 16) {
            storeWord(dst, loadWord(src));
            storeWord(dst + n - 8, loadWord(src + n - 8));
        } else if (n >= 4 && n < 8) {
            std::uint32_t a, b;
            std::memcpy(&a, src, 4);
            std::memcpy(&b, src + n - 4, 4);
            std::memcpy(dst, &a, 4);
            std::memcpy(dst + n - 4, &b, 4);
        } else if (n < 4) {
            dst[0] = src[0];
            dst[n / 2] = src[n / 2];
            dst[n - 1] = src[n - 1];
        } else {
            std::memcpy(dst, src, n);
        }
    }

    void* words(std::size_t bytes) {
        bytes = (bytes + kWord - 1) & ~(kWord - 1);
        if (static_cast<std::size_t>(end_ - cur_) < bytes) refill(bytes);
        char* p = cur_;
        cur_ += bytes;
        return p;
    }

    // Starts a new block from the heap: twice the size of the one before, or as large as the
    // request needs. A single large string does not inflate the blocks that follow it.
    [[gnu::noinline]] void refill(std::size_t bytes) {
        constexpr std::size_t kHeader = (sizeof(Block) + kWord - 1) & ~(kWord - 1);
        nextBlock_ *= 2;
        const std::size_t size = std::max(nextBlock_, bytes + kHeader);
        auto* block = static_cast<Block*>(::operator new(size));
        block->next = blocks_;
        blocks_ = block;
        cur_ = reinterpret_cast<char*>(block) + kHeader;
        end_ = reinterpret_cast<char*>(block) + size;
    }

    alignas(kWord) char initial_[8192];
    char* cur_ = initial_;
    char* end_ = initial_ + sizeof initial_;
    Block* blocks_ = nullptr;
    std::size_t nextBlock_ = sizeof initial_;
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
