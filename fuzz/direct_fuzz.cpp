// The direct path against the tree path: for every input, the frame it makes (see
// equality/direct_equality.hpp: raw bytes, or a message of either family built from the bytes,
// maybe mutated) is rendered by renderFrame and by FrameRenderer::render in every local time zone
// of the list (every zone when the frame carries a message time, one otherwise) and with every
// option set. Both must give the same text, or fail with the same error text; anything else
// stops the run with both results.
//
// The frames of the latest inputs also go through the converting threads together, as the
// sink's frames of three connections and as standard input's would: the documents, closing lines
// and the fatal failure must be those that one thread makes of the same frames.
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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/layout.hpp"
#include "equality/direct_equality.hpp"
#include "main/pipeline.hpp"
#include "render/render.hpp"
#include "sink/connection.hpp"

using namespace tapcat;

namespace {

class ThreadedCheck {
  public:
    explicit ThreadedCheck(RenderForm form)
        : single_(form),
          pipeline_(
              3, form, false, [this](Batch& b) { emit(b); }, [] {}) {
        pipeline_.whenDrained([this] {
            std::lock_guard lock(drainMutex_);
            drained_.notify_all();
        });
    }

    void add(const std::vector<uint8_t>& frame) {
        frames_.push_back(frame);
        if (frames_.size() == kFrames) run();
    }

  private:
    static constexpr size_t kFrames = 24;

    // Each pass sends every frame through both paths and compares what they gave.
    void run() {
        for (const bool fromSink : {true, false}) {
            std::vector<std::unique_ptr<Connection>> one, threaded;
            for (int c = 0; c < 3; ++c) {
                one.push_back(std::make_unique<Connection>(-1, "peer " + std::to_string(c)));
                threaded.push_back(std::make_unique<Connection>(-1, "peer " + std::to_string(c)));
            }
            const auto from = [&](auto& conns, const std::vector<uint8_t>& f) -> Connection* {
                return fromSink ? conns[f.size() % 3].get() : nullptr;
            };
            std::string want;
            bool fatal = false;
            for (const std::vector<uint8_t>& f : frames_) {
                // Frames after a fatal failure still move the offset, as they do in the pipeline.
                const int64_t at = offset_;
                offset_ += int64_t(f.size());
                Connection* c = from(one, f);
                if (fatal || (c && c->closed())) continue;
                buffer_.clear();
                const Status s = single_.render(f, at, buffer_);
                if (s.ok()) {
                    want += buffer_.view();
                    want += '\n';
                } else if (c) {
                    want += "closed " + c->peer() + ": " + std::string(s.text());
                    c->close();
                } else {
                    want += "fatal " + std::string(s.text());
                    fatal = true;
                }
            }
            got_.clear();
            ended_ = false;
            for (const std::vector<uint8_t>& f : frames_) pipeline_.add(f, from(threaded, f));
            drain();
            if (got_ != want) {
                size_t at = 0;
                while (at < want.size() && at < got_.size() && want[at] == got_[at]) ++at;
                const size_t from = at < 200 ? 0 : at - 200;
                std::fprintf(stderr,
                             "direct_fuzz: the converting threads differ from one thread (%s) at "
                             "byte %zu\none thread: ...%s\nthreads:    ...%s\n",
                             fromSink ? "sink" : "stdin", at, want.substr(from, 400).c_str(),
                             got_.substr(from, 400).c_str());
                std::abort();
            }
        }
        frames_.clear();
    }

    // Hands over what is filled and waits until the writing thread has emitted every batch,
    // without ending the pipeline, whose threads and running offset go on to the next pass.
    void drain() {
        pipeline_.handOver();
        std::unique_lock lock(drainMutex_);
        drained_.wait(lock, [this] { return !pipeline_.inFlight(); });
    }

    // On the writing thread.
    void emit(Batch& batch) {
        if (ended_) return;
        ended_ = !walkResults(
            batch, [this](std::string_view d) { got_ += d; },
            [this](Connection& c, std::string_view why) {
                got_ += "closed " + c.peer() + ": " + std::string(why);
                c.close();
            },
            [this](std::string_view why) { got_ += "fatal " + std::string(why); });
    }

    FrameRenderer single_;
    ByteBuffer buffer_;
    std::vector<std::vector<uint8_t>> frames_;
    int64_t offset_ = 0;  // the pipeline's running offset, which counts every frame
    std::string got_;
    bool ended_ = false;
    std::mutex drainMutex_;
    std::condition_variable drained_;  // notified by the writing thread once it has written all
    Pipeline pipeline_;
};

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
    static ThreadedCheck* threaded[] = {
        new ThreadedCheck(RenderForm{false, document::Layout::Indented}),
        new ThreadedCheck(RenderForm{true, document::Layout::OneLine})};
    const std::optional<equality::Case> c = equality::caseOf(std::span(data, size));
    if (!c) return 0;
    for (ThreadedCheck* t : threaded) t->add(c->frame);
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
