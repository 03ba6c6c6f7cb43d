// An LD_PRELOAD library that counts heap allocations (malloc, calloc, realloc, aligned forms,
// and so every operator new of libstdc++) and writes the count to the file named by
// TAPCAT_ALLOC_COUNT at exit. bench/throughput.sh runs a converter over N and 2N messages under
// it: the difference over N is the allocations per frame in the steady state.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<unsigned long long> count{0};

struct Report {
    ~Report() {
        const char* path = getenv("TAPCAT_ALLOC_COUNT");
        if (!path) return;
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return;
        char text[32];
        int n = snprintf(text, sizeof text, "%llu\n", count.load());
        if (write(fd, text, size_t(n)) < 0) {
        }
        close(fd);
    }
} report;

}  // namespace

extern "C" {

void* malloc(size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;  // ENOMEM
}

}  // extern "C"
