// Counts every heap allocation of a test program, so that a test can show a decode that
// allocated nothing (tests only). The header replaces the global operator new and delete: include
// it from exactly one file of the program; a second would not link.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tapcat::wire::testing {

inline std::atomic<uint64_t> gAllocations{0};

// How many allocations the program has made so far.
inline uint64_t Allocations() {
    return gAllocations.load();
}

}  // namespace tapcat::wire::testing

// Kept out of line: inlined into a caller, the compiler would take free() on the result of a
// new-expression for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    tapcat::wire::testing::gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
