// The floor of the throughput benchmark: copy every frame to stdout with one write per frame,
// the cost of the one-write-per-document rule without any conversion.
#include "framereader.hpp"

#include <unistd.h>

#include <cstdint>

int main() {
    FrameReader reader;
    reader.each(0, [](const uint8_t* frame, size_t n) {
        if (write(1, frame, n) < 0) _exit(1);
    });
    return 0;
}
