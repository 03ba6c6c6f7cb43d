// A plain buffered frame reader for the comparison programs of the throughput benchmark.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

class FrameReader {
  public:
    // Calls f(frame, size) for every whole frame on fd, prefix included.
    template <class F>
    void each(int fd, F&& f) {
        std::vector<uint8_t> buf(1 << 20);
        size_t start = 0, end = 0;
        for (;;) {
            while (end - start >= 2) {
                size_t n = 2 + (size_t(buf[start]) << 8 | buf[start + 1]);
                if (end - start < n) break;
                f(buf.data() + start, n);
                start += n;
            }
            std::memmove(buf.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
            ssize_t r = read(fd, buf.data() + end, buf.size() - end);
            if (r <= 0) return;
            end += size_t(r);
        }
    }
};
