// The parse-only reference of the throughput benchmark: the reference protocol-buffer library
// parses each payload and nothing is printed, so that a converter's own CPU can be set beside
// what decoding alone costs.
#include <unistd.h>

#include <cstdint>

#include "dnsmessage.pb.h"
#include "framereader.hpp"

int main() {
    FrameReader reader;
    size_t fields = 0;
    reader.each(0, [&](const uint8_t* frame, size_t n) {
        // A fresh message per frame, as a converter has; reusing one would hide the allocations.
        PBDNSMessage one;
        if (!one.ParseFromArray(frame + 2, int(n - 2))) _exit(1);
        fields += size_t(one.has_question());
    });
    // Keeps the parse from being optimised away.
    return fields == size_t(-1);
}
