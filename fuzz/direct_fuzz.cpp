// The direct path against the tree path: for every input, the frame it makes (see
// equality/direct_equality.hpp: raw bytes, or a message of either family built from the bytes, maybe
// mutated) is rendered by renderFrame and by FrameRenderer::render in every local time zone of
// the list (every zone when the frame carries a message time, one otherwise) and with every
// option set. Both must give the same text, or fail with the same error text; anything else
// stops the run with both results.
//
// With TAPCAT_FUZZ_ZONE set to a zone name, every frame is rendered in that zone alone: reading
// a zone's file on every change of zone takes most of a run's time, so long runs go zone by
// zone. Ten million executions on both cores, growing a copy of the seeds (not the seeds), in a
// build without the sanitizers (three times the speed; the smoke run keeps them) and without
// libFuzzer's entropic scheduling (which took a third of the time):
//   cmake --preset fuzz -B build/fuzz-fast -DTAPCAT_SANITIZE=
//   cmake --build build/fuzz-fast --target tapcat_direct_fuzz
//   mkdir -p /tmp/direct && cp fuzz/corpus/direct/* /tmp/direct/
//   for zone in UTC Asia/Kolkata Europe/Amsterdam America/St_Johns Australia/Lord_Howe; do
//       TAPCAT_FUZZ_ZONE=$zone build/fuzz-fast/fuzz/tapcat_direct_fuzz -entropic=0 -jobs=2 \
//           -workers=2 -runs=1000000 -max_len=4096 -artifact_prefix=/tmp/direct- /tmp/direct
//   done
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "equality/direct_equality.hpp"

using namespace tapcat;

namespace {

void check(equality::Comparer& comparer, const equality::Case& c, const char* zone) {
    const std::string diff = comparer.compare(c, zone);
    if (!diff.empty()) {
        std::fprintf(stderr, "direct_fuzz: the direct path differs from the tree path\n%s\n",
                     diff.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One set of renderers for the whole run, so that what they keep between frames is tested.
    static equality::Comparer* comparer = new equality::Comparer;
    static const char* const fixedZone = [] {
        const char* zone = std::getenv("TAPCAT_FUZZ_ZONE");
        if (zone != nullptr) equality::useZone(zone);
        return zone;
    }();
    const std::optional<equality::Case> c = equality::caseOf(std::span(data, size));
    if (!c) return 0;
    if (fixedZone != nullptr) {
        check(*comparer, *c, fixedZone);
        return 0;
    }
    // Only "_time" depends on the zone: a frame without it is rendered in one zone, picked by
    // its length, which halves the run's time.
    const bool timed = equality::setsTime(*c);
    for (size_t z = 0; z < equality::kZones.size(); ++z) {
        if (!timed && z != c->frame.size() % equality::kZones.size()) continue;
        const char* zone = equality::kZones[z];
        equality::useZone(zone);
        check(*comparer, *c, zone);
    }
    return 0;
}
