// A connection's frame assembly against the frame splitter, for any byte stream cut into any
// reads and met with any room on the queue.
//
// Input layout: byte 0 = S; the next S bytes are a schedule (used in turn, over and over): each
// byte's low 6 bits plus one, times a power of two from its top 2 bits (1, 16, 256, 1024), is the
// size of the next read, and bits 0-1 of the same byte are the room offered for it (0 to 3
// frames). The rest is the stream.
//
// Properties:
//  - the frames handed over, in order, are the splitter's frames of the same stream, never more
//    than the room offered at each call;
//  - what is held is the stream's bytes after the frames handed over, from a frame boundary on;
//  - the memory held never exceeds twice what is held plus one largest frame, and is nothing
//    once nothing is held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "scanner/split.hpp"
#include "sink/assembly.hpp"

using namespace tapcat;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "assembly_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t scheduleSize = std::min<size_t>(data[0], size - 1);
    std::span<const uint8_t> schedule(data + 1, scheduleSize);
    std::span<const uint8_t> stream(data + 1 + scheduleSize, size - 1 - scheduleSize);

    std::vector<std::span<const uint8_t>> expected;
    size_t cut = 0;
    for (;;) {
        scanner::Split s = scanner::splitFunc(stream.subspan(cut), false);
        if (s.advance == 0) break;
        if (s.token) expected.push_back(*s.token);
        cut += s.advance;
    }

    sink::FrameAssembly assembly;
    size_t next = 0;  // of the expected frames
    size_t handed = 0;
    size_t room = 0;
    auto emit = [&](std::span<const uint8_t> f) {
        check(handed < room, "more frames than the room offered");
        check(next < expected.size(), "a frame the splitter does not cut");
        check(f.size() == expected[next].size() &&
                  std::equal(f.begin(), f.end(), expected[next].begin()),
              "a frame unlike the splitter's");
        ++next;
        ++handed;
    };
    size_t step = 0;
    for (size_t at = 0; at < stream.size();) {
        const uint8_t s = schedule.empty() ? 0xff : schedule[step++ % schedule.size()];
        static constexpr size_t kScale[] = {1, 16, 256, 1024};
        const size_t n = std::min((size_t(s & 0x3f) + 1) * kScale[s >> 6], stream.size() - at);
        room = s & 3;
        handed = 0;
        assembly.take(stream.subspan(at, n), room, emit);
        at += n;
        handed = 0;
        room = (s >> 2) & 3;
        assembly.cutHeld(room, emit);
        check(assembly.capacity() <= 2 * assembly.held() + scanner::kMaxFrameSize,
              "memory beyond what is held");
        check((assembly.held() == 0) == (assembly.capacity() == 0), "memory kept for nothing");
    }
    room = expected.size();
    handed = 0;
    assembly.cutHeld(room, emit);
    check(next == expected.size(), "frames missing");
    check(assembly.held() == stream.size() - cut, "the rest held is not the incomplete tail");
    return 0;
}
