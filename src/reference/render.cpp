#include "reference/render.hpp"

#include <utility>

#include "reference/classic.hpp"
#include "reference/document.hpp"
#include "reference/full.hpp"
#include "render/render.hpp"
#include "render/time_keys.hpp"

namespace tapcat {

Result<std::string> renderFrame(std::span<const uint8_t> frame, int64_t offset, RenderForm form) {
    Result<document::Document> doc =
        form.full ? unmarshalQuarryRelay(frame, offset) : unmarshalClassic(frame, offset);
    if (!doc) return std::move(doc.error());
    document::ObjectRef top = doc->root();
    top.setInteger("_offset", offset);
    // Cast before subtracting, so the arithmetic is signed: a 14-byte frame gives 12.
    top.setInteger("_pblen", int64_t(frame.size()) - 2);
    return document::print(*doc, form.layout);
}

void setTimeKeys(document::ObjectRef top, const TimeKeys& keys) {
    if (!keys.time) return;
    top.setTime("_time", keys.time->seconds, keys.time->nanos);
    if (keys.latency) {
        top.setString("_latency", document::durationText(*keys.latency));
        // Division truncates toward zero: -1500 ns gives -1.
        top.setInteger("_latencyUsec", *keys.latency / 1000);
    }
}

}  // namespace tapcat
