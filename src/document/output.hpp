// The writer's output. Its parts ask for room for the most they may write, fill it through a
// plain pointer and commit what they used: one check per member rather than one per character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/bytes.hpp"

namespace tapcat::document {

// Word access for key comparisons and copies, where bytes may be read a word at a time.
inline std::uint64_t loadWord(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeWord(void* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Writes into the room of a ByteBuffer past its content, keeping the end of what it wrote and the
// end of the room as plain pointers: the buffer's own fields, which any byte written could alias,
// would be loaded again after every write. The buffer's size takes in what was written at
// publish(); until then it is as it was. Growing keeps what was written.
class Out {
  public:
    explicit Out(ByteBuffer& b) : b_(b), cur_(b.data() + b.size()), lim_(b.data() + b.capacity()) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    std::size_t size() const { return static_cast<std::size_t>(cur_ - b_.data()); }

    char* room(std::size_t n) {
        if (static_cast<std::size_t>(lim_ - cur_) < n) grow(n);
        prefetchForWrite(reinterpret_cast<std::uintptr_t>(cur_) + kAhead);
        return cur_;
    }
    void commit(char* end) { cur_ = end; }
    // Drops what was written past the first `len` bytes of the buffer.
    void truncate(std::size_t len) { cur_ = b_.data() + len; }
    // Sets the buffer's size to what was written.
    void publish() { b_.commit(cur_); }

  private:
    // A buffer handed in is mostly one another thread has just read out (a batch written to the
    // output and given back), its lines in that thread's cache: each first store into a line
    // waits for the line to be fetched for writing, and a document's stores, a few bytes each,
    // then stall one after the other. Asking for the lines a little ahead, for writing, takes
    // that wait off the stores: on the machine measured the program's workers took about a third
    // less CPU per message than without it, where a read prefetch, which still leaves the line
    // to be claimed, made no difference.
    static constexpr std::uintptr_t kAhead = 512;
    // Never faults, so the address may lie past the room.
    static void prefetchForWrite(std::uintptr_t at) {
#if defined(__x86_64__) || defined(__i386__)
        // A no-op on the few machines without it, which decode it as one.
        asm volatile("prefetchw (%0)" ::"r"(at));
#else
        __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
#endif
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        b_.commit(cur_);
        cur_ = b_.room(n);
        lim_ = b_.data() + b_.capacity();
    }

    ByteBuffer& b_;
    char* cur_;
    char* lim_;
};

// Writes v at d (which has room) and returns the end of what it wrote.
inline char* put(char* d, std::string_view v) {
    std::memcpy(d, v.data(), v.size());
    return d + v.size();
}

}  // namespace tapcat::document
