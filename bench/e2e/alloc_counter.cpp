// An LD_PRELOAD library that counts heap allocations (malloc, calloc, realloc, aligned forms,
// and so every operator new of libstdc++) and writes the count to the file named by
// TAPCAT_ALLOC_COUNT at exit. bench/throughput.sh runs a converter over N and 2N messages under
// it: the difference over N is the allocations per frame in the steady state. A program that
// ends by a signal (the listening sink) is asked for its count with SIGUSR2.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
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

// Writes the count; async-signal-safe, so that SIGUSR2 can ask for it too.
void writeCount() {
    static const char* path = getenv("TAPCAT_ALLOC_COUNT");
    if (!path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    // Digits by hand: snprintf is not safe in a signal handler.
    char text[32];
    char* end = text + sizeof text;
    char* p = end;
    *--p = '\n';
    unsigned long long v = count.load();
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (write(fd, p, size_t(end - p)) < 0) {
    }
    close(fd);
}

// A program that never exits by itself (the listening sink, which ends by its signal) is asked
// for its count with SIGUSR2; one that exits writes it at exit.
struct Report {
    Report() {
        signal(SIGUSR2, [](int) { writeCount(); });
    }
    ~Report() { writeCount(); }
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
